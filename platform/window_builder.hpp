// Builds one window with its webview, from a settings record or step by step.
#pragma once

#include <string>

#include "platform/app_handle.hpp"
#include "platform/webview_config.hpp"
#include "platform/window.hpp"
#include "platform/window_settings.hpp"
#include "support/result.hpp"

namespace platform {

class WindowBuilder {
 public:
  WindowBuilder(std::string label, WebviewUrl url);
  static WindowBuilder from_settings(WindowSettings settings);

  WindowBuilder& title(std::string v);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& max_inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& center(bool v = true);
  WindowBuilder& resizable(bool v);
  WindowBuilder& decorations(bool v);
  WindowBuilder& always_on_top(bool v);
  WindowBuilder& focused(bool v);  // the window and its webview take focus when built
  WindowBuilder& visible(bool v);
  WindowBuilder& maximized(bool v);
  WindowBuilder& fullscreen(bool v);
  WindowBuilder& on_navigation(NavigationHook hook);
  WindowBuilder& on_new_window(NewWindowHook hook);
  WindowBuilder& on_page_load(PageLoadHook hook);
  WindowBuilder& user_script(UserScript script);
  WindowBuilder& scheme(std::string scheme, SchemeHandler handler);
  WindowBuilder& script_message_handler(std::string name, ScriptMessageHandler handler);

  WindowSettings& settings() { return settings_; }
  const WindowSettings& settings() const { return settings_; }
  WebviewConfig& webview() { return webview_; }

  // The builder is used up.
  support::Result<Window> build(const AppHandle& app);

 private:
  friend class detail::AppCore;
  friend class AppHandle;
  WindowSettings settings_;
  WebviewConfig webview_;
};

}  // namespace platform
