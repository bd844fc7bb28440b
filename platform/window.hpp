// The handle of one window: its requests and queries. What can be asked of a window is in
// platform/window_requests.hpp, what it reports in platform/window_events.hpp.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/app_handle.hpp"
#include "platform/geometry.hpp"
#include "platform/monitor.hpp"
#include "platform/window_requests.hpp"
#include "support/result.hpp"

namespace platform {

class Webview;

class Window {
 public:
  WindowId id() const { return id_; }
  const std::string& label() const { return label_; }
  const AppHandle& app_handle() const { return app_; }
  Webview webview() const;

  // Window requests (see platform/main_thread.hpp for what the result means off the main thread). A request
  // for a window that is gone changes nothing and gives an error.
  support::Result<void> request(WindowRequest request) const;
  support::Result<void> show() const { return request(request::Show{}); }
  support::Result<void> hide() const { return request(request::Hide{}); }
  support::Result<void> minimize() const { return request(request::Minimize{}); }
  support::Result<void> unminimize() const { return request(request::Unminimize{}); }
  support::Result<void> maximize() const { return request(request::Maximize{}); }
  support::Result<void> unmaximize() const { return request(request::Unmaximize{}); }
  support::Result<void> set_focus() const { return request(request::SetFocus{}); }
  support::Result<void> destroy() const { return request(request::Destroy{}); }
  support::Result<void> set_title(std::string title) const {
    return request(request::SetTitle{std::move(title)});
  }
  support::Result<void> set_size(Size size) const { return request(request::SetSize{size}); }
  support::Result<void> set_min_size(std::optional<Size> size) const {
    return request(request::SetMinSize{size});
  }
  support::Result<void> set_max_size(std::optional<Size> size) const {
    return request(request::SetMaxSize{size});
  }
  support::Result<void> set_position(Position position) const {
    return request(request::SetPosition{position});
  }
  support::Result<void> center() const { return request(request::Center{}); }
  support::Result<void> set_resizable(bool v) const { return request(request::SetResizable{v}); }
  support::Result<void> set_decorations(bool v) const { return request(request::SetDecorations{v}); }
  support::Result<void> set_fullscreen(bool v) const { return request(request::SetFullscreen{v}); }
  support::Result<void> set_always_on_top(bool v) const { return request(request::SetAlwaysOnTop{v}); }
  support::Result<void> request_user_attention(std::optional<UserAttention> a) const {
    return request(request::RequestUserAttention{a});
  }
  support::Result<void> set_badge_label(std::optional<std::string> label) const {
    return request(request::SetBadgeLabel{std::move(label)});
  }
  support::Result<void> start_dragging() const { return request(request::StartDragging{}); }
  // A close request, as from the close button: the close-requested handlers may keep the window open.
  support::Result<void> close() const;

  // Queries; they wait off the main thread.
  support::Result<WindowSnapshot> snapshot() const;
  support::Result<PhysicalSize> inner_size() const;
  support::Result<PhysicalSize> outer_size() const;
  support::Result<PhysicalPosition> inner_position() const;
  support::Result<PhysicalPosition> outer_position() const;
  support::Result<double> scale_factor() const;
  support::Result<bool> is_visible() const;
  support::Result<bool> is_focused() const;
  support::Result<bool> is_minimized() const;
  support::Result<bool> is_maximized() const;
  support::Result<bool> is_fullscreen() const;
  support::Result<bool> is_decorated() const;
  support::Result<bool> is_resizable() const;
  // The monitor that holds most of the window, or nullopt when it lies on none.
  support::Result<std::optional<Monitor>> current_monitor() const;

  friend bool operator==(const Window& a, const Window& b) { return a.id_ == b.id_; }

 private:
  friend class detail::AppCore;
  friend class AppHandle;
  friend class Webview;
  Window(AppHandle app, WindowId id, std::string label)
      : app_(std::move(app)), id_(id), label_(std::move(label)) {}
  AppHandle app_;
  WindowId id_ = 0;
  std::string label_;
};

}  // namespace platform
