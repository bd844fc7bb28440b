#include "components/updater/admin.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "components/updater/archive.hpp"

extern char** environ;

namespace updater::admin {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string move_into_place_command(const std::filesystem::path& bundle,
                                    const std::filesystem::path& unpacked) {
  const std::string target = shell_quote(bundle.string());
  return "rm -rf " + target + " && mv -f " + shell_quote(unpacked.string()) + " " + target;
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string applescript(std::string_view shell_command) {
  return "do shell script " + applescript_string(shell_command) + " with administrator privileges";
}

std::vector<std::string> pkexec_command_line(std::string_view shell_command) {
  return {"pkexec", "/bin/sh", "-c", std::string(shell_command)};
}

Request request_for(std::string_view shell_command) {
  return Request{std::string(shell_command), applescript(shell_command), pkexec_command_line(shell_command)};
}

support::Result<int> run_and_wait(const std::vector<std::string>& command_line) {
  if (command_line.empty()) return support::Error(os_error(EINVAL));
  std::vector<char*> argv;
  argv.reserve(command_line.size() + 1);
  for (const auto& arg : command_line) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); err != 0) {
    return support::Error(os_error(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return support::Error(os_error(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

support::Result<void> run_with_pkexec(const Request& request) {
  auto status = run_and_wait(request.command_line);
  if (!status) return support::Error(status.error());
  if (*status != 0)
    return support::Error("the administrator command ended with status " + std::to_string(*status));
  return support::ok();
}

}  // namespace updater::admin
