// The handle of a window's webview: load a page, evaluate script, reload, print, and the address shown.
// What a webview is built with is in platform/webview_config.hpp.
#pragma once

#include <string>
#include <utility>

#include "platform/app_handle.hpp"
#include "platform/webview_requests.hpp"
#include "platform/window.hpp"
#include "platform/window_requests.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace platform {

// The webview of a window; it carries the window's label.
class Webview {
 public:
  WindowId id() const { return id_; }
  const std::string& label() const { return label_; }
  const AppHandle& app_handle() const { return app_; }
  Window window() const { return Window(app_, id_, label_); }

  support::Result<void> request(WebviewRequest request) const;
  // A full page load; it passes the navigation hook like any other navigation.
  support::Result<void> navigate(support::Url url) const {
    return request(request::Navigate{std::move(url)});
  }
  support::Result<void> eval(std::string script) const {
    return request(request::EvalScript{std::move(script)});
  }
  support::Result<void> reload() const { return request(request::Reload{}); }
  support::Result<void> print() const { return request(request::Print{}); }
  // The address of the page shown now; waits off the main thread.
  support::Result<support::Url> url() const;

  friend bool operator==(const Webview& a, const Webview& b) { return a.id_ == b.id_; }

 private:
  friend class detail::AppCore;
  friend class Window;
  Webview(AppHandle app, WindowId id, std::string label)
      : app_(std::move(app)), id_(id), label_(std::move(label)) {}
  AppHandle app_;
  WindowId id_ = 0;
  std::string label_;
};

}  // namespace platform
