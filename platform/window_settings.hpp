// The settings of one window and its webview, as a settings source (built-in configuration, a builder)
// hands them to the window shell. Sizes and positions are logical pixels.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/geometry.hpp"
#include "support/url.hpp"

namespace platform {

namespace detail {
inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace detail

// Where a webview's page comes from.
struct AppPath {  // a path inside the application's own pages
  std::string path;
  friend bool operator==(const AppPath&, const AppPath&) = default;
};
struct ExternalUrl {  // an http or https address
  support::Url url;
  friend bool operator==(const ExternalUrl&, const ExternalUrl&) = default;
};
struct CustomUrl {  // an address of any other scheme
  support::Url url;
  friend bool operator==(const CustomUrl&, const CustomUrl&) = default;
};
using WebviewUrl = std::variant<AppPath, ExternalUrl, CustomUrl>;

// Sorts a parsed address into the external or other-scheme form.
inline WebviewUrl webview_url_from(support::Url url) {
  if (url.scheme() == "http" || url.scheme() == "https") return ExternalUrl{std::move(url)};
  return CustomUrl{std::move(url)};
}

enum class Theme { kLight, kDark };
// "dark" in any letter case is dark; any other text is light.
inline Theme theme_from_text(std::string_view text) {
  return detail::equals_ignoring_ascii_case(text, "dark") ? Theme::kDark : Theme::kLight;
}
inline std::string_view to_text(Theme t) {
  return t == Theme::kDark ? "dark" : "light";
}

enum class TitleBarStyle { kStandard, kTransparent, kOverlay };
// "transparent" and "overlay" name their styles; any other text is standard.
inline TitleBarStyle title_bar_style_from_text(std::string_view text) {
  if (text == "transparent") return TitleBarStyle::kTransparent;
  if (text == "overlay") return TitleBarStyle::kOverlay;
  return TitleBarStyle::kStandard;
}

enum class BackgroundThrottling { kDisabled, kSuspend, kThrottle };
// nullopt for a text that names no policy.
inline std::optional<BackgroundThrottling> background_throttling_from_text(std::string_view text) {
  if (text == "disabled") return BackgroundThrottling::kDisabled;
  if (text == "suspend") return BackgroundThrottling::kSuspend;
  if (text == "throttle") return BackgroundThrottling::kThrottle;
  return std::nullopt;
}

enum class ScrollBarStyle { kDefault, kFluentOverlay };
// nullopt for a text that names no style.
inline std::optional<ScrollBarStyle> scroll_bar_style_from_text(std::string_view text) {
  if (text == "default") return ScrollBarStyle::kDefault;
  if (text == "fluentOverlay") return ScrollBarStyle::kFluentOverlay;
  return std::nullopt;
}

// The margin kept free when a window is kept from overflowing its monitor.
struct OverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const OverflowMargin&, const OverflowMargin&) = default;
};
// Either a plain on/off or a margin.
using PreventOverflow = std::variant<bool, OverflowMargin>;

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};

struct WindowSettings {
  std::string label = "main";
  bool create = true;  // the window shell opens this window itself at start-up
  WebviewUrl url = AppPath{"index.html"};
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;  // x and y take effect only together
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Application";
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::kStandard;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;  // label of the parent window
  std::optional<support::Url> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::kDefault;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

}  // namespace platform
