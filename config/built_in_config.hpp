// The configuration record: identity, the one window, security, where the pages come from, the bundle
// icons and the platform components' settings. Plain data, filled once by build_app_context.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window_settings.hpp"
#include "support/url.hpp"

namespace config {

// A content security policy: one policy text, or directive name to its sources.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

struct AssetProtocolSettings {
  bool enable = false;
  std::vector<std::filesystem::path> scope;  // allowed paths
};

// How the page bridge forwards calls: directly ("brownfield"), or through an isolation page kept in a
// folder of the application.
struct BrownfieldPattern {};
struct IsolationPattern {
  std::filesystem::path dir;
};
using BridgePattern = std::variant<BrownfieldPattern, IsolationPattern>;

struct SecuritySettings {
  std::optional<ContentSecurityPolicy> csp;
  std::optional<ContentSecurityPolicy> dev_csp;
  std::optional<std::map<std::string, std::string>> headers;  // extra response headers
  std::vector<std::string> capabilities;                      // empty: the grant is carried already resolved
  // On (or a list of directives left alone): the shell never rewrites the policy of served assets.
  std::variant<bool, std::vector<std::string>> keep_asset_csp = false;
  AssetProtocolSettings asset_protocol;
  BridgePattern pattern = BrownfieldPattern{};
  bool freeze_prototype = false;  // "Object.freeze(Object.prototype)" before the bridge's scripts
};

struct TrayIconSettings {
  std::optional<std::string> id;
  std::filesystem::path icon_path;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
};

struct AppSettings {
  std::vector<platform::WindowSettings> windows;
  SecuritySettings security;
  std::optional<TrayIconSettings> tray_icon;  // absent: the tray is built in code
  // Switches of the window shell, all off here.
  bool private_api = false;
  bool global_bridge_object = false;
  bool app_id_from_identifier = false;
};

struct BuildSettings {
  // Pages on this location's scheme, host and port are the application's own (local) pages.
  std::optional<support::Url> frontend_location;
  std::optional<support::Url> dev_url;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
};

// Per-platform packaging subsections; this application sets none of them.
struct LinuxBundleSettings {
  std::vector<std::string> deb_depends;
  std::vector<std::string> rpm_depends;
};
struct MacOSBundleSettings {
  std::vector<std::string> frameworks;
  std::optional<std::string> minimum_system_version;
  std::optional<std::string> signing_identity;
  std::optional<std::filesystem::path> entitlements;
};
struct IOSBundleSettings {
  std::optional<std::string> development_team;
  std::optional<std::string> minimum_system_version;
};

struct BundleSettings {
  bool active = false;
  std::vector<std::string> icon;  // the first is the file the default window icon is made from
  std::optional<std::string> publisher;
  std::optional<std::string> copyright;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  LinuxBundleSettings linux_bundle;
  MacOSBundleSettings macos;
  IOSBundleSettings ios;
};

// Component name to the component's settings.
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

struct BuiltInConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;

  // The window entry with exactly this label, or null.
  const platform::WindowSettings* find_window(std::string_view label) const noexcept;
};

}  // namespace config

#include "config/settings.hpp"
#include "support/result.hpp"

namespace config {

// The main window's settings: the workspace start page, centred, 1280 x 820 (at least 960 x 600), titled
// "Velmiron", not created by the shell itself; every other field keeps the shell's default.
support::Result<platform::WindowSettings> main_window_settings(const Settings& settings);

// The "deep-link" (URL scheme) and "updater" (endpoint, public key, install mode) sections.
PluginSettings build_plugin_settings(const Settings& settings);

// The whole record; fails only when one of the two configured addresses does not parse, with the URL
// parser's error.
support::Result<BuiltInConfig> build_built_in_config(const Settings& settings);

}  // namespace config
