/*
 * Simulates a desktop window system in memory: windows, trays, menus, notifications, scheme
 * requests and media prompts all live as plain records in one Shared object. HeadlessBackend
 * answers the application's calls through the Backend interface, logging each one in
 * Shared::requests and failing it when an injected failure matches. Driver reads those records and
 * plays the user and the system, calling the host's callbacks directly. Moves, resizes, focus
 * changes and page loads are posted to the host's main-thread queue and arrive on a later turn,
 * which run() or Driver::run_until_idle drains. create builds both halves around the same Shared,
 * and attach must give the backend its host before anything posts or runs.
 */
#include "platform/headless/headless.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/local_origin.hpp"

namespace platform::headless {

namespace detail {

// An injected failure matches requests with this name, and with this target when one is set. times
// counts the failures left: 2 fails two calls and then is erased, while 0 or -1 never runs out,
// because enter only decrements positive counts.
struct Failure {
  std::string name;
  std::string error;
  std::optional<std::string> target;
  int times = -1;
};

// A window that exists now, with its observable record and its webview callbacks. restore is taken
// by the first of maximize or full screen and is cleared when the window goes back to it.
struct LiveWindow {
  WindowRecord record;
  // Shared so that a callback keeps it alive while it runs: a handler may end its own window.
  std::shared_ptr<const NativeWebviewSpec> webview;
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> restore;  // before maximize or full screen
};

// One request sent by Driver::send_scheme_request: the window it targeted, the first reply it got,
// and whether a reply came after that window was gone.
struct PendingScheme {
  WindowId window = 0;
  std::optional<SchemeResponse> response;
  bool dropped = false;
};

struct Shared {
  // Only the wake-up state is touched off the main thread.
  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  // Set by wake and cleared by whichever waiter consumes it (run or Driver::run_until), so a
  // wake-up that comes before the wait is not lost.
  bool wake_pending = false;
  std::uint64_t wakes = 0;  // every wake-up of the loop, for tests that count them

  BackendHost* host = nullptr;
  // The thread that on_main compares against; create sets it and attach sets it again.
  std::thread::id main_id;
  // started goes true once, when loop_started has been reported; ended is set by the first quit
  // and stops run; shut_down makes every driver action fail.
  bool started = false;
  bool ended = false;
  bool shut_down = false;
  int status = 0;
  std::vector<std::filesystem::path> relaunched;  // the programs the restarts started
  // When true, each navigation posts a finished load right after the started one; when false, a
  // test finishes loads itself with Driver::finish_page_load.
  bool auto_finish_loads = true;
  // When false, snapshots report their positions as unknown and zeroed.
  bool positions_known = true;

  std::map<WindowId, LiveWindow> windows;
  std::vector<WindowId> order;                                 // live windows in creation order
  // Driver::window looks here when no live window has the label, so a window's last state stays
  // readable after it ends; a later window with the same label replaces the entry.
  std::map<std::string, WindowRecord, std::less<>> destroyed;  // the last destroyed window of each label
  std::vector<Monitor> monitors;
  // An index into monitors; an index past the end counts as no primary.
  std::optional<std::size_t> primary;
  std::optional<Menu> app_menu;
  std::map<std::string, TrayRecord, std::less<>> trays;
  std::optional<std::string> badge_label;
  std::optional<std::string> notification_identity;
  std::vector<NotificationRecord> notifications;
  std::vector<NotificationReports> notification_reports;  // parallel to notifications
  bool auto_deliver_notifications = true;
  std::vector<OpenerCall> opener_calls;
  std::vector<RequestRecord> requests;
  std::vector<Failure> failures;
  // Keyed by ticket; tickets start at 1 and only count up, so none is reused.
  std::map<SchemeTicket, PendingScheme> schemes;
  SchemeTicket next_ticket = 1;
  // Every answer the host gives for a media ticket, in arrival order; a ticket can collect more
  // than one.
  std::map<MediaTicket, std::vector<bool>> media_answers;
  MediaTicket next_media_ticket = 1;
  std::vector<MediaPromptRecord> media_prompts;
  // Parallel to media_prompts; taken when used.
  std::vector<std::function<void(std::optional<bool>)>> media_prompt_answers;

  // The prompt that is open: the last one shown, unless it was answered.
  std::optional<std::size_t> open_media_prompt() const {
    // Only the last prompt can be open, because ask_media_permission refuses a new prompt while
    // one is open.
    if (media_prompts.empty() || media_prompts.back().answered) return std::nullopt;
    return media_prompts.size() - 1;
  }
  // The callback is moved out and the slot cleared before it runs, so it runs at most once and can
  // safely open a new prompt. i must be a valid index.
  void answer_media_prompt(std::size_t i, std::optional<bool> choice) {
    media_prompts[i].answered = true;
    media_prompts[i].choice = choice;
    auto answer = std::move(media_prompt_answers[i]);
    media_prompt_answers[i] = nullptr;
    if (answer) answer(choice);
  }

  bool on_main() const { return std::this_thread::get_id() == main_id; }

  // Linear search; with duplicate ids, the first notification handed over wins.
  std::optional<std::size_t> notification_index(std::string_view id) const {
    for (std::size_t i = 0; i < notifications.size(); ++i) {
      if (notifications[i].notification.id == id) return i;
    }
    return std::nullopt;
  }
  NotificationRecord* find_notification(std::string_view id) {
    auto i = notification_index(id);
    return i ? &notifications[*i] : nullptr;
  }

  // Records the request and gives the injected failure, if one matches.
  support::Result<void> enter(std::string_view name, std::string_view target) {
    // Failures are tried in the order they were injected, and the first match wins. The request is
    // logged with false for a failed call and true otherwise, together with whether it came on the
    // main thread.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->name != name) continue;
      if (it->target && *it->target != target) continue;
      // Copied out first, because the erase below destroys the failure it belongs to.
      std::string error = it->error;
      if (it->times > 0 && --it->times == 0) failures.erase(it);
      requests.push_back({std::string(name), std::string(target), false, on_main()});
      return support::Error(std::move(error));
    }
    requests.push_back({std::string(name), std::string(target), true, on_main()});
    return {};
  }

