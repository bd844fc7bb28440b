#include "components/autostart/autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "config/context.hpp"

namespace autostart {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

support::Error system_error(int error) {
  return support::Error(std::strerror(error));
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The value of a desktop entry's string key: backslash, line breaks and tabs escaped.
std::string entry_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::atomic<unsigned> g_temporary_counter{0};

// Writes `content` to a new file beside `target` (its permissions read and write for everyone less the
// file-creation mask, as a file created in place would get) and renames it over the target.
support::Result<void> replace_file(const fs::path& target, std::string_view content) {
  int fd = -1;
  fs::path temporary;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                                        "." + std::to_string(g_temporary_counter.fetch_add(1)) + ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return system_error(errno);
  }
  if (fd < 0) return system_error(EEXIST);
  auto fail = [&](int error) -> support::Result<void> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return system_error(error);
  };
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return system_error(error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return system_error(error);
  }
  return {};
}

}  // namespace

Kind platform_kind() {
#if defined(__APPLE__)
  return Kind::kLaunchAgent;
#else
  return Kind::kXdgAutostart;
#endif
}

Environment Environment::current() {
  Environment env;
  env.home = env_value("HOME");
  env.xdg_config_home = env_value("XDG_CONFIG_HOME");
  // The account database is asked only when HOME does not serve: the query runs at every menu build.
  if (env.home && !env.home->empty() && fs::path(*env.home).is_absolute()) return env;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    env.account_home = std::string(found->pw_dir);
  }
  return env;
}

std::optional<fs::path> home_folder(const Environment& env) {
  // A relative HOME would put the login item wherever the process happens to run; it counts as unset.
  if (env.home && !env.home->empty() && fs::path(*env.home).is_absolute()) return fs::path(*env.home);
  if (env.account_home && fs::path(*env.account_home).is_absolute()) return fs::path(*env.account_home);
  return std::nullopt;
}

std::string launch_agent_plist(std::string_view name, const std::vector<std::string>& arguments) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n"
      "  <string>";
  out.append(xml_escape(name));
  out.append(
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>");
  for (const std::string& argument : arguments)
    out.append("<string>").append(xml_escape(argument)).append("</string>");
  out.append(
      "</array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>");
  return out;
}

std::string exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string desktop_entry(std::string_view name, const std::vector<std::string>& arguments) {
  std::string exec;
  for (const std::string& argument : arguments) {
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(argument);
  }
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  out.append(entry_value(name));
  out.append("\nExec=").append(entry_value(exec));
  out.append("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  return out;
}

AutoLaunch::AutoLaunch(Settings settings, std::function<Environment()> environment)
    : settings_(std::move(settings)), environment_(std::move(environment)) {}

std::optional<fs::path> AutoLaunch::folder() const {
  const Environment env = environment_();
  if (settings_.kind == Kind::kXdgAutostart) {
    // A relative XDG_CONFIG_HOME is not to be used, by the base-directory rules.
    if (env.xdg_config_home && fs::path(*env.xdg_config_home).is_absolute()) {
      return fs::path(*env.xdg_config_home) / "autostart";
    }
    auto home = home_folder(env);
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart";
  }
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents";
}

std::optional<fs::path> AutoLaunch::file() const {
  auto dir = folder();
  if (!dir) return std::nullopt;
  if (settings_.kind == Kind::kXdgAutostart) return *dir / (settings_.identifier + ".desktop");
  return *dir / (settings_.name + ".plist");
}

std::string AutoLaunch::content() const {
  std::vector<std::string> program{settings_.executable};
  program.insert(program.end(), settings_.arguments.begin(), settings_.arguments.end());
  if (settings_.kind == Kind::kXdgAutostart) return desktop_entry(settings_.name, program);
  return launch_agent_plist(settings_.name, program);
}

bool AutoLaunch::is_enabled() const {
  auto path = file();
  return path && metadata_readable(*path);
}

support::Result<void> AutoLaunch::enable() const {
  const std::string& executable = settings_.executable;
  if (!metadata_readable(executable)) return support::Error("app path doesn't exist: " + executable);
  if (!fs::path(executable).is_absolute()) return support::Error("app path is not absolute: " + executable);
  auto path = file();
  if (!path) return support::Error("no home folder");
  const fs::path dir = path->parent_path();
  // That level only: the folder above it must exist already.
  if (!metadata_readable(dir) && ::mkdir(dir.c_str(), 0777) != 0) return system_error(errno);
  return replace_file(*path, content());
}

support::Result<void> AutoLaunch::disable() const {
  auto path = file();
  if (!path || !metadata_readable(*path)) return {};
  if (::unlink(path->c_str()) != 0) return system_error(errno);
  return {};
}

support::Result<std::string> current_executable() {
  std::error_code error;
  // The link names the executable itself; its canonical form resolves the links on the way to it.
  fs::path link = fs::read_symlink("/proc/self/exe", error);
  if (error) return support::Error("cannot find the running executable: " + error.message());
  fs::path canonical = fs::canonical(link, error);
  if (error) return support::Error("cannot resolve the running executable: " + error.message());
  return canonical.string();
}

namespace {

constexpr std::string_view kUnavailable = "start at login is not available";

void answer(platform::Invoke& call, const support::Result<void>& result) {
  if (result) {
    call.resolver.resolve(nullptr);
  } else {
    call.resolver.reject(result.error());
  }
}

}  // namespace

platform::Component component(Kind kind, std::vector<std::string> arguments) {
  platform::Component c;
  c.name = "autostart";
  c.on_startup = [kind, arguments = std::move(arguments)](
                     const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    auto executable = current_executable();
    if (!executable) return support::Error(executable.error());
    Settings settings;
    settings.kind = kind;
    settings.name = app.info().name;
    if (const auto* context = app.try_context<config::AppContext>())
      settings.identifier = context->config.identifier;
    if (settings.identifier.empty()) settings.identifier = settings.name;
    settings.executable = std::move(*executable);
    settings.arguments = arguments;
    app.manage<StartAtLogin>(StartAtLogin{AutoLaunch(std::move(settings))});
    return platform::StartupOutcome::proceed();
  };
  c.on_command = [](platform::Invoke& call) {
    const platform::AppHandle& app = call.webview.app_handle();
    if (call.command == "enable") {
      answer(call, enable(app));
    } else if (call.command == "disable") {
      answer(call, disable(app));
    } else if (call.command == "is_enabled") {
      call.resolver.resolve(is_enabled(app));
    } else {
      return false;
    }
    return true;
  };
  return c;
}

namespace {
const AutoLaunch* launcher_of(const platform::AppHandle& app) {
  // Written once at start-up and only read afterwards, so it is used outside the lock.
  auto* state = app.try_state<StartAtLogin>();
  if (state == nullptr) return nullptr;
  const AutoLaunch* launcher = nullptr;
  state->with([&launcher](StartAtLogin& s) { launcher = &s.launcher; });
  return launcher;
}
}  // namespace

bool is_enabled(const platform::AppHandle& app) {
  const AutoLaunch* launcher = launcher_of(app);
  return launcher != nullptr && launcher->is_enabled();
}

support::Result<void> enable(const platform::AppHandle& app) {
  const AutoLaunch* launcher = launcher_of(app);
  if (launcher == nullptr) return support::Error(std::string(kUnavailable));
  return launcher->enable();
}

support::Result<void> disable(const platform::AppHandle& app) {
  const AutoLaunch* launcher = launcher_of(app);
  if (launcher == nullptr) return support::Error(std::string(kUnavailable));
  return launcher->disable();
}

}  // namespace autostart
