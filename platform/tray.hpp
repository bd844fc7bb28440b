// The status item (tray icon): its build record and the events of its icon.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/geometry.hpp"
#include "platform/image.hpp"
#include "platform/menu.hpp"

namespace platform {

class AppHandle;
class TrayIcon;

enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kDown, kUp };

namespace tray_event {
struct Click {
  MouseButton button;
  MouseButtonState state;
  PhysicalPosition position;
};
struct DoubleClick {
  MouseButton button;
  PhysicalPosition position;
};
struct Enter {
  PhysicalPosition position;
};
struct Move {
  PhysicalPosition position;
};
struct Leave {
  PhysicalPosition position;
};
}  // namespace tray_event

using TrayIconEvent = std::variant<tray_event::Click, tray_event::DoubleClick, tray_event::Enter,
                                   tray_event::Move, tray_event::Leave>;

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