  LiveWindow* find(WindowId id) {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : &it->second;
  }
  // Searches only live windows, in creation order; a destroyed window is never found here.
  LiveWindow* find(std::string_view label) {
    for (auto id : order) {
      auto& w = windows.at(id);
      if (w.record.label == label) return &w;
    }
    return nullptr;
  }

  const Monitor* primary_monitor() const {
    if (!primary || *primary >= monitors.size()) return nullptr;
    return &monitors[*primary];
  }
  // Primary monitor, else the first one, else an empty monitor at scale 1, so geometry code always
  // has a monitor to work with.
  Monitor fallback_monitor() const {
    if (const Monitor* m = primary_monitor()) return *m;
    if (!monitors.empty()) return monitors.front();
    return Monitor{"none", {0, 0}, {0, 0}, {{0, 0}, {0, 0}}, 1.0};
  }

  // Title bar height in physical pixels: kTitleBarHeight times the scale, rounded. It is 0 for
  // undecorated or full-screen windows, so their outer size equals their inner size.
  std::uint32_t title_bar(const WindowRecord& r) const {
    return (r.decorated && !r.fullscreen)
               ? static_cast<std::uint32_t>(std::lround(kTitleBarHeight * r.scale_factor))
               : 0;
  }

  void post(Task task) { host->main_thread().post(std::move(task)); }

  // Whether the window still exists is checked when the task runs, not when it is posted, so
  // events for a window destroyed in between are dropped.
  void post_event(WindowId id, WindowEvent event) {
    post([this, id, event = std::move(event)] {
      if (windows.count(id)) host->window_event(id, event);
    });
  }

  // Applies a new outer position and inner size, reporting what changed on a later turn, as a window
  // system does.
  void place(LiveWindow& w, PhysicalPosition position, PhysicalSize size) {
    auto& r = w.record;
    if (r.min_size) {
      size.width = std::max(size.width, r.min_size->width);
      size.height = std::max(size.height, r.min_size->height);
    }
    if (r.max_size) {
      size.width = std::min(size.width, r.max_size->width);
      size.height = std::min(size.height, r.max_size->height);
    }
    if (!(r.position == position)) {
      r.position = position;
      post_event(r.id, window_event::Moved{position});
    }
    if (!(r.size == size)) {
      r.size = size;
      post_event(r.id, window_event::Resized{size});
    }
  }

  // Logical values are converted with the given scale; physical ones pass through unchanged.
  PhysicalSize physical(const Size& s, double scale) const {
    if (auto* l = std::get_if<LogicalSize>(&s)) return to_physical(*l, scale);
    return std::get<PhysicalSize>(s);
  }
  PhysicalPosition physical(const Position& p, double scale) const {
    if (auto* l = std::get_if<LogicalPosition>(&p)) return to_physical(*l, scale);
    return std::get<PhysicalPosition>(p);
  }

  // Centres the outer frame in the work area, using 64-bit arithmetic so a window larger than the
  // area gives a negative offset instead of wrapping. Example: a 1920x1080 area at 0,0 and an
  // 800x600 window with a 30-pixel title bar give x = (1920-800)/2 = 560 and y = (1080-630)/2 =
  // 225.
  PhysicalPosition centred(const WindowRecord& r) const {
    Monitor m = fallback_monitor();
    auto outer_h = static_cast<std::int64_t>(r.size.height) + title_bar(r);
    return {static_cast<std::int32_t>(m.work_area.position.x +
                                      (static_cast<std::int64_t>(m.work_area.size.width) - r.size.width) / 2),
            static_cast<std::int32_t>(m.work_area.position.y +
                                      (static_cast<std::int64_t>(m.work_area.size.height) - outer_h) / 2)};
  }

  // Keeps at most one live window focused: every other focused window is unfocused first, so the
  // posted losses come before the gain. Nothing is posted if the target already has focus.
  void set_focus(WindowId id) {
    for (auto other : order) {
      auto& o = windows.at(other).record;
      if (other != id && o.focused) {
        o.focused = false;
        post_event(other, window_event::Focused{false});
      }
    }
    auto& r = windows.at(id).record;
    if (!r.focused) {
      r.focused = true;
      post_event(id, window_event::Focused{true});
    }
  }

  void drop_focus(WindowRecord& r) {
    if (!r.focused) return;
    r.focused = false;
    post_event(r.id, window_event::Focused{false});
  }

  // Geometry is remembered only when nothing is remembered already, so maximizing from full screen
  // keeps the pre-full-screen geometry. The std::min stops the unsigned subtraction from wrapping
  // when the title bar is taller than the work area. Example: a 1920x1040 area with a 30-pixel bar
  // gives an inner size of 1920x1010 at the area's origin.
  void maximize(LiveWindow& w) {
    auto& r = w.record;
    if (r.maximized) return;
    if (!w.restore) w.restore = {r.position, r.size};
    Monitor m = fallback_monitor();
    PhysicalSize inner{m.work_area.size.width,
                       m.work_area.size.height - std::min(m.work_area.size.height, title_bar(r))};
    r.maximized = true;
    place(w, m.work_area.position, inner);
  }

  // While full screen, only the flag is cleared; the remembered geometry waits for
  // set_fullscreen(false) to restore it.
  void unmaximize(LiveWindow& w) {
    auto& r = w.record;
    if (!r.maximized) return;
    r.maximized = false;
    if (w.restore && !r.fullscreen) {
      auto [pos, size] = *w.restore;
      w.restore.reset();
      place(w, pos, size);
    }
  }

  // Full screen covers the whole monitor, not the work area, and title_bar is then 0. When leaving
  // full screen on a maximized window, the flag is cleared first because maximize returns early on
  // a window already marked maximized. The remembered geometry is kept for a later unmaximize.
  void set_fullscreen(LiveWindow& w, bool on) {
    auto& r = w.record;
    if (r.fullscreen == on) return;
    if (on) {
      if (!w.restore) w.restore = {r.position, r.size};
      r.fullscreen = true;
      Monitor m = fallback_monitor();
      place(w, m.position, m.size);
    } else {
      r.fullscreen = false;
      if (r.maximized) {
        r.maximized = false;
        maximize(w);
      } else if (w.restore) {
        auto [pos, size] = *w.restore;
        w.restore.reset();
        place(w, pos, size);
      }
    }
  }

