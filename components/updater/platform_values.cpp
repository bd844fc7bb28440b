#include "components/updater/platform_values.hpp"

#include <system_error>

namespace updater {

std::vector<std::string> PlatformValues::platform_keys() const {
  return {target + "-" + arch + "-" + bundle_kind, target + "-" + arch};
}

std::string build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown processor: add its release-key name here"
#endif
}

PlatformValues platform_values(System system, std::optional<std::string> arch) {
  PlatformValues values;
  values.target = system == System::kMacOS ? "darwin" : "linux";
  values.arch = arch ? std::move(*arch) : build_arch();
  values.bundle_kind = "app";
  return values;
}

System current_system() {
#if defined(__APPLE__)
  return System::kMacOS;
#else
  return System::kLinux;
#endif
}

std::optional<std::filesystem::path> bundle_path(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  if (folder.native().find("Contents/MacOS") == std::string::npos) return std::nullopt;
  // Two levels up, each of which must exist as a component of the path.
  if (!folder.has_relative_path() || !folder.has_parent_path() || folder.parent_path() == folder)
    return std::nullopt;
  const std::filesystem::path contents = folder.parent_path();
  if (!contents.has_relative_path() || contents.parent_path() == contents) return std::nullopt;
  const std::filesystem::path bundle = contents.parent_path();
  if (bundle.empty() || !bundle.has_relative_path()) return std::nullopt;
  return bundle;
}

support::Result<std::filesystem::path> current_executable() {
  std::error_code error;
#if defined(__linux__)
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
#else
#error "the running executable's path: add this system's query here"
#endif
  if (error) return support::Error(error.message());
  return path;
}

}  // namespace updater
