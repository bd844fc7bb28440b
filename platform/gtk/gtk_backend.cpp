#include "platform/gtk/gtk_backend.hpp"

#include <gdk/gdk.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "platform/gtk/notifications.hpp"
#include "platform/gtk/status_notifier.hpp"
#include "platform/local_origin.hpp"

namespace platform::gtk {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The address a webview starts on. Application paths are served by the shell's own scheme.
std::string initial_address(const WebviewUrl& url) {
  return std::visit(Overloaded{[](const AppPath& p) { return local_page_address(p.path); },
                               [](const ExternalUrl& u) { return std::string(u.url.href()); },
                               [](const CustomUrl& u) { return std::string(u.url.href()); }},
                    url);
}

Headers read_headers(SoupMessageHeaders* soup) {
  Headers out;
  if (!soup) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, soup);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.push_back({name, value});
  return out;
}

std::vector<std::uint8_t> read_body(GInputStream* stream) {
  std::vector<std::uint8_t> body;
  if (!stream) return body;
  std::uint8_t chunk[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), chunk, chunk + n);
  }
  return body;
}

// StatusNotifierItem menus from the shell's menu values. Predefined items carry their action in the id.
constexpr std::string_view kPredefinedPrefix = "\x1fpredefined:";

std::string predefined_text(const PredefinedMenuItem& item) {
  if (item.text) return *item.text;
  switch (item.action) {
    case PredefinedAction::kAbout:
      return item.about ? "About " + item.about->name : "About";
    case PredefinedAction::kServices:
      return "Services";
    case PredefinedAction::kHide:
      return "Hide";
    case PredefinedAction::kHideOthers:
      return "Hide Others";
    case PredefinedAction::kShowAll:
      return "Show All";
    case PredefinedAction::kQuit:
      return "Quit";
    case PredefinedAction::kCloseWindow:
      return "Close Window";
    case PredefinedAction::kMinimize:
      return "Minimize";
    case PredefinedAction::kMaximize:
      return "Maximize";
    case PredefinedAction::kFullscreen:
      return "Full Screen";
    case PredefinedAction::kUndo:
      return "Undo";
    case PredefinedAction::kRedo:
      return "Redo";
    case PredefinedAction::kCut:
      return "Cut";
    case PredefinedAction::kCopy:
      return "Copy";
    case PredefinedAction::kPaste:
      return "Paste";
    case PredefinedAction::kSelectAll:
      return "Select All";
  }
  return "";
}

RgbaImage to_rgba_image(const Image& image) {
  return {image.width, image.height, image.rgba};
}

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

const AboutInfo* find_about(const std::vector<MenuEntry>& entries) {
  for (const auto& e : entries) {
    if (const auto* p = std::get_if<PredefinedMenuItem>(&e.value)) {
      if (p->action == PredefinedAction::kAbout && p->about) return &*p->about;
    } else if (const auto* sub = std::get_if<Submenu>(&e.value)) {
      if (const auto* found = find_about(sub->items)) return found;
    }
  }
  return nullptr;
}

}  // namespace

class GtkBackend;

// One window and its webview.
struct NativeWindow {
  GtkBackend* backend = nullptr;
  WindowId id = 0;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  NativeWebviewSpec spec;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool always_on_top = false;
  GtkAccelGroup* accel = nullptr;
  PhysicalPosition last_position{INT32_MIN, INT32_MIN};
  PhysicalSize last_size;
  int last_scale = 0;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(BackendOptions options) : options_(std::move(options)) {}
  ~GtkBackend() override { shutdown(); }

  void attach(BackendHost& host) override { host_ = &host; }

  int run() override {
    running_ = true;
    host_->loop_started();
    if (!quit_requested_) gtk_main();
    running_ = false;
    return exit_status_;
  }

  void wake() override {
    if (!wake_pending_.exchange(true)) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkBackend*>(data);
            self->wake_pending_ = false;
            if (!self->shut_down_) self->host_->main_thread().drain();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
  }