  // The local pointer keeps the callbacks alive even if the handler destroys the window and erases
  // its LiveWindow. Does nothing once the window is gone.
  void page_load(WindowId id, PageLoadEvent::Kind kind, const support::Url& url) {
    auto* w = find(id);
    if (!w) return;
    auto webview = w->webview;
    webview->on_page_load(PageLoadEvent{kind, url});
  }

  // A navigation of the webview: the hook decides, then the load runs its course.
  bool navigate(WindowId id, const support::Url& url) {
    // Returns whether the navigation went ahead.
    auto* w = find(id);
    if (!w) return false;
    auto webview = w->webview;
    // Pages here have no frames of their own: every navigation is the page's.
    auto verdict = webview->on_navigation(url);
    // The substitute action runs first; the refusal is recorded only if the window survived it.
    if (!verdict.allow) {
      if (verdict.instead) verdict.instead();
      if ((w = find(id))) w->record.refused_navigations.push_back(url);
      return false;
    }
    w = find(id);  // the hook may have destroyed the window
    if (!w) return false;
    // loads keeps every allowed navigation in order, while url keeps only the latest.
    w->record.loads.push_back(url);
    w->record.url = url;
    // The load replaces the page at once here: its document is new before the load is reported.
    webview->on_new_document();
    // Two separate tasks, so started and finished arrive on later turns in that order; page_load
    // drops them if the window is gone by then.
    post([this, id, url] { page_load(id, PageLoadEvent::Kind::kStarted, url); });
    if (auto_finish_loads) post([this, id, url] { page_load(id, PageLoadEvent::Kind::kFinished, url); });
    return true;
  }

  // The record moves to destroyed under its label, replacing any earlier one, and an open media
  // prompt for that label is answered with no choice. The host hears last, so its handler already
  // sees the window gone from windows and order.
  void destroy(WindowId id) {
    auto it = windows.find(id);
    if (it == windows.end()) return;
    WindowRecord record = std::move(it->second.record);
    record.destroyed = true;
    record.focused = false;
    windows.erase(it);
    std::erase(order, id);
    std::string label = record.label;
    destroyed[label] = std::move(record);
    if (auto open = open_media_prompt(); open && media_prompts[*open].label == label) {
      answer_media_prompt(*open, std::nullopt);
    }
    host->window_destroyed(id);
  }
};

// Shared by the posted auto-delivery task and Driver::deliver_notification. It fails after
// shutdown, for an unknown id, or on a second delivery, so the delivered callback runs at most
// once. A delivered notification is also listed.
support::Result<void> report_delivered(Shared& s, std::string_view id) {
  if (s.shut_down) return support::Error("the backend has shut down");
  auto i = s.notification_index(id);
  if (!i) return support::Error("no notification `" + std::string(id) + "` was handed to the system");
  auto& n = s.notifications[*i];
  if (n.delivered) return support::Error("the notification was reported delivered already");
  n.delivered = true;
  n.listed = true;
  // Moved out first: the report may hand over further notifications.
  auto report = std::move(s.notification_reports[*i].delivered);
  if (report) report();
  return {};
}

// Implements Backend on top of Shared; Driver holds the same Shared, so each sees the other's
// changes at once.
class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  // Must come before run or anything that posts, since those all dereference host.
  void attach(BackendHost& host) override {
    s_->host = &host;
    s_->main_id = std::this_thread::get_id();
  }

  // Drains the queue, then sleeps until a wake-up. ended is checked again after each drain, so a
  // quit from inside a task ends the loop without waiting. Returns the status given to the first
  // quit.
  int run() override {
    assert(s_->on_main());
    start();
    while (!s_->ended) {
      s_->host->main_thread().drain();
      if (s_->ended) break;
      std::unique_lock lock(s_->wake_mutex);
      s_->wake_cv.wait(lock, [&] { return s_->wake_pending; });
      s_->wake_pending = false;
    }
    return s_->status;
  }

  void start() {
    if (s_->started) return;
    s_->started = true;
    s_->host->loop_started();
  }

  // Callable from any thread; the counter is bumped under the lock, and waiters are notified after
  // it is released.
  void wake() override {
    {
      std::lock_guard lock(s_->wake_mutex);
      s_->wake_pending = true;
      ++s_->wakes;
    }
    s_->wake_cv.notify_all();
  }

  // The first quit wins and later statuses are ignored; the wake-up lets a waiting run notice
  // ended.
  void quit(int status) override {
    if (s_->ended) return;
    s_->ended = true;
    s_->status = status;
    wake();
  }

  // The relaunch is recorded even when an injected failure matches; the failure only marks the
  // logged request.
  void relaunch(const std::filesystem::path& program) override {
    (void)s_->enter("relaunch", program.string());
    s_->relaunched.push_back(program);
  }

  // Live records move to destroyed without window_destroyed calls. Notification reports become
  // empty, and every answer callback is cleared after the open prompt gets its empty answer.
  void shutdown() override {
    s_->shut_down = true;
    // Windows and trays disappear without events; their callbacks, which hold application handles, go.
    for (auto id : s_->order) {
      auto& w = s_->windows.at(id);
      w.record.destroyed = true;
      s_->destroyed[w.record.label] = std::move(w.record);
    }
    s_->windows.clear();
    s_->order.clear();
    s_->notification_reports.assign(s_->notification_reports.size(), NotificationReports{});
    // An open prompt goes with its window, without a choice.
    if (auto open = s_->open_media_prompt()) s_->answer_media_prompt(*open, std::nullopt);
    s_->media_prompt_answers.assign(s_->media_prompt_answers.size(), nullptr);
  }

  // With an unknown window, the request is logged with an empty target before the call fails. Only
  // one prompt may be open at a time, and its answer is stored at the same index as its record.
  support::Result<void> ask_media_permission(WindowId id, const MediaPrompt& prompt,
                                             std::function<void(std::optional<bool>)> answer) override {
    auto* w = s_->find(id);
    std::string label = w ? w->record.label : std::string();
    if (auto r = s_->enter("ask_media_permission", label); !r) return r;
    if (!w) return support::Error("window not found");
    if (s_->open_media_prompt()) return support::Error("a prompt is open already");
    s_->media_prompts.push_back({label, prompt, false, std::nullopt});
    s_->media_prompt_answers.push_back(std::move(answer));
    return {};
  }

