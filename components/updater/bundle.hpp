// The application bundle as the restart sees it: <Name>.app/Contents/MacOS/<executable> beside
// Contents/Info.plist, on macOS and, as a portable install, on this desktop too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {
class AppHandle;
}

namespace updater {

// The string value of CFBundleExecutable in a property list file (XML or binary); nothing when the file
// cannot be read or parsed, or has no such string, and when libplist cannot be loaded (which one
// "[updates] " line on standard error tells).
std::optional<std::string> bundle_executable(const std::filesystem::path& info_plist);

// The program that a restart starts in place of the running executable `exe`: inside a bundle (its
// folder named "MacOS" in a folder named "Contents") the file that Contents/Info.plist names under
// CFBundleExecutable, so that a new version that renamed its executable still starts; otherwise, or
// when the property list does not name one, `exe` itself.
std::filesystem::path restart_program(const std::filesystem::path& exe);

// The running executable's path as it was when first asked; nothing when it cannot be determined. Read
// once because the system's link follows the file: after an install has moved the installed bundle
// aside it names the moved (and then deleted) copy, not the path the program was started from.
std::optional<std::filesystem::path> running_executable();

// Restarts the application after an installed update: the window shell releases what it holds, starts
// restart_program() of the running executable with this process's arguments less the first, and ends
// this process with status 0 without the exit hooks. When the running executable cannot be determined
// nothing is started. Carried out on the main thread; from another thread it is queued there.
void restart(const platform::AppHandle& app);

}  // namespace updater
