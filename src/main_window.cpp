#include "src/main_window.hpp"

#include <utility>

#include "config/context.hpp"
#include "src/link_rules.hpp"

namespace main_window {

namespace {

const config::Settings& settings_of(const platform::AppHandle& app) {
  return app.context<config::AppContext>().settings;
}

}  // namespace

support::Result<platform::Window> build(const platform::AppHandle& app) {
  const config::AppContext& context = app.context<config::AppContext>();
  const platform::WindowSettings* entry = nullptr;
  for (const platform::WindowSettings& settings : context.config.app.windows) {
    if (settings.label == kLabel) {
      entry = &settings;
      break;
    }
  }
  if (entry == nullptr) {
    return support::Error("the configuration has no main window: no window entry is labelled \"main\"");
  }
  auto builder = platform::WindowBuilder::from_settings(*entry);
  builder.on_navigation(guard_navigation(app));
  builder.on_new_window(guard_new_window(app));
  return std::move(builder).build(app);
}

platform::NavigationHook guard_navigation(platform::AppHandle app) {
  // The rules say where the page goes; what a refusal starts runs only for the page's own navigation.
  return [app = std::move(app)](const platform::Webview&,
                                const support::Url& url) -> platform::NavigationVerdict {
    switch (destination(url, settings_of(app))) {
      case Destination::kInApp:
        return true;
      case Destination::kSignIn:
        return {false, [app] { show_sign_in(app); }};
      case Destination::kBrowser:
        return {false, [app, url] { open_in_browser(app, url); }};
      case Destination::kBlocked:
        return false;
    }
    return false;
  };
}

platform::NewWindowHook guard_new_window(platform::AppHandle app) {
  // No window is ever created for the page: the shell's webview opens none by itself.
  return [app = std::move(app)](const platform::Webview&, const support::Url& url,
                                const platform::NewWindowFeatures&) {
    switch (destination(url, settings_of(app))) {
      case Destination::kInApp:
        // An https address classed kInApp is on the workspace host; about:, blob: and data: open nothing.
        if (url.scheme() == "https") show_path(app, route_of(url));
        return;
      case Destination::kSignIn:
        show_sign_in(app);
        return;
      case Destination::kBrowser:
        open_in_browser(app, url);
        return;
      case Destination::kBlocked:
        return;
    }
  };
}

void show(const platform::AppHandle& app) {
  auto window = app.get_window(kLabel);
  if (!window) return;
  // Each request is made even when an earlier one failed.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void show_path(const platform::AppHandle& app, std::string path) {
  show(app);
  if (!is_workspace_path(path)) return;
  NavigatePayload payload{std::move(path)};
  (void)app.events().emit_to(platform::EventTarget::any_label(std::string(kLabel)), kNavigateEvent,
                             payload.to_json());
}

void open_path(const platform::AppHandle& app, std::string_view path) {
  auto window = app.get_window(kLabel);
  auto url = workspace_url(path, settings_of(app));
  if (window && url) (void)window->webview().navigate(std::move(*url));
  show(app);
}

void show_sign_in(const platform::AppHandle& app) {
  (void)app.run_on_main_thread([app] { open_path(app, kSignInPath); });
}

void open_in_browser(const platform::AppHandle& app, const support::Url& url) {
  (void)app.open_url(std::string(url.href()));
}

}  // namespace main_window