  // Builds the record at the scale of the fallback monitor. If the first address is invalid,
  // nothing but the request log changes. The initial size is raised to the minimum here.
  support::Result<void> create_window(WindowId id, const WindowSettings& settings,
                                      NativeWebviewSpec webview) override {
    if (auto r = s_->enter("create_window", settings.label); !r) return r;
    auto url = first_page(settings.url);
    if (!url) return support::Error(url.error());
    LiveWindow w;
    auto& r = w.record;
    r.id = id;
    r.label = settings.label;
    r.settings = settings;
    r.data_store_name = webview.data_store_name;
    r.title = settings.title;
    r.scale_factor = s_->fallback_monitor().scale_factor;
    r.size = to_physical(LogicalSize{settings.width, settings.height}, r.scale_factor);
    // A minimum or maximum needs both width and height; one alone is ignored.
    if (settings.min_width && settings.min_height) {
      r.min_size = to_physical(LogicalSize{*settings.min_width, *settings.min_height}, r.scale_factor);
    }
    if (settings.max_width && settings.max_height) {
      r.max_size = to_physical(LogicalSize{*settings.max_width, *settings.max_height}, r.scale_factor);
    }
    if (r.min_size) {
      r.size.width = std::max(r.size.width, r.min_size->width);
      r.size.height = std::max(r.size.height, r.min_size->height);
    }
    r.decorated = settings.decorations;
    r.resizable = settings.resizable;
    r.always_on_top = settings.always_on_top;
    r.theme = settings.theme;
    r.visible = settings.visible;
    // Explicit x and y win, then centring, and otherwise the work-area origin of the fallback
    // monitor.
    if (settings.x && settings.y) {
      r.position = to_physical(LogicalPosition{*settings.x, *settings.y}, r.scale_factor);
    } else if (settings.center) {
      r.position = s_->centred(r);
    } else {
      r.position = s_->fallback_monitor().work_area.position;
    }
    for (const auto& s : webview.schemes) r.schemes.push_back(s.scheme);
    for (const auto& m : webview.script_message_handlers) r.script_message_handlers.push_back(m.name);
    r.user_scripts = webview.user_scripts;
    // The names are copied out above before the spec is moved into the shared pointer.
    w.webview = std::make_shared<const NativeWebviewSpec>(std::move(webview));
    s_->windows.emplace(id, std::move(w));
    s_->order.push_back(id);

    // Maximize, full screen and focus run only after insertion, because they look the window up
    // and post events for it. The first navigation comes last, and its verdict is ignored: a
    // refused first load leaves url unset.
    auto& live = s_->windows.at(id);
    if (settings.maximized) s_->maximize(live);
    if (settings.fullscreen) s_->set_fullscreen(live, true);
    if (live.record.visible && settings.focus && settings.focusable) s_->set_focus(id);

    s_->navigate(id, *url);
    return {};
  }

  // Logged under the request's name and the window's label, empty when the window is unknown.
  // std::visit then applies the request to the record.
  support::Result<void> window_request(WindowId id, const WindowRequest& request) override {
    auto* w = s_->find(id);
    if (auto r = s_->enter(request_name(request), w ? w->record.label : std::string()); !r) return r;
    if (!w) return support::Error("no such window");
    auto& r = w->record;
    std::visit(
        [&](const auto& q) {
          using Q = std::decay_t<decltype(q)>;
          if constexpr (std::is_same_v<Q, request::Show>) {
            // Showing a window does not give it focus.
            r.visible = true;
          } else if constexpr (std::is_same_v<Q, request::Hide>) {
            r.visible = false;
            s_->drop_focus(r);
          } else if constexpr (std::is_same_v<Q, request::Minimize>) {
            r.minimized = true;
            s_->drop_focus(r);
          } else if constexpr (std::is_same_v<Q, request::Unminimize>) {
            r.minimized = false;
          } else if constexpr (std::is_same_v<Q, request::Maximize>) {
            s_->maximize(*w);
          } else if constexpr (std::is_same_v<Q, request::Unmaximize>) {
            s_->unmaximize(*w);
          } else if constexpr (std::is_same_v<Q, request::SetFocus>) {
            // A hidden or minimised window cannot take the focus, as on a real desktop.
            if (r.visible && !r.minimized) s_->set_focus(id);
          } else if constexpr (std::is_same_v<Q, request::Destroy>) {
            s_->destroy(id);
          } else if constexpr (std::is_same_v<Q, request::SetTitle>) {
            r.title = q.title;
          } else if constexpr (std::is_same_v<Q, request::SetSize>) {
            // Size and position changes go through place, so the min and max clamps apply and
            // Moved or Resized events are posted.
            s_->place(*w, r.position, s_->physical(q.size, r.scale_factor));
          } else if constexpr (std::is_same_v<Q, request::SetMinSize>) {
            // A new minimum or maximum is applied to the current size straight away.
            r.min_size = q.size ? std::optional(s_->physical(*q.size, r.scale_factor)) : std::nullopt;
            s_->place(*w, r.position, r.size);
          } else if constexpr (std::is_same_v<Q, request::SetMaxSize>) {
            r.max_size = q.size ? std::optional(s_->physical(*q.size, r.scale_factor)) : std::nullopt;
            s_->place(*w, r.position, r.size);
          } else if constexpr (std::is_same_v<Q, request::SetPosition>) {
            s_->place(*w, s_->physical(q.position, r.scale_factor), r.size);
          } else if constexpr (std::is_same_v<Q, request::Center>) {
            s_->place(*w, s_->centred(r), r.size);
          } else if constexpr (std::is_same_v<Q, request::SetResizable>) {
            r.resizable = q.resizable;
          } else if constexpr (std::is_same_v<Q, request::SetDecorations>) {
            r.decorated = q.decorations;
          } else if constexpr (std::is_same_v<Q, request::SetFullscreen>) {
            s_->set_fullscreen(*w, q.fullscreen);
          } else if constexpr (std::is_same_v<Q, request::SetAlwaysOnTop>) {
            r.always_on_top = q.always_on_top;
          } else if constexpr (std::is_same_v<Q, request::RequestUserAttention>) {
            r.attention_requests.push_back(q.attention);
          } else if constexpr (std::is_same_v<Q, request::SetBadgeLabel>) {
            s_->badge_label = q.label;
          } else if constexpr (std::is_same_v<Q, request::StartDragging>) {
            ++r.drags;
          }
        },
        request);
    return {};
  }

