// The in-memory backend: a real main-thread loop, every effect recorded, and a driver through which tests
// act as the user and the system. Everything the driver does happens on the main thread (the thread that
// built the application), as the real window system delivers its events there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace platform::headless {

// The logical height of the title bar of a decorated window: its outer frame is that much taller than its
// content.
inline constexpr double kTitleBarHeight = 28;

struct WindowRecord {
  WindowId id = 0;
  std::string label;
  WindowSettings settings;  // as the window was built

  std::string title;
  PhysicalPosition position;  // outer
  PhysicalSize size;          // inner
  std::optional<PhysicalSize> min_size;
  std::optional<PhysicalSize> max_size;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  std::optional<Theme> theme;
  std::vector<std::optional<UserAttention>> attention_requests;
  int drags = 0;
  bool destroyed = false;

  // The webview.
  std::string data_store_name;  // the default persistent store it was given
  std::vector<UserScript> user_scripts;
  std::vector<std::string> schemes;
  std::vector<std::string> script_message_handlers;
  std::vector<support::Url> loads;                // pages loaded (the navigation hook allowed them), in order
  std::vector<support::Url> refused_navigations;  // the navigation hook said no
  std::optional<support::Url> url;                // the page shown now
  std::vector<std::string> evaluated_scripts;
  int reloads = 0;
  int prints = 0;
};

struct TrayRecord {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<Image> icon;
  bool icon_as_template = false;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  bool show_menu_on_left_click = true;
  bool visible = true;
  int menu_opened = 0;  // times the menu opened on a click
};

struct NotificationRecord {
  Notification notification;
  bool delivered = false;  // the system has reported it delivered
  bool listed = false;     // it is in the system's list of delivered notifications
  bool removed_by_app = false;
  std::optional<NotificationOutcome> outcome;  // what the user did, as reported
};

struct OpenerCall {
  std::string url;
  std::optional<std::string> with;
};

// One request as the backend received it, in order: its name (a request's kName, or "create_window",
// "create_tray", "set_app_menu", "deliver_notification", "open_url", "monitors", "snapshot", ...), what it
// was for (a window label, a status-item id, or empty) and whether it succeeded.
struct RequestRecord {
  std::string name;
  std::string target;
  bool ok = true;
  bool on_main_thread = true;  // a backend is only ever called there; recorded so tests can see it
};

struct FailOptions {
  std::optional<std::string> target;  // only requests for this label or id
  int times = -1;                     // how many requests fail; -1 for all of them
};

using SchemeTicket = std::uint64_t;
using MediaTicket = std::uint64_t;

// A prompt for capture devices, as the backend was asked to show it.
struct MediaPromptRecord {
  std::string label;  // the window it is modal to
  MediaPrompt prompt;
  bool answered = false;
  std::optional<bool> choice;  // the user's, once answered; nothing when it went without one
};

struct Options {
  std::vector<Monitor> monitors;  // empty: one 1920 x 1080 monitor at scale 1
  std::optional<std::size_t> primary = 0;
  bool auto_finish_loads = true;  // a page load started is finished on the next loop turn
  // A notification handed over is reported delivered on the next loop turn; off, it is never reported
  // delivered unless the driver does so.
  bool auto_deliver_notifications = true;
};

namespace detail {
struct Shared;
}

struct Headless;
Headless create(Options options);

class Driver {
 public:
  // The loop.
  // Starts the loop when it has not started (the application menu, configured windows, the setup hook),
  // then runs the main-thread queue until it is empty. False when it was still busy at the timeout.
  bool run_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs the loop until `done` holds (checked after each turn) or the timeout passes; gives `done()`.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool loop_started() const;
  // Whether main-thread tasks are queued and not yet run.
  bool has_pending_tasks() const;
  // How often the loop has been woken for queued main-thread tasks since the start.
  std::uint64_t loop_wakes() const;
  bool loop_ended() const;
  std::optional<int> exit_status() const;  // once the loop has ended
  int relaunches() const;
  // The program each restart started, in order.
  const std::vector<std::filesystem::path>& relaunched_programs() const;

