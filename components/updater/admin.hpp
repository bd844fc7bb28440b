// Moving the new bundle into place with administrator rights, for a bundle in a folder the user may not
// write to. The shell command is the same everywhere; macOS runs it through an AppleScript "do shell
// script ... with administrator privileges", this desktop through pkexec.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace updater::admin {

// One word for a POSIX shell in which every character stays part of the word: the text in single
// quotes, each single quote written as '\''.
std::string shell_quote(std::string_view text);

// Removes the bundle recursively and forcibly and, only when that succeeded, moves the unpacked folder
// to the bundle path, forcing over anything there.
std::string move_into_place_command(const std::filesystem::path& bundle,
                                    const std::filesystem::path& unpacked);

// An AppleScript string literal: the text in double quotes with its backslashes and double quotes escaped.
std::string applescript_string(std::string_view text);

// The AppleScript of one "do shell script" command with administrator privileges.
std::string applescript(std::string_view shell_command);

// The command line that runs the shell command as the administrator here: pkexec /bin/sh -c <command>.
std::vector<std::string> pkexec_command_line(std::string_view shell_command);

// What an administrator run is given: the shell command in each form a platform runs it.
struct Request {
  std::string shell_command;
  std::string applescript;
  std::vector<std::string> command_line;
};
Request request_for(std::string_view shell_command);

// Runs a request with administrator rights; an error when it could not run, was cancelled or failed.
using Runner = std::function<support::Result<void>(const Request&)>;

// This platform's runner: starts the command line (pkexec, found in the search path) and waits for it;
// only exit status 0 counts as success (pkexec ends with 126 when the user dismisses its prompt).
support::Result<void> run_with_pkexec(const Request& request);

// Starts a command line (the program found in the search path) and waits for it; its exit status, or an
// error when it could not be started.
support::Result<int> run_and_wait(const std::vector<std::string>& command_line);

}  // namespace updater::admin
