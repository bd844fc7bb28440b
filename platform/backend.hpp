// What a window-system backend implements. Every method except wake() is called on the main thread; the
// portable layer (platform/app.cpp) carries requests from other threads there first, so a backend never
// deals with the main-thread rule itself. Requests report failure as a value.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_info.hpp"
#include "platform/main_thread.hpp"
#include "platform/media_permission.hpp"
#include "platform/menu.hpp"
#include "platform/monitor.hpp"
#include "platform/notification.hpp"
#include "platform/tray_events.hpp"
#include "platform/tray_requests.hpp"
#include "platform/webview_config.hpp"
#include "platform/webview_requests.hpp"
#include "platform/window_events.hpp"
#include "platform/window_requests.hpp"
#include "platform/window_settings.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace platform {

// The webview callbacks as the backend calls them (main thread); the portable layer has already bound
// them to the window's handles.
struct NativeWebviewSpec {
  using SchemeReply = support::MoveFunction<void(SchemeResponse)>;
  struct Scheme {
    std::string scheme;
    // `reply` answers the request on the main thread and must be a no-op once the webview is gone. It is
    // called and released on the main thread, except after the loop has ended: it may then be released
    // unanswered on the thread that answered.
    std::function<void(SchemeRequest, SchemeReply reply)> handler;
  };
  struct MessageHandler {
    std::string name;
    std::function<void(const ScriptMessage&)> handler;
  };
  std::vector<UserScript> user_scripts;  // at document start, in this order
  std::vector<Scheme> schemes;
  std::vector<MessageHandler> script_message_handlers;
  // Always set; also asked for the first load. A backend runs a refusal's `instead` only for the main frame.
  std::function<NavigationVerdict(const support::Url&)> on_navigation;
  std::function<void(const support::Url&, const NewWindowFeatures&)> on_new_window;  // always set
  std::function<void(const PageLoadEvent&)> on_page_load;                            // always set
  std::function<void()> on_new_document;  // always set; the main frame committed a new document
  // Names the folders of the default persistent data store (the application identifier), for a webview
  // that is neither incognito nor given a data directory of its own.
  std::string data_store_name;
};

// The portable layer as the backend sees it. Main thread only.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual MainThread& main_thread() = 0;
  // Fixed before the loop starts.
  virtual const AppInfo& app_info() = 0;
  // First thing the loop does, once.
  virtual void loop_started() = 0;
  // The user asked the window to close (close button, window menu); the handlers decide.
  virtual void close_requested(WindowId id) = 0;
  // The window is gone; reported exactly once per window, also for a destroy the program requested.
  virtual void window_destroyed(WindowId id) = 0;
  // Moves, resizes, focus, scale, theme and drag-and-drop.
  virtual void window_event(WindowId id, const WindowEvent& event) = 0;
  virtual void menu_item_activated(const std::string& id) = 0;
  virtual void predefined_menu_action(PredefinedAction action) = 0;
  virtual void tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) = 0;
  // The system handed the application URLs to open, in the order received.
  virtual void urls_opened(const std::vector<std::string>& urls) = 0;
  // The session is ending the process (a termination signal at logout or shutdown, the display going
  // away): an orderly exit with status 0, exit hooks included.
  virtual void session_ending() = 0;
  // The page shown in the window (`page`, its address) asked for capture devices. `answer` allows (true)
  // or denies the request; the host calls it exactly once, on the main thread, possibly later.
  virtual void media_requested(WindowId id, const support::Url& page, const std::set<MediaKind>& kinds,
                               std::function<void(bool)> answer) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Before anything else; the host outlives the backend's use of it.
  virtual void attach(BackendHost& host) = 0;
  // Connects to the window system, once the start-up hooks have decided that this process goes on (a
  // launch that hands over never opens the display). Before any other request; wake() may come earlier.
  virtual support::Result<void> open() { return {}; }

  // Event loop. run() calls host.loop_started() first and returns the status given to quit().
  virtual int run() = 0;
  // Any thread: have the loop call host.main_thread().drain() soon.
  virtual void wake() = 0;
  virtual void quit(int status) = 0;
  // Starts program as a new process with this process's arguments less the first, without waiting for it
  // (the restart); a failure to start it is not reported. The caller then ends the loop without exit hooks.
  virtual void relaunch(const std::filesystem::path& program) = 0;
  // Tears everything down without reporting events and releases every callback; nothing runs afterwards.
  virtual void shutdown() = 0;

  // Windows, each with one webview. The settings' sizes and positions are logical pixels.
  virtual support::Result<void> create_window(WindowId id, const WindowSettings& settings,
                                              NativeWebviewSpec webview) = 0;
  virtual support::Result<void> window_request(WindowId id, const WindowRequest& request) = 0;
  virtual support::Result<WindowSnapshot> window_snapshot(WindowId id) = 0;
  virtual support::Result<void> webview_request(WindowId id, const WebviewRequest& request) = 0;
  virtual support::Result<support::Url> webview_url(WindowId id) = 0;

  virtual support::Result<std::vector<Monitor>> available_monitors() = 0;
  virtual support::Result<std::optional<Monitor>> primary_monitor() = 0;

  virtual support::Result<void> set_app_menu(const Menu& menu) = 0;
  // The handlers in a TrayIconSpec are the portable layer's; a backend reports through the host instead.
  virtual support::Result<void> create_tray(const TrayIconSpec& spec) = 0;
  // The request is the backend's to keep: a menu is moved in, not copied.
  virtual support::Result<void> tray_request(const std::string& id, TrayRequest request) = 0;

  // The application identity under which notifications appear.
  virtual support::Result<void> set_notification_identity(const std::string& identity) = 0;
  // Hands the notification to the system at once; `reports` tell what becomes of it (main thread).
  virtual support::Result<void> deliver_notification(const Notification& notification,
                                                     NotificationReports reports) = 0;
  // Whether the system still lists the notification (by its id) among the delivered ones.
  virtual bool notification_listed(const std::string& id) = 0;
  // Takes the notification out of the system's list, once the user has acted on it.
  virtual void remove_notification(const std::string& id) = 0;

  // Hands the address to the user's default handler for its scheme, or to the named application.
  virtual support::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) = 0;

  // Shows the prompt, modal to the window, with the buttons "Deny" (the default) and "Allow". `answer` is
  // called once, on the main thread, with the user's choice (true for Allow), or with nothing when the
  // prompt went without one (dismissed, or closed with its window). An error means nothing was shown and
  // `answer` is never called.
  virtual support::Result<void> ask_media_permission(WindowId id, const MediaPrompt& prompt,
                                                     std::function<void(std::optional<bool>)> answer) = 0;
};

}  // namespace platform