  // Outer size adds the title bar to the inner height, and the inner position sits below the bar.
  // Example: outer position 100,50 with a 30-pixel bar gives inner position 100,80.
  support::Result<WindowSnapshot> window_snapshot(WindowId id) override {
    auto* w = s_->find(id);
    if (auto r = s_->enter("snapshot", w ? w->record.label : std::string()); !r)
      return support::Error(r.error());
    if (!w) return support::Error("no such window");
    const auto& r = w->record;
    WindowSnapshot s;
    s.title = r.title;
    s.inner_size = r.size;
    s.outer_size = {r.size.width, r.size.height + s_->title_bar(r)};
    s.outer_position = r.position;
    s.inner_position = {r.position.x, r.position.y + static_cast<std::int32_t>(s_->title_bar(r))};
    if (!s_->positions_known) {
      s.position_known = false;
      s.outer_position = {};
      s.inner_position = {};
    }
    s.scale_factor = r.scale_factor;
    s.visible = r.visible;
    s.focused = r.focused;
    s.minimized = r.minimized;
    s.maximized = r.maximized;
    s.fullscreen = r.fullscreen;
    s.decorated = r.decorated;
    s.resizable = r.resizable;
    s.always_on_top = r.always_on_top;
    s.theme = r.theme;
    return s;
  }

  // A reload posts the load events again for the current url without adding to loads. Without a
  // url, only the counter moves.
  support::Result<void> webview_request(WindowId id, const WebviewRequest& request) override {
    auto* w = s_->find(id);
    if (auto r = s_->enter(request_name(request), w ? w->record.label : std::string()); !r) return r;
    if (!w) return support::Error("no such webview");
    if (auto* nav = std::get_if<request::Navigate>(&request)) {
      s_->navigate(id, nav->url);
    } else if (auto* eval = std::get_if<request::EvalScript>(&request)) {
      w->record.evaluated_scripts.push_back(eval->script);
    } else if (std::holds_alternative<request::Reload>(request)) {
      ++w->record.reloads;
      if (w->record.url) {
        auto url = *w->record.url;
        s_->post([this, id, url] { s_->page_load(id, PageLoadEvent::Kind::kStarted, url); });
        if (s_->auto_finish_loads) {
          s_->post([this, id, url] { s_->page_load(id, PageLoadEvent::Kind::kFinished, url); });
        }
      }
    } else if (std::holds_alternative<request::Print>(request)) {
      ++w->record.prints;
    }
    return {};
  }

  // Not logged, and injected failures never apply here.
  support::Result<support::Url> webview_url(WindowId id) override {
    auto* w = s_->find(id);
    if (!w) return support::Error("no such webview");
    if (!w->record.url) return support::Error("no page has been loaded");
    return *w->record.url;
  }

  support::Result<std::vector<Monitor>> available_monitors() override {
    if (auto r = s_->enter("monitors", ""); !r) return support::Error(r.error());
    return s_->monitors;
  }

  support::Result<std::optional<Monitor>> primary_monitor() override {
    if (auto r = s_->enter("primary_monitor", ""); !r) return support::Error(r.error());
    const Monitor* m = s_->primary_monitor();
    return m ? std::optional<Monitor>(*m) : std::nullopt;
  }

  support::Result<void> set_app_menu(const Menu& menu) override {
    if (auto r = s_->enter("set_app_menu", ""); !r) return r;
    s_->app_menu = menu;
    return {};
  }

  // An existing tray with the same id is replaced as a whole record.
  support::Result<void> create_tray(const TrayIconSpec& spec) override {
    if (auto r = s_->enter("create_tray", spec.id); !r) return r;
    TrayRecord t;
    t.id = spec.id;
    t.tooltip = spec.tooltip;
    t.icon = spec.icon;
    t.icon_as_template = spec.icon_as_template;
    t.title = spec.title;
    t.menu = spec.menu;
    t.show_menu_on_left_click = spec.show_menu_on_left_click;
    s_->trays[spec.id] = std::move(t);
    return {};
  }

  // The request is taken by value so a new menu can be moved out of it.
  support::Result<void> tray_request(const std::string& id, TrayRequest request) override {
    if (auto r = s_->enter(request_name(request), id); !r) return r;
    auto it = s_->trays.find(id);
    if (it == s_->trays.end()) return support::Error("no such status item");
    auto& t = it->second;
    std::visit(
        [&](auto& q) {
          using Q = std::decay_t<decltype(q)>;
          if constexpr (std::is_same_v<Q, request::TraySetMenu>) {
            t.menu = std::move(q.menu);
          } else if constexpr (std::is_same_v<Q, request::TraySetTooltip>) {
            t.tooltip = q.tooltip;
          } else if constexpr (std::is_same_v<Q, request::TraySetIcon>) {
            t.icon = q.icon;
          } else if constexpr (std::is_same_v<Q, request::TraySetTitle>) {
            t.title = q.title;
          } else if constexpr (std::is_same_v<Q, request::TraySetShowMenuOnLeftClick>) {
            t.show_menu_on_left_click = q.show;
          } else if constexpr (std::is_same_v<Q, request::TraySetVisible>) {
            t.visible = q.visible;
          }
        },
        request);
    return {};
  }

  support::Result<void> set_notification_identity(const std::string& identity) override {
    if (auto r = s_->enter("set_notification_identity", identity); !r) return r;
    s_->notification_identity = identity;
    return {};
  }

