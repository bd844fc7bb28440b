// A system library opened by its soname when first needed, instead of being linked into the program: the
// updater's libcurl, libarchive and libplist, with the libraries they pull in, are mapped only once an
// update is checked for, unpacked or restarted into, not at every start.
#pragma once

#include <string>

#include "support/result.hpp"

namespace updater {

class SharedLibrary {
 public:
  // Opens `soname` (with every function bound at once, visible to this library's users only). The
  // error is the dynamic loader's own text, which names the library: "libcurl.so.4: cannot open shared
  // object file: No such file or directory". A library once opened stays for the life of the process.
  static support::Result<SharedLibrary> open(const char* soname);

  // Points `function` at the library's function `name`. A name the library lacks leaves `function` as
  // it is and makes result() fail; later binds after a failure are skipped.
  template <class Function>
  void bind(Function& function, const char* name) {
    if (void* address = find(name)) function = reinterpret_cast<Function>(address);
  }

  // Whether every bind so far found its function; the error names the first one that was missing.
  support::Result<void> result() const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* find(const char* name);

  void* handle_;
  std::string missing_;  // the loader's text for the first name not found
};

// Opens `soname` and fills a table of its functions with `bind_all(library, table)`, which binds each
// member (VM_BIND_LIBRARY_MEMBER); the error is the loader's text for the library or the first missing name.
template <class Table, class BindAll>
support::Result<Table> load_functions(const char* soname, BindAll bind_all) {
  auto library = SharedLibrary::open(soname);
  if (!library) return support::Error(library.error());
  Table table;
  bind_all(*library, table);
  if (auto bound = library->result(); !bound) return support::Error(bound.error());
  return table;
}

}  // namespace updater

// Binds the member `name` of `table` through `library`, inside a load_functions binder.
#define VM_BIND_LIBRARY_MEMBER(name) library.bind(table.name, #name);

// One member of a library's function table, named and typed as the function the library declares:
// `VM_LIBRARY_MEMBER(archive_read_new)` declares `archive_read_new`, a pointer to such a function. The
// argument is a name joined to "::", which parentheses would break.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define VM_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
