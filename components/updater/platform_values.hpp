// What the updater says about the build it runs in: the target and arch in the endpoint, the keys it looks
// up in a release's `platforms`, and the application bundle an install replaces. One small layer per
// system; both are plain functions so that either can be computed anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace updater {

enum class System { kMacOS, kLinux };

struct PlatformValues {
  std::string target;       // "darwin" on macOS, "linux" here
  std::string arch;         // this build's processor, e.g. "x86_64"
  std::string bundle_kind;  // "app": installed as an application bundle
  // "<target>-<arch>-<bundle kind>", then "<target>-<arch>".
  std::vector<std::string> platform_keys() const;
};

// The processor this program was built for, as release keys name it ("x86_64", "aarch64", ...).
std::string build_arch();

// The values for `system` with this build's arch (or `arch` when given).
PlatformValues platform_values(System system, std::optional<std::string> arch = std::nullopt);

// The system this program runs on.
System current_system();

// The application bundle around an executable: when the text of the executable's folder contains
// "Contents/MacOS" (as in /Applications/Name.app/Contents/MacOS/name), that folder's parent's parent.
// Linux builds use the same folder form as a portable install, so the rule is one for both systems; an
// executable anywhere else has no bundle and gets no updater.
std::optional<std::filesystem::path> bundle_path(const std::filesystem::path& executable);

// The running executable's path, or the system's description of the I/O error.
support::Result<std::filesystem::path> current_executable();

}  // namespace updater