  // The notification starts out neither delivered nor listed. With auto delivery on, delivery runs
  // on a later turn, and the task holds the Shared pointer so the state outlives the backend.
  support::Result<void> deliver_notification(const Notification& notification,
                                             NotificationReports reports) override {
    if (auto r = s_->enter("deliver_notification", notification.id); !r) return r;
    s_->notifications.push_back({notification, false, false, false, std::nullopt});
    s_->notification_reports.push_back(std::move(reports));
    if (s_->auto_deliver_notifications) {
      s_->post([s = s_, id = notification.id] { (void)report_delivered(*s, id); });
    }
    return {};
  }

  bool notification_listed(const std::string& id) override {
    // Not recorded as a request: waiting notifications ask this every half second.
    const auto* n = s_->find_notification(id);
    return n != nullptr && n->listed;
  }

  // Logged even when a failure is injected; an unknown id is ignored.
  void remove_notification(const std::string& id) override {
    (void)s_->enter("remove_notification", id);
    if (auto* n = s_->find_notification(id)) {
      // Marks removal by the application, unlike Driver::remove_notification_from_list, which only
      // unlists.
      n->listed = false;
      n->removed_by_app = true;
    }
  }

  support::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    if (auto r = s_->enter("open_url", url); !r) return r;
    s_->opener_calls.push_back({url, with});
    return {};
  }

 private:
  // The address a window's first load goes to; the application's own pages live on its own scheme.
  static support::Result<support::Url> first_page(const WebviewUrl& url) {
    // An application path becomes an address on the local scheme; the other two variants carry
    // their url as is.
    if (auto* app = std::get_if<AppPath>(&url)) return support::Url::parse(local_page_address(app->path));
    if (auto* external = std::get_if<ExternalUrl>(&url)) return external->url;
    return std::get<CustomUrl>(url).url;
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace detail

// With no monitors given, a single 1920x1080 monitor at scale 1 is made primary; otherwise
// options.primary is taken as given, even if empty. main_id is taken here so Driver's main-thread
// checks work before attach.
Headless create(Options options) {
  auto shared = std::make_shared<detail::Shared>();
  if (options.monitors.empty()) {
    options.monitors.push_back(Monitor{"headless-1", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1080}}, 1.0});
    options.primary = 0;
  }
  shared->monitors = std::move(options.monitors);
  shared->primary = options.primary;
  shared->auto_finish_loads = options.auto_finish_loads;
  shared->auto_deliver_notifications = options.auto_deliver_notifications;
  shared->main_id = std::this_thread::get_id();
  return Headless{std::make_unique<detail::HeadlessBackend>(shared), Driver(shared)};
}

// Driver

namespace {
support::Error no_window(std::string_view label) {
  return support::Error("no window labelled `" + std::string(label) + "`");
}
support::Error shut_down_error() {
  return support::Error("the application has shut down");
}

// Every action of the driver runs on the main thread, as the window system's own events do, and fails
// once the application has shut down.
template <class R, class F>
support::Result<R> act(detail::Shared& s, F&& action) {
  assert(s.on_main());
  if (s.shut_down) return shut_down_error();
  return action();
}

// The same, for an action on the live window labelled `label`.
template <class R, class F>
support::Result<R> act_on_window(detail::Shared& s, std::string_view label, F&& action) {
  return act<R>(s, [&]() -> support::Result<R> {
    auto* w = s.find(label);
    if (!w) return no_window(label);
    return action(*w);
  });
}
}  // namespace

// Starts the loop if needed, as run does, then drains until nothing is pending, the loop has
// ended, or the deadline passes. Returns false only on timeout. The deadline is checked between
// drains, so one long drain can overrun it, and tasks that post tasks keep the loop going.
bool Driver::run_until_idle(std::chrono::milliseconds timeout) {
  auto& s = *shared_;
  assert(s.on_main());
  if (s.shut_down) return true;
  if (!s.started) {
    s.started = true;
    s.host->loop_started();
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s.ended && s.host->main_thread().has_pending()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    s.host->main_thread().drain();
  }
  return true;
}

// Alternates between draining and waiting for a wake-up. Returns true as soon as done holds,
// done's final value on timeout, and false when the loop ends or the backend shuts down. Each idle
// run gets the full timeout; the overall deadline bounds only the waits.
bool Driver::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto& s = *shared_;
  assert(s.on_main());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (!run_until_idle(timeout)) return done();
    if (done()) return true;
    if (s.ended || s.shut_down) return false;
    std::unique_lock lock(s.wake_mutex);
    if (!s.wake_cv.wait_until(lock, deadline, [&] { return s.wake_pending; })) return done();
    s.wake_pending = false;
  }
}

bool Driver::has_pending_tasks() const {
  return !shared_->shut_down && shared_->host->main_thread().has_pending();
}
// Locked because wake can run on any thread.
std::uint64_t Driver::loop_wakes() const {
  std::lock_guard lock(shared_->wake_mutex);
  return shared_->wakes;
}
bool Driver::loop_started() const {
  return shared_->started;
}
bool Driver::loop_ended() const {
  return shared_->ended;
}
std::optional<int> Driver::exit_status() const {
  return shared_->ended ? std::optional<int>(shared_->status) : std::nullopt;
}
int Driver::relaunches() const {
  return static_cast<int>(shared_->relaunched.size());
}
const std::vector<std::filesystem::path>& Driver::relaunched_programs() const {
  return shared_->relaunched;
}

const std::vector<RequestRecord>& Driver::requests() const {
  return shared_->requests;
}

// Live window first, then the last destroyed window with that label.
const WindowRecord* Driver::window(std::string_view label) const {
  if (auto* w = shared_->find(label)) return &w->record;
  auto it = shared_->destroyed.find(label);
  return it == shared_->destroyed.end() ? nullptr : &it->second;
}

// Only live windows, in creation order.
std::vector<std::string> Driver::window_labels() const {
  std::vector<std::string> labels;
  for (auto id : shared_->order) labels.push_back(shared_->windows.at(id).record.label);
  return labels;
}

const std::optional<Menu>& Driver::app_menu() const {
  return shared_->app_menu;
}

const TrayRecord* Driver::tray(std::string_view id) const {
  auto it = shared_->trays.find(id);
  return it == shared_->trays.end() ? nullptr : &it->second;
}

