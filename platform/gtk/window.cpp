// The GTK backend's windows: building them, their requests, queries and events, and the badge.
#include "platform/gtk/gtk_backend_impl.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::gtk {

namespace {

// The badge as the launcher-entry signal that docks and panels read; the count is the label's number
// ("99+" shows as 99, the most a number can say of it).
void emit_badge(GDBusConnection* bus, const std::string& desktop_id,
                const std::optional<std::string>& label) {
  gint64 count = 0;
  if (label) {
    for (char c : *label) {
      if (c < '0' || c > '9') break;
      count = count * 10 + (c - '0');
      if (count > 1'000'000'000) break;
    }
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible",
                        g_variant_new_boolean(label.has_value() && !label->empty()));
  std::string uri = "application://" + desktop_id;
  // The object path only has to be ours and stable; a hash of the id serves.
  std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(desktop_id.c_str()));
  g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->backend->host().close_requested(w->id);
  return TRUE;  // the host decides and destroys the window itself when nobody keeps it
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->backend->on_destroyed(w);
}

gboolean on_configure_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->backend->on_configure(w);
  return FALSE;
}

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->backend->on_window_state(w, event->new_window_state);
  return FALSE;
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  const bool active = gtk_window_is_active(w->window) == TRUE;
  // An attention request lasts until the user comes to the window; X leaves the hint to the client to
  // take back, and taskbars flag the window for as long as it is set.
  if (active) gtk_window_set_urgency_hint(w->window, FALSE);
  w->backend->host().window_event(w->id, window_event::Focused{active});
}

// The application's default window icon, which GTK gives every window that has none of its own.
void set_default_icon(const Image& icon) {
  if (!icon.valid() || icon.width == 0 || icon.height == 0) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->backend->on_configure(w);
}

}  // namespace

void GtkBackend::flush_badge() {
  badge_idle_ = 0;
  if (badge_ && session_bus_) emit_badge(session_bus_, badge_->desktop_id, badge_->label);
  badge_.reset();
}

// The desktop's theme: a dark preference, or a theme whose name says it is dark.
Theme current_theme() {
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name",
               &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  bool dark_name = theme.size() >= 5 && g_ascii_strcasecmp(theme.c_str() + theme.size() - 5, "-dark") == 0;
  return dark || dark_name ? Theme::kDark : Theme::kLight;
}

void GtkBackend::on_theme_changed() {
  Theme now = current_theme();
  if (now == theme_) return;
  theme_ = now;
  for (auto& [id, w] : windows_) host_->window_event(id, window_event::ThemeChanged{now});
}

support::Result<void> GtkBackend::create_window(WindowId id, const WindowSettings& s,
                                                NativeWebviewSpec spec) {
  if (windows_.count(id)) return support::Error("a window with this id exists");
  auto native = std::make_unique<NativeWindow>();
  NativeWindow* w = native.get();
  w->backend = this;
  w->id = id;
  w->label = s.label;
  w->spec = std::move(spec);

  create_webview(*w, s);
  connect_webview(*w);
  // The page starts loading first: WebKit launches its processes while the window is built and shown
  // (the first window also loads the desktop's settings and theme, which takes tens of milliseconds).
  load_address(*w, initial_address(s.url));

  if (!default_icon_set_) {
    default_icon_set_ = true;
    if (const auto& icon = host_->app_info().window_icon) set_default_icon(*icon);
  }
  if (!watching_theme_) {
    watching_theme_ = true;
    theme_ = current_theme();
    auto changed =
        +[](GObject*, GParamSpec*, gpointer data) { static_cast<GtkBackend*>(data)->on_theme_changed(); };
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(changed), this);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(changed), this);
  }

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, s.title.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(std::lround(s.width)),
                              static_cast<int>(std::lround(s.height)));
  if (s.min_width || s.min_height)
    w->min_size = LogicalSize{s.min_width.value_or(0), s.min_height.value_or(0)};
  if (s.max_width || s.max_height) {
    w->max_size = LogicalSize{s.max_width.value_or(G_MAXINT16), s.max_height.value_or(G_MAXINT16)};
  }
  gtk_window_set_resizable(w->window, s.resizable);
  gtk_window_set_decorated(w->window, s.decorations);
  gtk_window_set_keep_above(w->window, s.always_on_top);
  w->always_on_top = s.always_on_top;
  gtk_window_set_keep_below(w->window, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->window, s.skip_taskbar);
  gtk_window_set_accept_focus(w->window, s.focusable);
  gtk_window_set_focus_on_map(w->window, s.focus);
  if (s.visible_on_all_workspaces) gtk_window_stick(w->window);
  if (s.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w->window));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(w->window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
  }
  if (s.parent) {
    for (auto& [other_id, other] : windows_) {
      if (other->label == *s.parent) gtk_window_set_transient_for(w->window, other->window);
    }
  }
  if (s.x && s.y) {
    gtk_window_move(w->window, static_cast<int>(std::lround(*s.x)), static_cast<int>(std::lround(*s.y)));
  } else if (s.center) {
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  }
  // A WebKitWebView asks for a natural size of 0 x 0, and GtkWindow stands in 200 for a natural size of 0;
  // a window that is not resizable is never smaller than its natural size, so it would be at least 200 x
  // 200 whatever size it was given. Asking for 1 x 1 keeps the size the window was built with.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), 1, 1);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  windows_[id] = std::move(native);

  // Geometry hints need the window's final widgets.
  if (w->min_size || w->max_size) {
    GdkGeometry g{};
    int mask = 0;
    auto logical = [](const Size& size) {
      return std::visit(Overloaded{[](const LogicalSize& l) { return l; },
                                   [](const PhysicalSize& p) {
                                     return LogicalSize{double(p.width), double(p.height)};
                                   }},
                        size);
    };
    if (w->min_size) {
      auto l = logical(*w->min_size);
      g.min_width = static_cast<int>(l.width);
      g.min_height = static_cast<int>(l.height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w->max_size) {
      auto l = logical(*w->max_size);
      g.max_width = static_cast<int>(l.width);
      g.max_height = static_cast<int>(l.height);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w->window, nullptr, &g, static_cast<GdkWindowHints>(mask));
  }

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_event), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state_event), w);
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active_changed), w);
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_changed), w);
  install_accelerators(*w);

  if (s.maximized) gtk_window_maximize(w->window);
  if (s.fullscreen) gtk_window_fullscreen(w->window);
  gtk_widget_show(GTK_WIDGET(w->view));
  if (s.visible) {
    if (s.focus) {
      gtk_window_present(w->window);
    } else {
      gtk_widget_show(GTK_WIDGET(w->window));
    }
  } else {
    // Hidden windows still load their page.
    gtk_widget_realize(GTK_WIDGET(w->window));
  }
  return {};
}

