// What can be asked of a status item (tray icon): its build record, the handlers of its events, and its
// requests. The handle is platform::TrayIcon (platform/tray.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/image.hpp"
#include "platform/menu.hpp"
#include "platform/tray_events.hpp"

namespace platform {

class AppHandle;
class TrayIcon;

// Receives the id of every menu item activated anywhere in the application. Main thread.
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& id)>;
// Receives the events of one status item's icon. Main thread.
using TrayIconEventHandler = std::function<void(const TrayIcon&, const TrayIconEvent&)>;

struct TrayIconSpec {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<Image> icon;
  bool icon_as_template = false;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  bool show_menu_on_left_click = true;
  MenuEventHandler on_menu_event;  // attached to the application's menu events as a whole
  TrayIconEventHandler on_icon_event;
};

// Status-item requests, named for recording and failure injection.
namespace request {
struct TraySetMenu {
  static constexpr std::string_view kName = "tray_set_menu";
  std::optional<Menu> menu;
};
struct TraySetTooltip {
  static constexpr std::string_view kName = "tray_set_tooltip";
  std::optional<std::string> tooltip;
};
struct TraySetIcon {
  static constexpr std::string_view kName = "tray_set_icon";
  std::optional<Image> icon;
};
struct TraySetTitle {
  static constexpr std::string_view kName = "tray_set_title";
  std::optional<std::string> title;
};
struct TraySetShowMenuOnLeftClick {
  static constexpr std::string_view kName = "tray_set_show_menu_on_left_click";
  bool show;
};
struct TraySetVisible {
  static constexpr std::string_view kName = "tray_set_visible";
  bool visible;
};
}  // namespace request

using TrayRequest =
    std::variant<request::TraySetMenu, request::TraySetTooltip, request::TraySetIcon, request::TraySetTitle,
                 request::TraySetShowMenuOnLeftClick, request::TraySetVisible>;

inline std::string_view request_name(const TrayRequest& r) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kName; }, r);
}

}  // namespace platform