  void quit(int status) override {
    exit_status_ = status;
    quit_requested_ = true;
    if (running_ && gtk_main_level() > 0) gtk_main_quit();
  }

  void relaunch(const std::filesystem::path& program) override {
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

  void shutdown() override {
    if (shut_down_) return;
    shut_down_ = true;
    auto windows = std::move(windows_);
    for (auto& [id, w] : windows) {
      *w->alive = false;
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      g_signal_handlers_disconnect_by_data(w->view, w.get());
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

  // Windows.
  support::Result<void> create_window(WindowId id, const WindowSettings& s, NativeWebviewSpec spec) override;
  support::Result<void> window_request(WindowId id, const WindowRequest& request) override;
  support::Result<WindowSnapshot> window_snapshot(WindowId id) override;
  support::Result<void> webview_request(WindowId id, const WebviewRequest& request) override;
  support::Result<support::Url> webview_url(WindowId id) override {
    auto* w = find(id);
    if (!w) return support::Error("window not found");
    const char* uri = webkit_web_view_get_uri(w->view);
    auto url = support::Url::parse(uri ? uri : "about:blank");
    if (!url) return support::Error(url.error());
    return std::move(url).value();
  }

  support::Result<std::vector<Monitor>> available_monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    return out;
  }
  support::Result<std::optional<Monitor>> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // X servers without RandR outputs marked primary (Xvfb among them) report none; the first one is it.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  }

  support::Result<void> set_app_menu(const Menu& menu) override {
    app_menu_ = menu;
    for (auto& [id, w] : windows_) install_accelerators(*w);
    return {};
  }

  support::Result<void> create_tray(const TrayIconSpec& spec) override;
  support::Result<void> tray_request(const std::string& id, TrayRequest request) override;

  support::Result<void> set_notification_identity(const std::string& identity) override {
    identity_ = identity;
    if (notifications_) notifications_->set_desktop_entry(identity_);
    return {};
  }
  support::Result<void> deliver_notification(const Notification& n, NotificationReports reports) override {
    if (!notifications_) {
      auto created = DesktopNotifications::create(g_get_application_name() ? g_get_application_name() : "");
      if (!created) return support::Error(created.error());
      notifications_ = std::move(created).value();
      notifications_->set_desktop_entry(identity_);
    }
    notifications_->deliver(n, std::move(reports));
    return {};
  }
  bool notification_listed(const std::string& id) override {
    return notifications_ && notifications_->listed(id);
  }
  void remove_notification(const std::string& id) override {
    if (notifications_) notifications_->remove(id);
  }

  support::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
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

  // Called from GTK and WebKit signals.
  NativeWindow* find(WindowId id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  void on_destroyed(NativeWindow* w);
  void on_theme_changed() {
    Theme now = current_theme();
    if (now == theme_) return;
    theme_ = now;
    for (auto& [id, w] : windows_) host_->window_event(id, window_event::ThemeChanged{now});
  }
  void on_configure(NativeWindow* w);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void run_predefined(PredefinedAction action);
  void menu_activated(const std::string& id) { host_->menu_item_activated(id); }
  BackendHost& host() { return *host_; }

 private:
  WebKitWebContext* context_for(const WindowSettings& s);
  void install_accelerators(NativeWindow& w);
  Monitor monitor_of(GdkMonitor* m) const {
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

  struct Tray {
    std::unique_ptr<StatusNotifier> item;
    std::shared_ptr<const Menu> menu;  // shared with the item, which exports it
  };
  void tray_menu_activated(const std::string& tray_id, const std::string& item_id);

  BackendOptions options_;
  BackendHost* host_ = nullptr;
  bool running_ = false;
  bool quit_requested_ = false;
  bool shut_down_ = false;
  int exit_status_ = 0;
  std::atomic<bool> wake_pending_{false};
  std::map<std::string, WebKitWebContext*> contexts_;  // by data store
  std::set<std::string> registered_schemes_;           // context and scheme
  std::map<WindowId, std::unique_ptr<NativeWindow>> windows_;
  std::optional<Menu> app_menu_;
  std::map<std::string, Tray> trays_;
  std::unique_ptr<DesktopNotifications> notifications_;
  std::string identity_;
  GDBusConnection* session_bus_ = nullptr;
  struct Badge {
    std::string desktop_id;
    std::optional<std::string> label;
  };
  std::optional<Badge> badge_;  // set, and not yet signalled
  guint badge_idle_ = 0;
  void flush_badge() {
    badge_idle_ = 0;
    if (badge_ && session_bus_) emit_badge(session_bus_, badge_->desktop_id, badge_->label);
    badge_.reset();
  }
  Theme theme_ = Theme::kLight;
  bool watching_theme_ = false;
};

namespace {

NativeWindow* window_of_view(WebKitWebView* view) {
  return static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), "vm-native-window"));
}

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkBackend*>(data)->on_scheme_request(request);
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

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->backend->host().window_event(w->id, window_event::Focused{gtk_window_is_active(w->window) == TRUE});
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->backend->on_configure(w);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling (downloads among them)
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  auto url = support::Url::parse(uri ? uri : "");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The page asked for a window: the program is told and the webview itself never opens one.
    if (url) w->spec.on_new_window(*url, NewWindowFeatures{});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!url || !w->spec.on_navigation(*url)) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

// window.open asks for a webview without a policy decision first: the program is told here, and no
// webview is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  auto url = support::Url::parse(uri && *uri ? uri : "about:blank");
  if (url) w->spec.on_new_window(*url, NewWindowFeatures{});
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto url = support::Url::parse(uri ? uri : "about:blank");
  if (!url) return;
  w->spec.on_page_load(PageLoadEvent{
      event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::kStarted : PageLoadEvent::Kind::kFinished, *url});
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* handler = static_cast<std::pair<NativeWindow*, std::size_t>*>(data);
  NativeWindow* w = handler->first;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are messages; the bridge ignores anything else.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // The script-message channel does not say which frame posted; the bridge scripts exist in the main
  // frame only, so its address stands for the sender.
  const char* uri = webkit_web_view_get_uri(w->view);
  ScriptMessage message{text ? text : "", uri ? uri : ""};
  g_free(text);
  w->spec.script_message_handlers[handler->second].handler(message);
}