const std::optional<std::string>& Driver::badge_label() const {
  return shared_->badge_label;
}
const std::optional<std::string>& Driver::notification_identity() const {
  return shared_->notification_identity;
}
const std::vector<NotificationRecord>& Driver::notifications() const {
  return shared_->notifications;
}
const std::vector<OpenerCall>& Driver::opener_calls() const {
  return shared_->opener_calls;
}

// Existing windows keep their geometry and scale; only later placement, centring and creation use
// the new monitors.
void Driver::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  shared_->monitors = std::move(monitors);
  shared_->primary = primary;
}

// Appended, so an earlier failure with the same name and target shadows this one until it runs
// out.
void Driver::fail(std::string name, std::string error, std::optional<std::string> target, int times) {
  shared_->failures.push_back({std::move(name), std::move(error), std::move(target), times});
}

void Driver::fail(std::string name, std::string error, FailOptions options) {
  fail(std::move(name), std::move(error), std::move(options.target), options.times);
}

void Driver::clear_failures() {
  shared_->failures.clear();
}
void Driver::set_positions_known(bool known) {
  shared_->positions_known = known;
}

void Driver::set_auto_finish_loads(bool on) {
  shared_->auto_finish_loads = on;
}

// Works on a copy of the order because a handler may destroy windows, and find checks that each id
// still exists. Events are delivered at once, not posted.
void Driver::set_system_theme(Theme theme) {
  auto& s = *shared_;
  assert(s.on_main());
  if (s.shut_down) return;
  auto ids = s.order;
  for (auto id : ids) {
    if (auto* w = s.find(id)) {
      w->record.theme = theme;
      s.host->window_event(id, window_event::ThemeChanged{theme});
    }
  }
}

// Keeps the logical size: 1600x1200 at scale 2 is 800x600 logical, which becomes 1200x900 at scale
// 1.5. The position stays, and the event is delivered at once with the new size.
support::Result<void> Driver::change_scale_factor(std::string_view label, double scale) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    auto& r = w.record;
    LogicalSize logical = to_logical(r.size, r.scale_factor);
    r.scale_factor = scale;
    r.size = to_physical(logical, scale);
    s.host->window_event(r.id, window_event::ScaleFactorChanged{scale, r.size});
    return {};
  });
}

namespace {
support::Result<void> no_notification(std::string_view id) {
  return support::Error("no notification `" + std::string(id) + "` was handed to the system");
}
}  // namespace

void Driver::set_auto_deliver_notifications(bool on) {
  shared_->auto_deliver_notifications = on;
}

// Skips act, so after shutdown it returns report_delivered's own error instead of the driver's.
support::Result<void> Driver::deliver_notification(std::string_view notification_id) {
  assert(shared_->on_main());
  return detail::report_delivered(*shared_, notification_id);
}

// Only a listed notification can get an outcome, and only once. The callback is moved out before
// it runs.
support::Result<void> Driver::give_notification_outcome(std::string_view notification_id,
                                                        NotificationOutcome outcome) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    auto i = s.notification_index(notification_id);
    if (!i) return no_notification(notification_id);
    auto& n = s.notifications[*i];
    if (!n.listed) return support::Error("the notification is not in the system's list");
    if (n.outcome) return support::Error("the user acted on the notification already");
    n.outcome = outcome;
    auto report = std::move(s.notification_reports[*i].outcome);
    if (report) report(outcome);
    return {};
  });
}

// Simulates the system dropping the notification from its list; removed_by_app and any outcome
// stay as they were.
support::Result<void> Driver::remove_notification_from_list(std::string_view notification_id) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    auto* n = s.find_notification(notification_id);
    if (!n) return no_notification(notification_id);
    if (!n->listed) return support::Error("the notification is not in the system's list");
    n->listed = false;
    return {};
  });
}

// Only asks the host; the window stays until the host destroys it.
support::Result<void> Driver::press_close_button(std::string_view label) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    if (!w.record.settings.closable) return support::Error("the window has no close button");
    s.host->close_requested(w.record.id);
    return {};
  });
}

// Unlike a SetFocus request, this first shows and restores the window, as a user's click would. It
// posts no events for those two changes, only focus events.
support::Result<void> Driver::focus_window(std::string_view label) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    w.record.visible = true;
    w.record.minimized = false;
    s.set_focus(w.record.id);
    return {};
  });
}

support::Result<void> Driver::move_window(std::string_view label, PhysicalPosition position) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    s.place(w, position, w.record.size);
    return {};
  });
}

support::Result<void> Driver::resize_window(std::string_view label, PhysicalSize size) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    s.place(w, w.record.position, size);
    return {};
  });
}

support::Result<void> Driver::drag_files(std::string_view label, const WindowEvent& drag_event) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    s.host->window_event(w.record.id, drag_event);
    return {};
  });
}

// The application menu is searched first, then the tray menus in id order, and the first match
// wins. A check item flips before the host hears of it; submenus cannot be chosen.
support::Result<void> Driver::choose_menu_item(std::string_view id) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    MenuEntry* entry = nullptr;
    if (s.app_menu) entry = find_menu_entry(*s.app_menu, id);
    for (auto& [tray_id, t] : s.trays) {
      if (!entry && t.menu) entry = find_menu_entry(*t.menu, id);
    }
    if (!entry) return support::Error("no menu item `" + std::string(id) + "` is shown");
    if (auto* item = std::get_if<MenuItem>(&entry->value)) {
      if (!item->enabled) return support::Error("menu item `" + std::string(id) + "` is disabled");
    } else if (auto* check = std::get_if<CheckMenuItem>(&entry->value)) {
      if (!check->enabled) return support::Error("menu item `" + std::string(id) + "` is disabled");
      check->checked = !check->checked;
    } else {
      return support::Error("`" + std::string(id) + "` is a submenu");
    }
    s.host->menu_item_activated(std::string(id));
    return {};
  });
}

support::Result<void> Driver::open_urls(std::vector<std::string> urls) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    s.host->urls_opened(urls);
    return {};
  });
}

support::Result<void> Driver::choose_predefined_item(PredefinedAction action) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    s.host->predefined_menu_action(action);
    return {};
  });
}

