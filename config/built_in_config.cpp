/*
 * Assembles the application's built-in configuration from the settings: product name, version and
 * identifier, one main window on the workspace URL, the front-end location, the bundle icons and
 * the plugin settings.
 */
#include "config/built_in_config.hpp"

#include <utility>

namespace config {

namespace {

constexpr std::string_view kProductName = "Velmiron";

}  // namespace

// Searches app.windows in order; the pointer refers into that vector, and it is nullptr when no
// window has the label.
const platform::WindowSettings* BuiltInConfig::find_window(std::string_view label) const noexcept {
  for (const platform::WindowSettings& w : app.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// A workspace origin that does not parse as a URL becomes the error. The window is centered at
// 1280 by 820, with a minimum of 960 by 600.
support::Result<platform::WindowSettings> main_window_settings(const Settings& settings) {
  auto url = support::Url::parse(settings.workspace_origin() + "/workspace");
  if (!url) return support::Error(url.error());
  platform::WindowSettings main;
  main.label = "main";
  main.create = false;  // start-up builds it once the event loop runs
  main.url = platform::webview_url_from(std::move(url).value());
  main.center = true;
  main.width = 1280;
  main.height = 820;
  main.min_width = 960;
  main.min_height = 600;
  main.title = std::string(kProductName);
  return main;
}

// The deep-link entry lists the single configured scheme under desktop. The updater gets one
// endpoint, the public key and a passive install mode for Windows.
PluginSettings build_plugin_settings(const Settings& settings) {
  PluginSettings plugins;
  plugins.emplace(
      "deep-link",
      nlohmann::json{
          {"desktop", nlohmann::json{{"schemes", nlohmann::json::array({settings.deep_link_scheme})}}}});
  plugins.emplace("updater", nlohmann::json{
                                 {"endpoints", nlohmann::json::array({settings.update_endpoint()})},
                                 {"pubkey", settings.update_pubkey},
                                 {"windows", nlohmann::json{{"installMode", "passive"}}},
                             });
  return plugins;
}

// Fails at the first URL that does not parse, so no partial configuration is returned.
support::Result<BuiltInConfig> build_built_in_config(const Settings& settings) {
  BuiltInConfig config;
  config.product_name = std::string(kProductName);
  config.version = settings.version;
  config.identifier = settings.identifier();

  auto main = main_window_settings(settings);
  if (!main) return support::Error(main.error());
  config.app.windows.push_back(std::move(main).value());

  // The front-end location is the workspace origin followed by a slash.
  auto frontend = support::Url::parse(settings.workspace_origin() + "/");
  if (!frontend) return support::Error(frontend.error());
  config.build.frontend_location = std::move(frontend).value();

  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
  config.plugins = build_plugin_settings(settings);
  return config;
}

}  // namespace config