struct AccelAction {
  GtkBackend* backend;
  std::optional<PredefinedAction> predefined;
  std::string item_id;
};

}  // namespace

WebKitWebContext* GtkBackend::context_for(const WindowSettings& s) {
  std::string key = s.incognito        ? std::string("\x01incognito")
                    : s.data_directory ? s.data_directory->string()
                                       : "";
  if (s.proxy_url) key += "\x01proxy " + std::string(s.proxy_url->href());
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
  WebKitWebsiteDataManager* data = nullptr;
  if (s.incognito) {
    data = webkit_website_data_manager_new_ephemeral();
  } else if (s.data_directory) {
    std::string dir = s.data_directory->string();
    std::string cache = dir + "/cache";
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    dir.c_str(), "base-cache-directory", cache.c_str(),
                                                    nullptr));
  } else {
    // The persistent store in the user's data and cache folders, named after the program.
    const char* name = g_get_prgname() ? g_get_prgname() : "app";
    std::string dir = std::string(g_get_user_data_dir()) + "/" + name;
    std::string cache = std::string(g_get_user_cache_dir()) + "/" + name;
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    dir.c_str(), "base-cache-directory", cache.c_str(),
                                                    nullptr));
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (s.proxy_url && !options_.local_server) {
    std::string proxy_uri(s.proxy_url->href());
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(proxy_uri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(ctx),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  if (options_.local_server) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(options_.local_server->proxy_uri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(ctx),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    GError* error = nullptr;
    GTlsCertificate* cert =
        g_tls_certificate_new_from_file(options_.local_server->certificate.c_str(), &error);
    if (cert) {
      for (const auto& host : options_.local_server->hosts) {
        webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
      }
      g_object_unref(cert);
    } else {
      g_printerr("local server certificate: %s\n", take_error(error).c_str());
    }
  }
  contexts_[key] = ctx;
  return ctx;
}

support::Result<void> GtkBackend::create_window(WindowId id, const WindowSettings& s,
                                                NativeWebviewSpec spec) {
  if (windows_.count(id)) return support::Error("a window with this id exists");
  if (!watching_theme_) {
    watching_theme_ = true;
    theme_ = current_theme();
    auto changed =
        +[](GObject*, GParamSpec*, gpointer data) { static_cast<GtkBackend*>(data)->on_theme_changed(); };
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(changed), this);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(changed), this);
  }
  auto native = std::make_unique<NativeWindow>();
  NativeWindow* w = native.get();
  w->backend = this;
  w->id = id;
  w->label = s.label;
  w->spec = std::move(spec);

  WebKitWebContext* ctx = context_for(s);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  for (const auto& scheme : w->spec.schemes) {
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(ctx)) + "/" + scheme.scheme;
    if (registered_schemes_.insert(key).second) {
      webkit_web_context_register_uri_scheme(ctx, scheme.scheme.c_str(), scheme_request_cb, this, nullptr);
      // Pages on https origins call these schemes with fetch(): a secure, CORS-enabled scheme is allowed.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.scheme.c_str());
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : w->spec.user_scripts) {
    WebKitUserScript* us = webkit_user_script_new(
        script.source.c_str(),
        script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }
  for (std::size_t i = 0; i < w->spec.script_message_handlers.size(); ++i) {
    const std::string& name = w->spec.script_message_handlers[i].name;
    auto* data = new std::pair<NativeWindow*, std::size_t>(w, i);
    std::string signal = "script-message-received::" + name;
    g_signal_connect_data(
        content, signal.c_str(), G_CALLBACK(on_script_message), data,
        [](gpointer d, GClosure*) { delete static_cast<std::pair<NativeWindow*, std::size_t>*>(d); },
        GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler(content, name.c_str());
  }

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  g_object_set_data(G_OBJECT(w->view), "vm-native-window", w);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());
  if (s.javascript_disabled) webkit_settings_set_enable_javascript(settings, FALSE);
  if (s.devtools.value_or(false)) webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings,
                                                                TRUE);  // the new-window hook decides
  if (s.background_color || s.transparent) {
    GdkRGBA c{0, 0, 0, 0};
    if (s.background_color && !s.transparent) {
      c = {s.background_color->r / 255.0, s.background_color->g / 255.0, s.background_color->b / 255.0,
           s.background_color->a / 255.0};
    }
    webkit_web_view_set_background_color(w->view, &c);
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
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active_changed), w);
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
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
  webkit_web_view_load_uri(w->view, initial_address(s.url).c_str());
  return {};
}

