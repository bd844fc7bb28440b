#include "src/commands.hpp"

#include <cassert>
#include <memory>
#include <utility>

#include "shell/args.hpp"
#include "src/app_windows.hpp"
#include "src/badge.hpp"
#include "src/notify.hpp"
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

// Commands sharing a length are tried in this order.
constexpr CommandRoute kRoutes[] = {
    {"notify", Runs::kMainThread, serve_notify},
    {"set_tray_menu", Runs::kMainThread, serve_set_tray_menu},
    {"show_main_window", Runs::kMainThread, serve_show_main_window},
    {"set_unread_count", Runs::kMainThread, serve_set_unread_count},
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
