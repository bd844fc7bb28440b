// Inside the GTK backend: the backend and its record of each window, shared by the files that carry it
// out (gtk_backend.cpp: the loop, monitors, notifications, the opener and status items; window.cpp: the
// windows; webview.cpp: their webviews; menus.cpp: the menus' items, actions and accelerators).
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_store.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/notifications.hpp"
#include "platform/gtk/status_notifier.hpp"

namespace platform::gtk {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The message of a GLib error, which it frees.
std::string take_error(GError* error);

// The desktop's theme (window.cpp).
Theme current_theme();

// The address a webview starts on (webview.cpp).
std::string initial_address(const WebviewUrl& url);

// Predefined items of a status item's menu carry their action in the id, and the standard text of their
// action as their label (menus.cpp).
inline constexpr std::string_view kPredefinedPrefix = "\x1fpredefined:";
std::string predefined_text(const PredefinedMenuItem& item);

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
  // The place, size and state the window last had on the screen. A window that is hidden (or whose
  // display is gone) is reported with them: GTK would give the centre of the screen and no state.
  struct Shown {
    PhysicalPosition position;
    PhysicalSize size;
    bool maximized = false;
    bool fullscreen = false;
  };
  std::optional<Shown> shown;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  // Addresses of navigations the hook refused while the frame that navigates was not known yet (the
  // engine tells it with the response or the load's failure), oldest first; a few at most, as embedded
  // frames' navigations end here too and are never claimed.
  std::deque<std::string> undecided;
  // The page's own refused navigation whose load is now failing: its failure shows no error page.
  std::string refused_load;
  // The last address the program loaded, while WebKit has not yet asked the navigation policy about it,
  // and the addresses it replaced before that question came (oldest first). WebKit still asks about a
  // replaced load; allowing it then can stop the load that replaced it (the view stays blank), so those
  // questions are answered with a refusal.
  std::optional<std::string> unchecked_load;
  std::vector<std::string> replaced_loads;
};

// Loads an address in the window's webview as the program's own navigation.
void load_address(NativeWindow& w, std::string address);

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(BackendOptions options) : options_(std::move(options)) {}
  ~GtkBackend() override { shutdown(); }

  // The loop (gtk_backend.cpp).
  void attach(BackendHost& host) override { host_ = &host; }
  support::Result<void> open() override;
  int run() override;
  void wake() override;
  void quit(int status) override;
  void relaunch(const std::filesystem::path& program) override;
  void shutdown() override;

  // Windows (window.cpp) and their webviews (webview.cpp).
  support::Result<void> create_window(WindowId id, const WindowSettings& s, NativeWebviewSpec spec) override;
  support::Result<void> window_request(WindowId id, const WindowRequest& request) override;
  support::Result<WindowSnapshot> window_snapshot(WindowId id) override;
  support::Result<void> webview_request(WindowId id, const WebviewRequest& request) override;
  support::Result<support::Url> webview_url(WindowId id) override;

  support::Result<std::vector<Monitor>> available_monitors() override;
  support::Result<std::optional<Monitor>> primary_monitor() override;

  support::Result<void> set_app_menu(const Menu& menu) override;  // menus.cpp

  support::Result<void> create_tray(const TrayIconSpec& spec) override;
  support::Result<void> tray_request(const std::string& id, TrayRequest request) override;

  support::Result<void> set_notification_identity(const std::string& identity) override {
    identity_ = identity;
    if (notifications_) notifications_->set_desktop_entry(identity_);
    return {};
  }
  support::Result<void> deliver_notification(const Notification& n, NotificationReports reports) override;
  bool notification_listed(const std::string& id) override {
    return notifications_ && notifications_->listed(id);
  }
  void remove_notification(const std::string& id) override {
    if (notifications_) notifications_->remove(id);
  }
  support::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override;
  support::Result<void> ask_media_permission(
      WindowId id, const MediaPrompt& prompt,
      std::function<void(std::optional<bool>)> answer) override;  // window.cpp

  // Called from GTK and WebKit signals.
  NativeWindow* find(WindowId id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  void on_destroyed(NativeWindow* w);
  void on_theme_changed();
  void on_configure(NativeWindow* w);
  // `scheme` is the one the handler was registered for.
  void on_scheme_request(WebKitURISchemeRequest* request, std::string_view scheme);
  void on_window_state(NativeWindow* w, GdkWindowState state);
  // The X connection broke (the server went away): the session is over for this process.
  void on_display_lost();
  bool display_lost() const { return display_lost_; }
  void run_predefined(PredefinedAction action);
  void menu_activated(const std::string& id) { host_->menu_item_activated(id); }
  BackendHost& host() { return *host_; }

 private:
  // The webview half of a window (webview.cpp): its web context and scheme handlers; the view with its
  // user scripts, script-message handlers and settings; the signals of its decisions and page loads.
  WebKitWebContext* context_for(const WindowSettings& s, const std::string& store_name);
  void create_webview(NativeWindow& w, const WindowSettings& s);
  void connect_webview(NativeWindow& w);
  void install_accelerators(NativeWindow& w);  // menus.cpp
  Monitor monitor_of(GdkMonitor* m) const;

  struct Tray {
    std::unique_ptr<StatusNotifier> item;
    std::shared_ptr<const Menu> menu;  // shared with the item, which exports it
  };
  void tray_menu_activated(const std::string& tray_id, const std::string& item_id);

  BackendOptions options_;
  BackendHost* host_ = nullptr;
  bool running_ = false;
  bool opened_ = false;
  bool display_lost_ = false;
  bool wayland_ = false;
  std::optional<std::string>
      no_session_bus_;  // why there is none  // GDK's Wayland backend: window places are the compositor's
  std::vector<guint> signal_sources_;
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
  void flush_badge();  // window.cpp
  Theme theme_ = Theme::kLight;
  bool watching_theme_ = false;
  bool default_icon_set_ = false;
};

}  // namespace platform::gtk