void GtkBackend::install_accelerators(NativeWindow& w) {
  if (w.accel) {
    gtk_window_remove_accel_group(w.window, w.accel);
    g_object_unref(w.accel);
    w.accel = nullptr;
  }
  if (!app_menu_) return;
  w.accel = gtk_accel_group_new();
  auto add = [&](guint key, GdkModifierType mods, AccelAction action) {
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
          auto* a = static_cast<AccelAction*>(data);
          if (a->predefined) {
            a->backend->run_predefined(*a->predefined);
          } else {
            a->backend->menu_activated(a->item_id);
          }
          return TRUE;
        }),
        new AccelAction(std::move(action)),
        [](gpointer data, GClosure*) { delete static_cast<AccelAction*>(data); });
    gtk_accel_group_connect(w.accel, key, mods, GTK_ACCEL_VISIBLE, closure);
  };
  // The usual shortcuts of the standard actions. Editing shortcuts stay with the webview, which handles
  // them itself.
  std::function<void(const std::vector<MenuEntry>&)> walk = [&](const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
      if (const auto* p = std::get_if<PredefinedMenuItem>(&e.value)) {
        switch (p->action) {
          case PredefinedAction::kQuit:
            add(GDK_KEY_q, GDK_CONTROL_MASK, {this, p->action, {}});
            break;
          case PredefinedAction::kCloseWindow:
            add(GDK_KEY_w, GDK_CONTROL_MASK, {this, p->action, {}});
            break;
          case PredefinedAction::kFullscreen:
            add(GDK_KEY_F11, GdkModifierType(0), {this, p->action, {}});
            break;
          case PredefinedAction::kMinimize:
            add(GDK_KEY_m, GDK_CONTROL_MASK, {this, p->action, {}});
            break;
          default:
            break;
        }
      } else if (const auto* i = std::get_if<MenuItem>(&e.value)) {
        if (i->accelerator) {
          std::string accel = *i->accelerator;
          for (const char* word : {"CmdOrCtrl", "CommandOrControl", "Cmd", "Command", "Ctrl", "Control"}) {
            std::string w2 = std::string(word) + "+";
            if (auto pos = accel.find(w2); pos != std::string::npos)
              accel.replace(pos, w2.size(), "<Control>");
          }
          for (const char* word : {"Shift", "Alt", "Option"}) {
            std::string w2 = std::string(word) + "+";
            std::string gtkname = std::string(word) == "Option" ? "<Alt>" : "<" + std::string(word) + ">";
            if (auto pos = accel.find(w2); pos != std::string::npos) accel.replace(pos, w2.size(), gtkname);
          }
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(accel.c_str(), &key, &mods);
          if (key) add(key, mods, {this, std::nullopt, i->id});
        }
      } else if (const auto* sub = std::get_if<Submenu>(&e.value)) {
        walk(sub->items);
      }
    }
  };
  walk(app_menu_->items);
  gtk_window_add_accel_group(w.window, w.accel);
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

