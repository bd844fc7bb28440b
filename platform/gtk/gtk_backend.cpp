// The GTK backend's loop, monitors, notifications, the opener and the status items; the windows, their
// webviews and the menus have files of their own (window.cpp, webview.cpp, menus.cpp).
#include "platform/gtk/gtk_backend_impl.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::gtk {

namespace {

RgbaImage to_rgba_image(const Image& image) {
  return {image.width, image.height, image.rgba};
}

// GDK's own handler of a broken X connection ends the process with status 1 on the spot, without exit
// hooks. This one returns, so that Xlib calls the exit handler below, which leaves the connection disabled
// and returns too: the loop then ends the process in order.
int on_x_io_error(Display*) {
  return 0;
}

void on_x_io_error_exit(Display*, void* data) {
  static_cast<GtkBackend*>(data)->on_display_lost();
}

gboolean on_termination_signal(gpointer data) {
  static_cast<BackendHost*>(data)->session_ending();
  return G_SOURCE_CONTINUE;
}

// GTK 3 prefers Wayland whenever WAYLAND_DISPLAY is set; there a client can neither place its windows nor
// read where they are. A session that also offers X11 (XWayland) gets X11; a GDK_BACKEND the user set
// still decides.
void prefer_x11() {
  const char* chosen = g_getenv("GDK_BACKEND");
  if ((chosen == nullptr || *chosen == '\0') && g_getenv("DISPLAY") && g_getenv("WAYLAND_DISPLAY"))
    gdk_set_allowed_backends("x11,*");
}

}  // namespace

support::Result<void> GtkBackend::open() {
  if (opened_) return {};
  prefer_x11();
  if (!gtk_init_check(nullptr, nullptr)) return support::Error("cannot open the display");
  opened_ = true;
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    XSetIOErrorHandler(on_x_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_x_io_error_exit, this);
  } else if (std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0) {
    wayland_ = true;
    std::fprintf(stderr,
                 "on Wayland without X11: windows are placed by the compositor, their places are neither "
                 "set nor remembered, and a window cannot ask for attention\n");
  }
  // A bare X session has no session bus. The bus stands in for services the desktop would otherwise
  // offer; without it the program runs on and says once what it goes without.
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    g_object_unref(bus);  // GLib keeps the shared connection for the status items and notifications
  } else {
    no_session_bus_ = "the session bus is not available: " + take_error(error);
    std::fprintf(stderr,
                 "%s; running without the tray icon, notifications, the badge and links handed over on "
                 "the bus\n",
                 no_session_bus_->c_str());
  }
  // Logout, shutdown and `kill` end the process as Quit does.
  for (int number : {SIGTERM, SIGHUP, SIGINT})
    signal_sources_.push_back(g_unix_signal_add(number, on_termination_signal, host_));
  return {};
}

