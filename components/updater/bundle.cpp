/*
 * Finds the program a restart should start by reading the bundle's Info.plist through libplist,
 * which is loaded at run time and not linked. restart() takes the cached running_executable()
 * path, passes it to restart_program(), which calls bundle_executable(), which uses the libplist()
 * table. Both the loaded table and the start path are function-local statics, each set up once and
 * kept for the life of the process. running_executable() has to be called before an install moves
 * the bundle, or it caches the moved path.
 */
#include "components/updater/bundle.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "components/updater/shared_library.hpp"
#include "platform/app.hpp"

namespace updater {

namespace {

// libplist's functions, named and typed as the library declares them, from the library opened by the
// first property list read.
// clang-format off
#define VM_LIBPLIST_FUNCTIONS(X) \
  X(plist_from_memory) \
  X(plist_free) \
  X(plist_get_node_type) \
  X(plist_dict_get_item) \
  X(plist_get_string_ptr)
// clang-format on
struct Libplist {
  // One member per function listed in VM_LIBPLIST_FUNCTIONS, bound by name when the library is
  // loaded.
  VM_LIBPLIST_FUNCTIONS(VM_LIBRARY_MEMBER)
};

// Opened and bound once, by whichever read comes first.
const support::Result<Libplist>& libplist() {
  // A failed load is cached as well, so every later read gets the same error without trying to
  // load again.
  static const support::Result<Libplist> loaded = load_functions<Libplist>(
      "libplist-2.0.so.3",
      [](SharedLibrary& library, Libplist& table) { VM_LIBPLIST_FUNCTIONS(VM_BIND_LIBRARY_MEMBER) });
  return loaded;
}

}  // namespace

std::optional<std::string> bundle_executable(const std::filesystem::path& info_plist) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(info_plist, ec);
  // plist_from_memory takes a 32-bit length, so files above that size are refused, and so are
  // empty files.
  if (ec || size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::string data(size, '\0');
  std::ifstream in(info_plist, std::ios::binary);
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  const support::Result<Libplist>& loaded = libplist();
  if (!loaded) {
    const std::string line = "[updates] reading " + info_plist.string() + ": " + loaded.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return std::nullopt;
  }
  const Libplist& f = *loaded;
  plist_t root = nullptr;
  // Its return code is not checked; a root that is still null counts as the parse failure.
  f.plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  // The node and the string pointer below are borrowed from this tree, so the text is copied into
  // a std::string before the tree is freed on return.
  std::unique_ptr<void, decltype(f.plist_free)> owner(root, f.plist_free);
  if (f.plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = f.plist_dict_get_item(root, "CFBundleExecutable");
  if (node == nullptr || f.plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = f.plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, length);
}

std::filesystem::path restart_program(const std::filesystem::path& exe) {
  const std::filesystem::path macos = exe.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  // For example, /opt/X.app/Contents/MacOS/x has macos = /opt/X.app/Contents/MacOS and contents =
  // /opt/X.app/Contents; any other layout returns exe unchanged.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return exe;
  auto name = bundle_executable(contents / "Info.plist");
  // A file name, not a path that could lead out of the bundle's MacOS folder.
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
    return exe;
  // If Info.plist names "x2", the result is /opt/X.app/Contents/MacOS/x2.
  return macos / *name;
}

std::optional<std::filesystem::path> running_executable() {
  static const std::optional<std::filesystem::path> started_from =
      []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }();
  return started_from;
}

void restart(const platform::AppHandle& app) {
  std::optional<std::filesystem::path> program;
  // When the path is unknown, program stays empty and app.restart receives nullopt.
  if (auto exe = running_executable()) program = restart_program(*exe);
  app.restart(std::move(program));
}

}  // namespace updater