void GtkBackend::on_configure(NativeWindow* w) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  PhysicalPosition pos{x * scale, y * scale};
  PhysicalSize size{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  if (w->last_scale != 0 && scale != w->last_scale) {
    host_->window_event(w->id, window_event::ScaleFactorChanged{double(scale), size});
  }
  w->last_scale = scale;
  if (pos != w->last_position) {
    w->last_position = pos;
    host_->window_event(w->id, window_event::Moved{pos});
  }
  if (size != w->last_size) {
    w->last_size = size;
    host_->window_event(w->id, window_event::Resized{size});
  }
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  NativeWindow* w = view ? window_of_view(view) : nullptr;
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  const NativeWebviewSpec::Scheme* handler = nullptr;
  if (w) {
    for (const auto& s : w->spec.schemes) {
      if (s.scheme == scheme) handler = &s;
    }
  }
  if (!handler) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme here");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  req.headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  req.body = read_body(webkit_uri_scheme_request_get_http_body(request));

  // The reply may come later (from the main thread, where the host carries it): the request is kept
  // alive until then, and a reply for a webview that is gone is dropped.
  std::shared_ptr<WebKitURISchemeRequest> keep(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                               g_object_unref);
  std::weak_ptr<bool> alive = w->alive;
  handler->handler(std::move(req), [keep, alive](SchemeResponse response) {
    auto live = alive.lock();
    if (!live || !*live) return;
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& h : response.headers) {
      soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
      if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(r, h.value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(keep.get(), r);
    g_object_unref(r);
  });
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
            gtk_window_resize(win, std::max(1, static_cast<int>(std::lround(l.width))),
                              std::max(1, static_cast<int>(std::lround(l.height))));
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
            gtk_window_set_urgency_hint(win, r.attention.has_value());
            return {};
          },
          [&](const request::SetBadgeLabel& r) -> support::Result<void> {
            if (!session_bus_) {
              GError* error = nullptr;
              // Kept for the backend's life: a connection dropped right after the emit may lose the signal.
              session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
              if (!session_bus_) return support::Error(take_error(error));
            }
            std::string desktop_id =
                std::string(identity_.empty() ? (g_get_prgname() ? g_get_prgname() : "app") : identity_) +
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
  gtk_window_get_position(win, &x, &y);
  s.outer_position = {x * scale, y * scale};
  s.inner_position = s.outer_position;
  s.outer_size = s.inner_size;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win))) {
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
  s.focused = gtk_window_is_active(win);
  s.decorated = gtk_window_get_decorated(win);
  s.resizable = gtk_window_get_resizable(win);
  s.always_on_top = w->always_on_top;
  s.theme = current_theme();
  return s;
}