void GtkBackend::on_display_lost() {
  if (display_lost_) return;
  display_lost_ = true;
  // Not from inside the Xlib call that found the connection broken: from the loop, ahead of the rest.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkBackend*>(data);
        if (!self->shut_down_) self->host_->session_ending();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

int GtkBackend::run() {
  running_ = true;
  host_->loop_started();
  if (!quit_requested_) gtk_main();
  running_ = false;
  return exit_status_;
}

void GtkBackend::wake() {
  if (!wake_pending_.exchange(true)) {
    // At idle priority, as g_idle_add: the queue drains after what GTK and WebKit already have pending. A
    // task queued from inside a callback so that it comes after the callback's effects then does: a scheme
    // reply, for one, reaches the page before a task queued beside it runs, where at the default priority
    // the task ran before WebKit had even read the reply's body.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkBackend*>(data);
          self->wake_pending_ = false;
          if (!self->shut_down_) self->host_->main_thread().drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void GtkBackend::quit(int status) {
  exit_status_ = status;
  quit_requested_ = true;
  if (running_ && gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::relaunch(const std::filesystem::path& program) {
  // The given program with this process's arguments less the first, as a process of its own.
  gchar* raw = nullptr;
  gsize length = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &raw, &length, nullptr)) return;
  std::vector<std::string> args;
  std::string current;
  for (gsize i = 0; i < length; ++i) {
    if (raw[i] == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += raw[i];
    }
  }
  g_free(raw);
  if (args.empty()) args.emplace_back();
  args[0] = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  auto windows = std::move(windows_);
  for (auto& [id, w] : windows) {
    *w->alive = false;
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    // Without a display there is nothing to take down; the process is ending.
    if (display_lost_) {
      (void)w.release();
      continue;
    }
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  if (watching_theme_) g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  trays_.clear();
  notifications_.reset();
  for (auto& [key, ctx] : contexts_) g_object_unref(ctx);
  contexts_.clear();
  if (badge_idle_) {
    g_source_remove(badge_idle_);
    flush_badge();
  }
  if (session_bus_) {
    g_dbus_connection_flush_sync(session_bus_, nullptr, nullptr);
    g_object_unref(session_bus_);
    session_bus_ = nullptr;
  }
}

support::Result<std::vector<Monitor>> GtkBackend::available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  return out;
}

support::Result<std::optional<Monitor>> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without RandR outputs marked primary (Xvfb among them) report none; the first one is it.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

support::Result<void> GtkBackend::deliver_notification(const Notification& n, NotificationReports reports) {
  if (no_session_bus_) return support::Error(*no_session_bus_);
  if (!notifications_) {
    // The sender's name as the desktop shows the application, not the executable's.
    std::string name = host_->app_info().name;
    if (name.empty() && g_get_application_name()) name = g_get_application_name();
    auto created = DesktopNotifications::create(std::move(name));
    if (!created) return support::Error(created.error());
    notifications_ = std::move(created).value();
    notifications_->set_desktop_entry(identity_);
  }
  notifications_->deliver(n, std::move(reports));
  return {};
}

support::Result<void> GtkBackend::open_url(const std::string& url, const std::optional<std::string>& with) {
  GError* error = nullptr;
  if (with) {
    std::string id = *with;
    if (id.size() < 8 || id.compare(id.size() - 8, 8, ".desktop") != 0) id += ".desktop";
    GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
    if (!app) return support::Error("no application named " + *with);
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    gboolean ok = g_app_info_launch_uris(G_APP_INFO(app), &uris, nullptr, &error);
    g_object_unref(app);
    if (!ok) return support::Error(take_error(error));
    return {};
  }
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return support::Error(take_error(error));
  return {};
}

Monitor GtkBackend::monitor_of(GdkMonitor* m) const {
  GdkRectangle g;
  GdkRectangle wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  int scale = gdk_monitor_get_scale_factor(m);
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.scale_factor = scale;
  out.position = {g.x * scale, g.y * scale};
  out.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
  out.work_area = {
      {wa.x * scale, wa.y * scale},
      {static_cast<std::uint32_t>(wa.width * scale), static_cast<std::uint32_t>(wa.height * scale)}};
  return out;
}

support::Result<void> GtkBackend::create_tray(const TrayIconSpec& spec) {
  if (trays_.count(spec.id)) return support::Error("a status item with this id exists");
  // Without a bus there is no host to show it; the menu is kept for the requests that change it.
  if (no_session_bus_) {
    trays_[spec.id] = Tray{nullptr, spec.menu ? std::make_shared<const Menu>(*spec.menu) : nullptr};
    return {};
  }
  std::string tray_id = spec.id;
  StatusNotifier::Handlers handlers;
  handlers.menu = [this, tray_id](const std::string& item) { tray_menu_activated(tray_id, item); };
  // A primary click is reported as the press and release that it is.
  handlers.activate = [this, tray_id](std::int32_t x, std::int32_t y) {
    host_->tray_icon_event(tray_id, tray_event::Click{MouseButton::kLeft, MouseButtonState::kDown, {x, y}});
    host_->tray_icon_event(tray_id, tray_event::Click{MouseButton::kLeft, MouseButtonState::kUp, {x, y}});
  };
  handlers.secondary_activate = [this, tray_id](std::int32_t x, std::int32_t y) {
    host_->tray_icon_event(tray_id, tray_event::Click{MouseButton::kMiddle, MouseButtonState::kDown, {x, y}});
    host_->tray_icon_event(tray_id, tray_event::Click{MouseButton::kMiddle, MouseButtonState::kUp, {x, y}});
  };
  handlers.context_menu = [this, tray_id](std::int32_t x, std::int32_t y) {
    host_->tray_icon_event(tray_id, tray_event::Click{MouseButton::kRight, MouseButtonState::kDown, {x, y}});
    host_->tray_icon_event(tray_id, tray_event::Click{MouseButton::kRight, MouseButtonState::kUp, {x, y}});
  };
  handlers.predefined = [](const PredefinedMenuItem& i) {
    return std::pair<std::string, std::string>{
        std::string(kPredefinedPrefix) + std::to_string(static_cast<int>(i.action)), predefined_text(i)};
  };
  auto item = StatusNotifier::create(spec.id, std::move(handlers));
  if (!item) return support::Error(item.error());
  Tray tray{std::move(item).value(), spec.menu ? std::make_shared<const Menu>(*spec.menu) : nullptr};
  tray.item->set_tooltip(spec.tooltip.value_or(""));
  tray.item->set_title(spec.title.value_or(""));
  if (spec.icon && spec.icon->valid()) tray.item->set_icon(to_rgba_image(*spec.icon));
  tray.item->set_menu_on_primary(spec.show_menu_on_left_click);
  tray.item->set_menu(tray.menu);
  trays_[spec.id] = std::move(tray);
  return {};
}

void GtkBackend::tray_menu_activated(const std::string& tray_id, const std::string& item_id) {
  if (item_id.rfind(kPredefinedPrefix, 0) == 0) {
    int action = std::atoi(item_id.c_str() + kPredefinedPrefix.size());
    run_predefined(static_cast<PredefinedAction>(action));
    return;
  }
  auto it = trays_.find(tray_id);
  if (it != trays_.end() && it->second.menu) {
    // A check item's mark flips before its menu event goes out.
    const MenuEntry* entry = find_menu_entry(*it->second.menu, item_id);
    if (entry && std::holds_alternative<CheckMenuItem>(entry->value)) {
      auto flipped = std::make_shared<Menu>(*it->second.menu);
      auto& check = std::get<CheckMenuItem>(find_menu_entry(*flipped, item_id)->value);
      check.checked = !check.checked;
      it->second.menu = flipped;
      it->second.item->set_menu(std::move(flipped));
    }
  }
  host_->menu_item_activated(item_id);
}

support::Result<void> GtkBackend::tray_request(const std::string& id, TrayRequest request) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return support::Error("status item not found");
  Tray& tray = it->second;
  if (!tray.item) {
    if (auto* r = std::get_if<request::TraySetMenu>(&request))
      tray.menu = r->menu ? std::make_shared<const Menu>(std::move(*r->menu)) : nullptr;
    return {};
  }
  std::visit(
      Overloaded{
          [&](request::TraySetMenu& r) {
            tray.menu = r.menu ? std::make_shared<const Menu>(std::move(*r.menu)) : nullptr;
            tray.item->set_menu(tray.menu);
          },
          [&](const request::TraySetTooltip& r) { tray.item->set_tooltip(r.tooltip.value_or("")); },
          [&](const request::TraySetIcon& r) {
            tray.item->set_icon(r.icon && r.icon->valid() ? std::optional(to_rgba_image(*r.icon))
                                                          : std::nullopt);
          },
          [&](const request::TraySetTitle& r) { tray.item->set_title(r.title.value_or("")); },
          [&](const request::TraySetShowMenuOnLeftClick& r) { tray.item->set_menu_on_primary(r.show); },
          [&](const request::TraySetVisible& r) { tray.item->set_visible(r.visible); },
      },
      request);
  return {};
}

support::Result<std::unique_ptr<Backend>> create_backend(BackendOptions options) {
  return std::unique_ptr<Backend>(new GtkBackend(std::move(options)));
}

}  // namespace platform::gtk
