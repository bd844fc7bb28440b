// The handle of a status item (tray icon). Its build record, event handlers and requests are in
// platform/tray_requests.hpp.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/app_handle.hpp"
#include "platform/image.hpp"
#include "platform/menu.hpp"
#include "platform/tray_requests.hpp"
#include "support/result.hpp"

namespace platform {

// A status item registered under its id. Its requests wait off the main thread.
class TrayIcon {
 public:
  const std::string& id() const { return id_; }
  const AppHandle& app_handle() const { return app_; }

  support::Result<void> request(TrayRequest request) const;
  support::Result<void> set_menu(std::optional<Menu> menu) const {
    return request(request::TraySetMenu{std::move(menu)});
  }
  support::Result<void> set_tooltip(std::optional<std::string> tooltip) const {
    return request(request::TraySetTooltip{std::move(tooltip)});
  }
  support::Result<void> set_icon(std::optional<Image> icon) const {
    return request(request::TraySetIcon{std::move(icon)});
  }
  support::Result<void> set_title(std::optional<std::string> title) const {
    return request(request::TraySetTitle{std::move(title)});
  }
  support::Result<void> set_show_menu_on_left_click(bool show) const {
    return request(request::TraySetShowMenuOnLeftClick{show});
  }
  support::Result<void> set_visible(bool visible) const { return request(request::TraySetVisible{visible}); }

 private:
  friend class detail::AppCore;
  friend class AppHandle;
  TrayIcon(AppHandle app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  AppHandle app_;
  std::string id_;
};

}  // namespace platform