support::Result<void> GtkBackend::webview_request(WindowId id, const WebviewRequest& request) {
  NativeWindow* w = find(id);
  if (!w) return support::Error("window not found");
  return std::visit(Overloaded{
                        [&](const request::Navigate& r) -> support::Result<void> {
                          webkit_web_view_load_uri(w->view, std::string(r.url.href()).c_str());
                          return {};
                        },
                        [&](const request::EvalScript& r) -> support::Result<void> {
                          webkit_web_view_evaluate_javascript(w->view, r.script.c_str(),
                                                              static_cast<gssize>(r.script.size()), nullptr,
                                                              nullptr, nullptr, nullptr, nullptr);
                          return {};
                        },
                        [&](const request::Reload&) -> support::Result<void> {
                          webkit_web_view_reload(w->view);
                          return {};
                        },
                        [&](const request::Print&) -> support::Result<void> {
                          WebKitPrintOperation* op = webkit_print_operation_new(w->view);
                          webkit_print_operation_run_dialog(op, w->window);
                          g_object_unref(op);
                          return {};
                        },
                    },
                    request);
}

void GtkBackend::run_predefined(PredefinedAction action) {
  // Window and application actions belong to the host; the rest are the window system's own here.
  auto focused_view = [this]() -> WebKitWebView* {
    for (auto& [id, w] : windows_) {
      if (gtk_window_is_active(w->window)) return w->view;
    }
    return nullptr;
  };
  auto edit = [&](const char* command) {
    if (WebKitWebView* view = focused_view()) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action) {
    case PredefinedAction::kAbout: {
      const char* name = g_get_application_name();
      GtkWidget* dialog = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), name ? name : "");
      if (app_menu_) {
        if (const auto* about = find_about(app_menu_->items)) {
          gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about->name.c_str());
          gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about->version.c_str());
        }
      }
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      return;
    }
    case PredefinedAction::kHide:
      for (auto& [id, w] : windows_) gtk_widget_hide(GTK_WIDGET(w->window));
      return;
    case PredefinedAction::kUndo:
      return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedAction::kRedo:
      return edit(WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedAction::kCut:
      return edit(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedAction::kCopy:
      return edit(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedAction::kPaste:
      return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedAction::kSelectAll:
      return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedAction::kServices:
    case PredefinedAction::kHideOthers:
    case PredefinedAction::kShowAll:
      return;  // nothing of the kind on this desktop
    default:
      host_->predefined_menu_action(action);
  }
}

support::Result<void> GtkBackend::create_tray(const TrayIconSpec& spec) {
  if (trays_.count(spec.id)) return support::Error("a status item with this id exists");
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
  if (!gtk_init_check(nullptr, nullptr)) return support::Error("cannot open the display");
  return std::unique_ptr<Backend>(new GtkBackend(std::move(options)));
}

}  // namespace platform::gtk