  // What happened.
  const std::vector<RequestRecord>& requests() const;
  // A live window by label, else the last destroyed one of that label; nullptr when there was none.
  const WindowRecord* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;  // live windows, in creation order
  const std::optional<Menu>& app_menu() const;
  const TrayRecord* tray(std::string_view id) const;
  const std::optional<std::string>& badge_label() const;
  const std::optional<std::string>& notification_identity() const;
  const std::vector<NotificationRecord>& notifications() const;
  const std::vector<OpenerCall>& opener_calls() const;

  // The system.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
  // Makes requests of this name fail with `error`: only those for `target` (a label or id) when given, and
  // only the next `times` of them unless -1.
  void fail(std::string name, std::string error, std::optional<std::string> target = std::nullopt,
            int times = -1);
  void fail(std::string name, std::string error, FailOptions options);
  void clear_failures();
  void set_auto_finish_loads(bool on);
  void set_system_theme(Theme theme);
  // Plays a window system that does not tell clients where their windows are (Wayland): snapshots then say
  // the position is not known and give 0, 0.
  void set_positions_known(bool known);
  support::Result<void> change_scale_factor(std::string_view label, double scale);
  void set_auto_deliver_notifications(bool on);
  // The system reports the notification delivered (and lists it).
  support::Result<void> deliver_notification(std::string_view notification_id);
  // The user acts on the notification (click, action button, reply, close button); the system reports it.
  support::Result<void> give_notification_outcome(std::string_view notification_id,
                                                  NotificationOutcome outcome);
  // The user removes the notification from the system's list without acting on it; nothing is reported.
  support::Result<void> remove_notification_from_list(std::string_view notification_id);

  // The system hands the application URLs to open (a link the user opened elsewhere).
  support::Result<void> open_urls(std::vector<std::string> urls);

  // The user.
  support::Result<void> press_close_button(std::string_view label);
  support::Result<void> focus_window(std::string_view label);
  support::Result<void> move_window(std::string_view label, PhysicalPosition position);
  support::Result<void> resize_window(std::string_view label, PhysicalSize size);
  support::Result<void> drag_files(std::string_view label, const WindowEvent& drag_event);
  // A custom item of the application menu or of a status item's menu; a check item flips first.
  support::Result<void> choose_menu_item(std::string_view id);
  // An item of the application menu that the window shell carries out itself.
  support::Result<void> choose_predefined_item(PredefinedAction action);
  support::Result<void> click_tray(std::string_view id, MouseButton button, MouseButtonState state);
  support::Result<void> tray_event(std::string_view id, const TrayIconEvent& event);

  // The page.
  // A navigation the page starts (a link, a form, script); the navigation hook decides. True when it loads.
  support::Result<bool> page_navigates(std::string_view label, const support::Url& url);
  support::Result<void> page_requests_new_window(std::string_view label, const support::Url& url,
                                                 NewWindowFeatures features = {});
  // Page-load reports without the navigation hook, for exact control over their order.
  support::Result<void> start_page_load(std::string_view label, const support::Url& url);
  support::Result<void> finish_page_load(std::string_view label, const support::Url& url);
  support::Result<void> post_script_message(std::string_view label, std::string_view handler,
                                            std::string body, std::string frame_url);
  support::Result<SchemeTicket> send_scheme_request(std::string_view label, std::string_view scheme,
                                                    SchemeRequest request);
  // The answer once it arrived on the main thread.
  std::optional<SchemeResponse> scheme_response(SchemeTicket ticket) const;
  // Whether an answer came for a webview that was gone by then (it was dropped).
  bool scheme_response_dropped(SchemeTicket ticket) const;
  // The page shown in the window asks for capture devices (getUserMedia, getDisplayMedia).
  support::Result<MediaTicket> page_requests_media(std::string_view label, std::set<MediaKind> kinds);
  // The answers the request got, in order: one, true when it was allowed, once it has been answered.
  std::vector<bool> media_answers(MediaTicket ticket) const;
  // Every prompt shown, in order.
  const std::vector<MediaPromptRecord>& media_prompts() const;
  // The user chooses Allow (true) or Deny in the prompt that is open.
  support::Result<void> answer_media_prompt(bool allow);

 private:
  friend Headless create(Options options);
  explicit Driver(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

struct Headless {
  std::unique_ptr<Backend> backend;
  Driver driver;
};

// A backend for AppBuilder::build and the driver that watches and acts on it.
Headless create(Options options = {});

}  // namespace platform::headless
