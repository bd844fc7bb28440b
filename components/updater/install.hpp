// Installing a verified update package: the running application's bundle is replaced in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "components/updater/admin.hpp"
#include "support/result.hpp"

namespace updater {

// The error of a failed administrator move.
inline constexpr std::string_view kAdminMoveFailed = "Failed to move the new app into place";

struct InstallOptions {
  // Runs the move with administrator rights when the bundle's folder refuses a plain rename; empty
  // means this platform's own (pkexec).
  admin::Runner run_as_admin;
  // The moves of the bundles (0 or the system's error number); empty means rename(2). Tests make one fail.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// rename(2): 0 or the system's error number.
int rename_error(const std::filesystem::path& from, const std::filesystem::path& to);

// Unpacks the package (a gzip-compressed tar archive whose entries lie under one top folder, whose own
// name is not used) into a new folder beside the bundle (in the system's temporary folder when the
// bundle's folder refuses one), checks that it holds the program its Contents/Info.plist names, and puts
// it at `bundle` in place of the installed bundle, by renames, or through the administrator runner when
// permission is denied; then refreshes the bundle's modification time with "touch". Runs on the calling
// thread and waits for everything it starts.
//
// On failure the installed bundle stays at `bundle` (when it was moved aside and the new one cannot
// take its place, it is moved back), and neither temporary folder stays behind. The one exception: if
// moving it back fails too, the backup is kept, and the error names where it is.
support::Result<void> install_package(std::span<const std::uint8_t> package,
                                      const std::filesystem::path& bundle,
                                      const InstallOptions& options = {});

}  // namespace updater
