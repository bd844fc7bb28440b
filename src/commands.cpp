#include "src/commands.hpp"

#include <cassert>
#include <memory>
#include <utility>

#include "shell/args.hpp"
#include "src/app_windows.hpp"
#include "src/badge.hpp"
#include "src/notify.hpp"
#include "src/sign_in.hpp"
#include "src/tray.hpp"

namespace velmiron_desktop {

namespace {

void serve_show_main_window(platform::Invoke& call) {
  auto path = shell::args::optional_string(call.command, "path", call.args);
  if (!path) {
    call.resolver.reject(path.error());
    return;
  }
  app_windows::show_main_window(call.webview.app_handle(), std::move(*path));
  call.resolver.resolve(nullptr);
}

void serve_notify(platform::Invoke& call) {
  auto title = shell::args::required_string(call.command, "title", call.args);
  if (!title) {
    call.resolver.reject(title.error());
    return;
  }
  auto body = shell::args::required_string(call.command, "body", call.args);
  if (!body) {
    call.resolver.reject(body.error());
    return;
  }
  auto path = shell::args::optional_string(call.command, "path", call.args);
  if (!path) {
    call.resolver.reject(path.error());
    return;
  }
  notify::notify(call.webview.app_handle(), std::move(*title), std::move(*body), std::move(*path));
  call.resolver.resolve(nullptr);
}

void serve_set_tray_menu(platform::Invoke& call) {
  auto content = tray::TrayMenuContent::from_command(call);
  if (!content) {
    call.resolver.reject(content.error());
    return;
  }
  tray::set_tray_menu(call.webview.app_handle(), std::move(*content));
  call.resolver.resolve(nullptr);
}

void serve_set_unread_count(platform::Invoke& call) {
  auto count = shell::args::u32(call.command, "count", call.args);
  if (!count) {
    call.resolver.reject(count.error());
    return;
  }
  badge::set_unread_count(call.webview.app_handle(), *count);
  call.resolver.resolve(nullptr);
}

void serve_show_incoming_call(platform::Invoke& call) {
  auto session_id = shell::args::required_string(call.command, "sessionId", call.args);
  if (!session_id) {
    call.resolver.reject(session_id.error());
    return;
  }
  auto shown = app_windows::show_incoming_call(call.webview.app_handle(), std::move(*session_id));
  if (!shown) {
    call.resolver.reject(shown.error());
    return;
  }
  call.resolver.resolve(nullptr);
}

void serve_open_app_window(platform::Invoke& call) {
  auto kind = shell::args::required_string(call.command, "kind", call.args);
  if (!kind) {
    call.resolver.reject(kind.error());
    return;
  }
  auto path = shell::args::required_string(call.command, "path", call.args);
  if (!path) {
    call.resolver.reject(path.error());
    return;
  }
  auto label = app_windows::open_app_window(call.webview.app_handle(), std::move(*kind), std::move(*path));
  if (!label) {
    call.resolver.reject(label.error());
    return;
  }
  call.resolver.resolve(std::move(label).value());
}

void serve_close_current_window(platform::Invoke& call) {
  app_windows::close_current_window(call.webview);
  call.resolver.resolve(nullptr);
}

void serve_close_app_window(platform::Invoke& call) {
  auto label = shell::args::required_string(call.command, "label", call.args);
  if (!label) {
    call.resolver.reject(label.error());
    return;
  }
  app_windows::close_app_window(call.webview.app_handle(), *label);
  call.resolver.resolve(nullptr);
}

void serve_close_incoming_call(platform::Invoke& call) {
  app_windows::close_incoming_call(call.webview.app_handle());
  call.resolver.resolve(nullptr);
}

void serve_start_browser_sign_in(platform::Invoke& call) {
  const platform::AppHandle app = call.webview.app_handle();
  auto started = sign_in::start_browser_sign_in(app, app.state<sign_in::PendingSignIn>());
  if (!started) {
    call.resolver.reject(started.error());
    return;
  }
  call.resolver.resolve(nullptr);
}

// Commands sharing a length are tried in this order.
constexpr CommandRoute kRoutes[] = {
    {"notify", Runs::kMainThread, serve_notify},
    {"set_tray_menu", Runs::kMainThread, serve_set_tray_menu},
    {"close_app_window", Runs::kMainThread, serve_close_app_window},
    {"show_main_window", Runs::kMainThread, serve_show_main_window},
    {"set_unread_count", Runs::kMainThread, serve_set_unread_count},
    {"show_incoming_call", Runs::kAsyncWorker, serve_show_incoming_call},
    {"open_app_window", Runs::kAsyncWorker, serve_open_app_window},
    {"close_current_window", Runs::kAsyncWorker, serve_close_current_window},
    {"close_incoming_call", Runs::kMainThread, serve_close_incoming_call},
    {"start_browser_sign_in", Runs::kMainThread, serve_start_browser_sign_in},
};

}  // namespace

std::span<const CommandRoute> command_routes() {
  return kRoutes;
}

bool dispatch(std::span<const CommandRoute> routes, platform::Invoke& call) {
  const std::string_view name = call.command;
  const CommandRoute* route = nullptr;
  for (const CommandRoute& candidate : routes) {
    if (candidate.name.size() != name.size()) continue;
    if (candidate.name == name) {
      route = &candidate;
      break;
    }
  }
  if (route == nullptr) return false;

  if (route->runs == Runs::kMainThread) {
    assert(call.webview.app_handle().is_main_thread());
    route->serve(call);
    return true;
  }
  // The whole call moves into the task; nothing of it is read here.
  platform::AppHandle app = call.webview.app_handle();
  auto owned = std::make_shared<platform::Invoke>(std::move(call));
  auto serve = route->serve;
  if (!app.spawn([owned, serve] { serve(*owned); })) {
    owned->resolver.reject("the async run time has shut down");
  }
  return true;
}

bool dispatch_command(platform::Invoke& call) {
  return dispatch(command_routes(), call);
}

}  // namespace velmiron_desktop
