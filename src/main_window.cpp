#include "src/main_window.hpp"

#include <array>
#include <utility>

#include "config/context.hpp"

namespace main_window {

namespace {

// Public-site pages that open the in-app sign-in page instead, in the order they are tested.
constexpr std::array<std::string_view, 5> kSignInPaths = {"/login", "/register", "/verify-otp",
                                                          "/forgot-password", "/reset-password"};
constexpr std::string_view kLocalePrefix = "/fr";

bool is_sign_in_path(std::string_view path) {
  if (path.size() < 3) return false;
  if (path.starts_with(kLocalePrefix)) {
    if (path.size() == kLocalePrefix.size()) return false;
    // Only a whole "/fr" segment is a locale: /fred and /fr-ca/login are tested unchanged.
    if (path[kLocalePrefix.size()] == '/') path.remove_prefix(kLocalePrefix.size());
  }
  for (std::string_view sign_in : kSignInPaths) {
    if (path == sign_in) return true;
    if (path.size() > sign_in.size() && path.starts_with(sign_in) && path[sign_in.size()] == '/') return true;
  }
  return false;
}

}  // namespace

Destination destination(const support::Url& url, const config::Settings& settings) {
  std::string_view scheme = url.scheme();
  if (scheme.empty()) return Destination::Blocked;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return Destination::InApp;
  if (scheme == "http" || scheme == "mailto" || scheme == "tel") return Destination::Browser;
  if (scheme != "https") return Destination::Blocked;
  // Port and user information are not looked at.
  std::string_view host = url.hostname();
  if (host == settings.workspace_host) return Destination::InApp;
  if (host != settings.public_site_web_host && host != settings.public_site_host) return Destination::Browser;
  return is_sign_in_path(url.pathname()) ? Destination::SignIn : Destination::Browser;
}

bool is_workspace_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.starts_with("//")) return false;
  return path.find('\\') == std::string_view::npos;
}

std::optional<support::Url> workspace_url(std::string_view path, const config::Settings& settings) {
  if (!is_workspace_path(path)) return std::nullopt;
  std::string text = "https://";
  text.append(settings.workspace_host).append(path);
  auto url = support::Url::parse(text);
  if (!url) return std::nullopt;
  return std::move(url).value();
}

std::string route_of(const support::Url& url) {
  std::string route(url.pathname());
  if (auto query = url.query()) route.append("?").append(*query);
  return route;
}

}  // namespace main_window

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
  return [app = std::move(app)](const platform::Webview&, const support::Url& url) {
    switch (destination(url, settings_of(app))) {
      case Destination::InApp:
        return true;
      case Destination::SignIn:
        show_sign_in(app);
        return false;
      case Destination::Browser:
        open_in_browser(app, url);
        return false;
      case Destination::Blocked:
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
      case Destination::InApp:
        // An https address classed InApp is on the workspace host; about:, blob: and data: open nothing.
        if (url.scheme() == "https") show_path(app, route_of(url));
        return;
      case Destination::SignIn:
        show_sign_in(app);
        return;
      case Destination::Browser:
        open_in_browser(app, url);
        return;
      case Destination::Blocked:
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
