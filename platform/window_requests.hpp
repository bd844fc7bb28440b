// What can be asked of a window: its id, the requests, and the state snapshot behind the queries. The
// handle that carries them is platform::Window (platform/window.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/geometry.hpp"
#include "platform/window_settings.hpp"

namespace platform {

// A window and its one webview share this id; ids are never reused within a process.
using WindowId = std::uint64_t;

using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

enum class UserAttention {
  kCritical,       // keeps asking until the application is activated
  kInformational,  // asks once
};

// Window requests. Each names itself for recording and for failure injection.
namespace request {
struct Show {
  static constexpr std::string_view kName = "show";
};
struct Hide {
  static constexpr std::string_view kName = "hide";
};
struct Minimize {
  static constexpr std::string_view kName = "minimize";
};
struct Unminimize {
  static constexpr std::string_view kName = "unminimize";
};
struct Maximize {
  static constexpr std::string_view kName = "maximize";
};
struct Unmaximize {
  static constexpr std::string_view kName = "unmaximize";
};
struct SetFocus {
  static constexpr std::string_view kName = "set_focus";
};
// Ends the window without asking its close-request handlers (the close request itself is Window::close).
struct Destroy {
  static constexpr std::string_view kName = "destroy";
};
struct SetTitle {
  static constexpr std::string_view kName = "set_title";
  std::string title;
};
struct SetSize {  // inner (content) size
  static constexpr std::string_view kName = "set_size";
  Size size;
};
struct SetMinSize {
  static constexpr std::string_view kName = "set_min_size";
  std::optional<Size> size;
};
struct SetMaxSize {
  static constexpr std::string_view kName = "set_max_size";
  std::optional<Size> size;
};
struct SetPosition {  // outer position
  static constexpr std::string_view kName = "set_position";
  Position position;
};
struct Center {
  static constexpr std::string_view kName = "center";
};
struct SetResizable {
  static constexpr std::string_view kName = "set_resizable";
  bool resizable;
};
struct SetDecorations {
  static constexpr std::string_view kName = "set_decorations";
  bool decorations;
};
struct SetFullscreen {
  static constexpr std::string_view kName = "set_fullscreen";
  bool fullscreen;
};
struct SetAlwaysOnTop {
  static constexpr std::string_view kName = "set_always_on_top";
  bool always_on_top;
};
struct RequestUserAttention {  // nullopt withdraws a pending request
  static constexpr std::string_view kName = "request_user_attention";
  std::optional<UserAttention> attention;
};
// The application's badge (the Dock tile on macOS, the launcher entry elsewhere), routed through a window.
struct SetBadgeLabel {  // nullopt removes the badge
  static constexpr std::string_view kName = "set_badge_label";
  std::optional<std::string> label;
};
struct StartDragging {  // a system move of the window, following the pointer
  static constexpr std::string_view kName = "start_dragging";
};
}  // namespace request

using WindowRequest =
    std::variant<request::Show, request::Hide, request::Minimize, request::Unminimize, request::Maximize,
                 request::Unmaximize, request::SetFocus, request::Destroy, request::SetTitle,
                 request::SetSize, request::SetMinSize, request::SetMaxSize, request::SetPosition,
                 request::Center, request::SetResizable, request::SetDecorations, request::SetFullscreen,
                 request::SetAlwaysOnTop, request::RequestUserAttention, request::SetBadgeLabel,
                 request::StartDragging>;

inline std::string_view request_name(const WindowRequest& r) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kName; }, r);
}

// Everything the window queries read, taken at one moment.
struct WindowSnapshot {
  std::string title;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  // False where the window system does not tell a client where its windows are (Wayland): the positions
  // above are then not the window's.
  bool position_known = true;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  std::optional<Theme> theme;
};

}  // namespace platform