support::Result<void> Driver::click_tray(std::string_view id, MouseButton button, MouseButtonState state) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    auto it = s.trays.find(id);
    if (it == s.trays.end()) return support::Error("no status item `" + std::string(id) + "`");
    auto& t = it->second;
    // A menu counts as opened only on a press with a menu present: the right button always, the
    // left one only when show_menu_on_left_click is set. Example: a left release never counts.
    bool opens_menu =
        state == MouseButtonState::kDown && t.menu &&
        (button == MouseButton::kRight || (button == MouseButton::kLeft && t.show_menu_on_left_click));
    if (opens_menu) ++t.menu_opened;
    // The click event is sent whether or not a menu opened, always at position 0,0.
    s.host->tray_icon_event(std::string(id), tray_event::Click{button, state, {0, 0}});
    return {};
  });
}

// Passes any event through without counting menu openings.
support::Result<void> Driver::tray_event(std::string_view id, const TrayIconEvent& event) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    if (!s.trays.count(std::string(id))) return support::Error("no status item `" + std::string(id) + "`");
    s.host->tray_icon_event(std::string(id), event);
    return {};
  });
}

support::Result<bool> Driver::page_navigates(std::string_view label, const support::Url& url) {
  auto& s = *shared_;
  return act_on_window<bool>(
      s, label, [&](detail::LiveWindow& w) -> support::Result<bool> { return s.navigate(w.record.id, url); });
}

// Only calls the page's hook; any new window comes from what the hook does.
support::Result<void> Driver::page_requests_new_window(std::string_view label, const support::Url& url,
                                                       NewWindowFeatures features) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    auto webview = w.webview;
    webview->on_new_window(url, features);
    return {};
  });
}

// Sets url and reports the start at once, without the navigation hook, the loads list or a new
// document.
support::Result<void> Driver::start_page_load(std::string_view label, const support::Url& url) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    w.record.url = url;
    s.page_load(w.record.id, PageLoadEvent::Kind::kStarted, url);
    return {};
  });
}

// The url is not changed; a finish for any address can be reported.
support::Result<void> Driver::finish_page_load(std::string_view label, const support::Url& url) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    s.page_load(w.record.id, PageLoadEvent::Kind::kFinished, url);
    return {};
  });
}

support::Result<void> Driver::post_script_message(std::string_view label, std::string_view handler,
                                                  std::string body, std::string frame_url) {
  auto& s = *shared_;
  return act_on_window<void>(s, label, [&](detail::LiveWindow& w) -> support::Result<void> {
    auto webview = w.webview;
    // The first handler with the name gets the message, and runs synchronously.
    for (const auto& h : webview->script_message_handlers) {
      if (h.name == handler) {
        h.handler(ScriptMessage{std::move(body), std::move(frame_url)});
        return {};
      }
    }
    return support::Error("no script-message handler `" + std::string(handler) + "`");
  });
}

support::Result<SchemeTicket> Driver::send_scheme_request(std::string_view label, std::string_view scheme,
                                                          SchemeRequest request) {
  auto& s = *shared_;
  return act_on_window<SchemeTicket>(s, label, [&](detail::LiveWindow& w) -> support::Result<SchemeTicket> {
    auto webview = w.webview;
    for (const auto& h : webview->schemes) {
      if (h.scheme != scheme) continue;
      // The ticket is set up before the handler runs, so the handler may reply at once.
      SchemeTicket ticket = s.next_ticket++;
      WindowId id = w.record.id;
      s.schemes[ticket].window = id;
      // Weak so that a reply arriving after the Shared object is gone does nothing.
      std::weak_ptr<detail::Shared> weak = shared_;
      // The reply must not reach a webview that is gone.
      h.handler(std::move(request), [weak, ticket, id](SchemeResponse response) {
        auto shared = weak.lock();
        if (!shared) return;
        auto& pending = shared->schemes[ticket];
        if (!shared->windows.count(id)) {
          pending.dropped = true;
          return;
        }
        // Only the first reply is kept; a reply after the window is gone only marks the ticket
        // dropped.
        if (!pending.response) pending.response = std::move(response);
      });
      return ticket;
    }
    return support::Error("no handler for the scheme `" + std::string(scheme) + "`");
  });
}

std::optional<SchemeResponse> Driver::scheme_response(SchemeTicket ticket) const {
  auto it = shared_->schemes.find(ticket);
  return it == shared_->schemes.end() ? std::nullopt : it->second.response;
}

bool Driver::scheme_response_dropped(SchemeTicket ticket) const {
  auto it = shared_->schemes.find(ticket);
  return it != shared_->schemes.end() && it->second.dropped;
}

support::Result<MediaTicket> Driver::page_requests_media(std::string_view label, std::set<MediaKind> kinds) {
  auto& s = *shared_;
  return act_on_window<MediaTicket>(s, label, [&](detail::LiveWindow& w) -> support::Result<MediaTicket> {
    if (!w.record.url) return support::Error("no page is shown in `" + std::string(label) + "`");
    MediaTicket ticket = s.next_media_ticket++;
    // Creates an empty entry, so media_answers returns an empty list until the host answers.
    s.media_answers[ticket];
    std::weak_ptr<detail::Shared> weak = shared_;
    s.host->media_requested(w.record.id, *w.record.url, kinds, [weak, ticket](bool allowed) {
      auto shared = weak.lock();
      if (!shared) return;
      // Every call of the callback is appended, so repeated answers are all visible.
      shared->media_answers[ticket].push_back(allowed);
    });
    return ticket;
  });
}

std::vector<bool> Driver::media_answers(MediaTicket ticket) const {
  auto it = shared_->media_answers.find(ticket);
  return it == shared_->media_answers.end() ? std::vector<bool>() : it->second;
}

const std::vector<MediaPromptRecord>& Driver::media_prompts() const {
  return shared_->media_prompts;
}

// Answers the one open prompt; it fails when the last prompt is already answered or none was
// shown.
support::Result<void> Driver::answer_media_prompt(bool allow) {
  auto& s = *shared_;
  return act<void>(s, [&]() -> support::Result<void> {
    auto open = s.open_media_prompt();
    if (!open) return support::Error("no prompt is open");
    s.answer_media_prompt(*open, allow);
    return {};
  });
}

}  // namespace platform::headless
