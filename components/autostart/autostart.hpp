// Start at login: a per-user login item that starts the application's executable when the user logs in.
// It is on exactly while its file exists. On macOS the item is a launch agent (an XML property list in
// ~/Library/LaunchAgents); on this desktop it is an XDG autostart entry (a desktop entry in
// $XDG_CONFIG_HOME/autostart). Both formats are built and tested everywhere; the platform picks which
// one the component uses.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "support/result.hpp"
#include "support/xml.hpp"

namespace autostart {

enum class Kind {
  kLaunchAgent,   // ~/Library/LaunchAgents/<name>.plist
  kXdgAutostart,  // $XDG_CONFIG_HOME/autostart/<identifier>.desktop
};

// The kind this platform's login items are.
Kind platform_kind();

// What the file locations are made of, read from the process's environment and account at each use.
struct Environment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> account_home;     // the account's home directory
  static Environment current();
};

// The home folder: HOME when it is set, not empty and absolute, else the account's home directory.
std::optional<std::filesystem::path> home_folder(const Environment& env);

// "&", "<" and ">" as XML character references; everything else as it is.
using support::xml_escape;
// The launch agent's property list, byte for byte: Label, ProgramArguments, RunAtLoad true.
std::string launch_agent_plist(std::string_view name, const std::vector<std::string>& arguments);
// The autostart desktop entry: the name and the command line, quoted and escaped as desktop entries want.
std::string desktop_entry(std::string_view name, const std::vector<std::string>& arguments);
// One argument of a desktop entry's Exec line, before the value's own escapes: always quoted, with
// '"', '`', '$' and '\' escaped inside the quotes and '%' doubled.
std::string exec_argument(std::string_view argument);

struct Settings {
  Kind kind = Kind::kLaunchAgent;
  std::string name;                    // the product name: the agent's label and file name, the entry's Name
  std::string identifier;              // the autostart entry's file name
  std::string executable;              // canonical path of the running executable
  std::vector<std::string> arguments;  // extra launch arguments
};

class AutoLaunch {
 public:
  explicit AutoLaunch(Settings settings, std::function<Environment()> environment = Environment::current);

  const Settings& settings() const { return settings_; }
  // The login item's folder and file; nothing when no home folder can be found.
  std::optional<std::filesystem::path> folder() const;
  std::optional<std::filesystem::path> file() const;
  // The file's content.
  std::string content() const;

  // On when the file's metadata can be read (following links).
  bool is_enabled() const;
  // Writes the file, creating its folder (that level only). The file is written beside its final name and
  // renamed over it, so a failure leaves an earlier file as it was and no partial file behind.
  support::Result<void> enable() const;
  // Deletes the file when it exists.
  support::Result<void> disable() const;

 private:
  Settings settings_;
  std::function<Environment()> environment_;
};

// Managed state: the login item, prepared by the component's start-up hook.
struct StartAtLogin {
  AutoLaunch launcher;
};

// The running executable's canonical path.
support::Result<std::string> current_executable();

// The component "autostart": its start-up hook fixes the name, the identifier and the canonical path of
// the running executable (a failure fails the start-up) and registers StartAtLogin. Its page commands
// "enable", "disable" and "is_enabled" exist, and no grant admits them.
platform::Component component(Kind kind = platform_kind(), std::vector<std::string> arguments = {});

// What the tray uses, through the managed state: off, or the error "start at login is not available",
// when the component is not registered.
bool is_enabled(const platform::AppHandle& app);
support::Result<void> enable(const platform::AppHandle& app);
support::Result<void> disable(const platform::AppHandle& app);

}  // namespace autostart