void GtkBackend::on_destroyed(NativeWindow* w) {
  auto it = windows_.find(w->id);
  if (it == windows_.end()) return;
  *w->alive = false;
  g_signal_handlers_disconnect_by_data(w->view, w);
  if (w->accel) g_object_unref(w->accel);
  WindowId id = w->id;
  // Freed after the signal has finished with it.
  auto owned = std::move(it->second);
  windows_.erase(it);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        delete static_cast<NativeWindow*>(data);
        return G_SOURCE_REMOVE;
      },
      owned.release(), nullptr);
  if (!shut_down_) host_->window_destroyed(id);
}

void GtkBackend::on_window_state(NativeWindow* w, GdkWindowState state) {
  // Hidden, the window is withdrawn and the window manager takes its state away; what it had on the
  // screen stays what it had.
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window)) || (state & GDK_WINDOW_STATE_WITHDRAWN) != 0) return;
  if (!w->shown) return;  // its first place comes with its first configure event
  w->shown->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->shown->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkBackend::on_configure(NativeWindow* w) {
  // A hidden window does not move: the window manager only hands it back to the root window, and GTK
  // then gives the centre of the screen as its place.
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window)) || display_lost_) return;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  PhysicalPosition pos{x * scale, y * scale};
  PhysicalSize size{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  if (gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    w->shown = NativeWindow::Shown{pos, size, (state & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                                   (state & GDK_WINDOW_STATE_FULLSCREEN) != 0};
  }
  if (w->last_scale != 0 && scale != w->last_scale) {
    host_->window_event(w->id, window_event::ScaleFactorChanged{double(scale), size});
  }
  w->last_scale = scale;
  // On Wayland GTK knows no place of its windows and gives 0, 0: no move to report.
  if (pos != w->last_position && !wayland_) {
    w->last_position = pos;
    host_->window_event(w->id, window_event::Moved{pos});
  }
  if (size != w->last_size) {
    w->last_size = size;
    host_->window_event(w->id, window_event::Resized{size});
  }
}

support::Result<void> GtkBackend::window_request(WindowId id, const WindowRequest& request) {
  NativeWindow* w = find(id);
  if (!w) return support::Error("window not found");
  GtkWindow* win = w->window;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  auto logical_size = [scale](const Size& size) {
    return std::visit(Overloaded{[](const LogicalSize& l) { return l; },
                                 [scale](const PhysicalSize& p) { return to_logical(p, scale); }},
                      size);
  };
  auto apply_hints = [&] {
    GdkGeometry g{};
    int mask = 0;
    if (w->min_size) {
      auto l = logical_size(*w->min_size);
      g.min_width = static_cast<int>(std::lround(l.width));
      g.min_height = static_cast<int>(std::lround(l.height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w->max_size) {
      auto l = logical_size(*w->max_size);
      g.max_width = static_cast<int>(std::lround(l.width));
      g.max_height = static_cast<int>(std::lround(l.height));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(mask));
  };
  return std::visit(
      Overloaded{
          [&](const request::Show&) -> support::Result<void> {
            gtk_widget_show(GTK_WIDGET(win));
            return {};
          },
          [&](const request::Hide&) -> support::Result<void> {
            gtk_widget_hide(GTK_WIDGET(win));
            return {};
          },
          [&](const request::Minimize&) -> support::Result<void> {
            gtk_window_iconify(win);
            return {};
          },
          [&](const request::Unminimize&) -> support::Result<void> {
            gtk_window_deiconify(win);
            return {};
          },
          [&](const request::Maximize&) -> support::Result<void> {
            gtk_window_maximize(win);
            return {};
          },
          [&](const request::Unmaximize&) -> support::Result<void> {
            gtk_window_unmaximize(win);
            return {};
          },
          [&](const request::SetFocus&) -> support::Result<void> {
            gtk_window_present(win);
            return {};
          },
          [&](const request::Destroy&) -> support::Result<void> {
            gtk_widget_destroy(GTK_WIDGET(win));
            return {};
          },
          [&](const request::SetTitle& r) -> support::Result<void> {
            gtk_window_set_title(win, r.title.c_str());
            return {};
          },
          [&](const request::SetSize& r) -> support::Result<void> {
            auto l = logical_size(r.size);
            int width = std::max(1, static_cast<int>(std::lround(l.width)));
            int height = std::max(1, static_cast<int>(std::lround(l.height)));
            // A window that is not resizable never gets smaller than its default size.
            if (!gtk_window_get_resizable(win)) gtk_window_set_default_size(win, width, height);
            gtk_window_resize(win, width, height);
            // GTK sends a resize at its next layout, but a maximize or full screen asked right after at
            // once: the window manager would keep the earlier size as the one to restore. Sent now, the
            // size goes out first.
            if (gtk_widget_get_realized(GTK_WIDGET(win))) gtk_container_check_resize(GTK_CONTAINER(win));
            return {};
          },
          [&](const request::SetMinSize& r) -> support::Result<void> {
            w->min_size = r.size;
            apply_hints();
            return {};
          },
          [&](const request::SetMaxSize& r) -> support::Result<void> {
            w->max_size = r.size;
            apply_hints();
            return {};
          },
          [&](const request::SetPosition& r) -> support::Result<void> {
            auto l =
                std::visit(Overloaded{[](const LogicalPosition& p) { return p; },
                                      [scale](const PhysicalPosition& p) { return to_logical(p, scale); }},
                           r.position);
            gtk_window_move(win, static_cast<int>(std::lround(l.x)), static_cast<int>(std::lround(l.y)));
            return {};
          },
          [&](const request::Center&) -> support::Result<void> {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
            GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
            if (!m) m = gdk_display_get_primary_monitor(display);
            if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
            if (!m) return support::Error("no monitor");
            GdkRectangle wa;
            gdk_monitor_get_workarea(m, &wa);
            int width = 0;
            int height = 0;
            gtk_window_get_size(win, &width, &height);
            gtk_window_move(win, wa.x + (wa.width - width) / 2, wa.y + (wa.height - height) / 2);
            return {};
          },
          [&](const request::SetResizable& r) -> support::Result<void> {
            if (!r.resizable && gtk_window_get_resizable(win)) {
              // Fixed at the size it has now, not at the larger of that and the size it was built with.
              int width = 0;
              int height = 0;
              gtk_window_get_size(win, &width, &height);
              gtk_window_set_default_size(win, width, height);
            }
            gtk_window_set_resizable(win, r.resizable);
            return {};
          },
          [&](const request::SetDecorations& r) -> support::Result<void> {
            gtk_window_set_decorated(win, r.decorations);
            return {};
          },
          [&](const request::SetFullscreen& r) -> support::Result<void> {
            if (r.fullscreen) {
              gtk_window_fullscreen(win);
            } else {
              gtk_window_unfullscreen(win);
            }
            return {};
          },
          [&](const request::SetAlwaysOnTop& r) -> support::Result<void> {
            gtk_window_set_keep_above(win, r.always_on_top);
            w->always_on_top = r.always_on_top;
            return {};
          },
          [&](const request::RequestUserAttention& r) -> support::Result<void> {
            // The user is at the window already: there is nothing to draw them to.
            gtk_window_set_urgency_hint(win, r.attention.has_value() && !gtk_window_is_active(win));
            return {};
          },
          [&](const request::SetBadgeLabel& r) -> support::Result<void> {
            if (no_session_bus_) return support::Error(*no_session_bus_);
            if (!session_bus_) {
              GError* error = nullptr;
              // Kept for the backend's life: a connection dropped right after the emit may lose the signal.
              session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
              if (!session_bus_) return support::Error(take_error(error));
            }
            // The entry the desktop knows the application by, the one an install puts in place.
            const std::string& identifier = host_->app_info().identifier;
            std::string desktop_id = (!identifier.empty()          ? identifier
                                      : !identity_.empty()         ? identity_
                                      : g_get_prgname() != nullptr ? std::string(g_get_prgname())
                                                                   : std::string("app")) +
                                     ".desktop";
            // One signal per loop turn, with the label set last: a burst of counts sends only the final one.
            badge_ = Badge{std::move(desktop_id), r.label};
            if (!badge_idle_) {
              badge_idle_ = g_idle_add(
                  [](gpointer data) -> gboolean {
                    static_cast<GtkBackend*>(data)->flush_badge();
                    return G_SOURCE_REMOVE;
                  },
                  this);
            }
            return {};
          },
          [&](const request::StartDragging&) -> support::Result<void> {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return support::Error("no pointer");
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
            return {};
          },
      },
      request);
}

support::Result<WindowSnapshot> GtkBackend::window_snapshot(WindowId id) {
  NativeWindow* w = find(id);
  if (!w) return support::Error("window not found");
  GtkWindow* win = w->window;
  WindowSnapshot s;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  s.scale_factor = scale;
  const char* title = gtk_window_get_title(win);
  s.title = title ? title : "";
  int width = 0;
  int height = 0;
  gtk_window_get_size(win, &width, &height);
  s.inner_size = {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  int x = 0;
  int y = 0;
  // The position and the frame are asked of the X server, which is gone once the display is.
  if (!display_lost_) gtk_window_get_position(win, &x, &y);
  s.outer_position = {x * scale, y * scale};
  s.position_known = !wayland_;
  s.inner_position = s.outer_position;
  s.outer_size = s.inner_size;
  GdkWindow* gdk = display_lost_ ? nullptr : gtk_widget_get_window(GTK_WIDGET(win));
  if (gdk) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    s.outer_size = {static_cast<std::uint32_t>(frame.width * scale),
                    static_cast<std::uint32_t>(frame.height * scale)};
    int ix = 0;
    int iy = 0;
    gdk_window_get_origin(gdk, &ix, &iy);
    s.inner_position = {ix * scale, iy * scale};
    GdkWindowState state = gdk_window_get_state(gdk);
    s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  s.visible = gtk_widget_get_visible(GTK_WIDGET(win));
  if ((!s.visible || display_lost_) && w->shown) {
    s.outer_position = w->shown->position;
    s.inner_size = w->shown->size;
    s.maximized = w->shown->maximized;
    s.fullscreen = w->shown->fullscreen;
    s.minimized = false;
  }
  s.focused = !display_lost_ && gtk_window_is_active(win);
  s.decorated = gtk_window_get_decorated(win);
  s.resizable = gtk_window_get_resizable(win);
  s.always_on_top = w->always_on_top;
  s.theme = current_theme();
  return s;
}

namespace {

// The prompt's answer, given once: the button chosen, or nothing when the prompt goes without a choice.
struct PromptAnswer {
  std::function<void(std::optional<bool>)> answer;
  void give(std::optional<bool> choice) {
    if (!answer) return;
    auto a = std::move(answer);
    answer = nullptr;
    a(choice);
  }
};

void on_prompt_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PromptAnswer*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    pending->give(true);
  } else if (response == GTK_RESPONSE_REJECT) {
    pending->give(false);
  } else {
    pending->give(std::nullopt);  // Escape, or the window manager's close button
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_prompt_destroyed(GtkWidget*, gpointer data) {
  static_cast<PromptAnswer*>(data)->give(std::nullopt);
}

}  // namespace

support::Result<void> GtkBackend::ask_media_permission(WindowId id, const MediaPrompt& prompt,
                                                       std::function<void(std::optional<bool>)> answer) {
  NativeWindow* w = find(id);
  // A window on its way out (its prompt is going with it) takes no new one.
  if (!w || gtk_widget_in_destruction(GTK_WIDGET(w->window))) return support::Error("window not found");
  GtkWidget* dialog = gtk_message_dialog_new(
      w->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", prompt.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), prompt.title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Deny", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT,
                         nullptr);
  // Enter denies; only a deliberate choice allows.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  auto* pending = new PromptAnswer{std::move(answer)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_prompt_response), pending,
      [](gpointer data, GClosure*) { delete static_cast<PromptAnswer*>(data); }, GConnectFlags{});
  // Runs before the closures above are released: a prompt destroyed with its window denies.
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_prompt_destroyed), pending);
  gtk_widget_show_all(dialog);
  return {};
}

}  // namespace platform::gtk
