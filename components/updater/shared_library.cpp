#include "components/updater/shared_library.hpp"

#include <dlfcn.h>

namespace updater {

namespace {

// The loader's text for the calling thread's last failure (glibc keeps one per thread).
std::string loader_error(std::string fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

support::Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  (void)dlerror();
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return support::Error(loader_error(std::string(soname) + ": cannot be opened"));
  return SharedLibrary(handle);
}

void* SharedLibrary::find(const char* name) {
  if (!missing_.empty()) return nullptr;
  (void)dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) missing_ = loader_error(std::string("undefined symbol: ") + name);
  return address;
}

support::Result<void> SharedLibrary::result() const {
  if (missing_.empty()) return support::ok();
  return support::Error(missing_);
}

}  // namespace updater
