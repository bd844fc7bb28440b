// Windows, webviews, the status item, notifications and the opener on the headless backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/headless/headless.hpp"
#include "tests/platform/running.hpp"

namespace {

using namespace platform;
using headless::Driver;

using platform_test::Running;
using platform_test::url;

// Built, with its loop started.
Running start(AppBuilder builder = {}, headless::Options options = {}) {
  // Drives the loop until idle so startup work is done before the test acts. EXPECT is used rather
  // than ASSERT because gtest's fatal assertions need a function that returns void.
  Running r = platform_test::build_app(std::move(builder), std::move(options));
  EXPECT_TRUE(r.driver.run_until_idle());
  return r;
}

// The default address is the workspace page, wrapped as an external URL so the window loads it
// directly.
WindowBuilder window(std::string label, std::string address = "https://work.example/workspace") {
  return WindowBuilder(std::move(label), ExternalUrl{url(address)});
}

std::string event_name(const WindowEvent& e) {
  // Gives each window-event alternative a short name. Focused becomes "focus" or "blur" by its
  // flag, and any alternative not listed falls through to "drag".
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, window_event::CloseRequested>) return "close-requested";
        if constexpr (std::is_same_v<V, window_event::Destroyed>) return "destroyed";
        if constexpr (std::is_same_v<V, window_event::Moved>) return "moved";
        if constexpr (std::is_same_v<V, window_event::Resized>) return "resized";
        if constexpr (std::is_same_v<V, window_event::Focused>) return v.focused ? "focus" : "blur";
        if constexpr (std::is_same_v<V, window_event::ScaleFactorChanged>) return "scale-change";
        if constexpr (std::is_same_v<V, window_event::ThemeChanged>) return "theme";
        return "drag";
      },
      e);
}

// Keeps every close request of "main" and records all window events as "label:event".
struct EventRecorder {
  // Entries from both the component handler and the app-wide handler, in the order they were
  // called.
  std::vector<std::string> seen;
};

// Installs a component that records every window event and prevents the close of "main", plus an
// app-wide handler that records whether each close request was prevented and hides "main". The
// recorded order in the tests shows the component handler runs before the app-wide one, so
// prevented() already reflects the keeper's choice.
AppBuilder keeping_main_open(std::shared_ptr<EventRecorder> rec) {
  AppBuilder builder;
  Component keeper;
  keeper.name = "keeper";
  keeper.on_window_event = [rec](const Window& w, const WindowEvent& e) {
    rec->seen.push_back(w.label() + ":" + event_name(e));
    if (auto* close = std::get_if<window_event::CloseRequested>(&e); close && w.label() == "main") {
      close->api.prevent_close();
    }
  };
  builder.component(keeper);
  builder.on_window_event([rec](const Window& w, const WindowEvent& e) {
    if (auto* close = std::get_if<window_event::CloseRequested>(&e)) {
      rec->seen.push_back(w.label() + (close->api.prevented() ? ":app sees it kept" : ":app sees it go"));
      // The hide result is discarded; the tests check visibility through the driver instead.
      if (w.label() == "main") (void)w.hide();
    }
  });
  return builder;
}

// Main's close is prevented, so it stays listed but hidden. call-7 is let go and is destroyed,
// raising its Destroyed event after the close request.
TEST(Windows, ACloseRequestCanBeCancelledAndADestroyedWindowRaisesItsEvent) {
  auto rec = std::make_shared<EventRecorder>();
  auto r = start(keeping_main_open(rec));
  auto main = window("main").build(r.handle());
  auto call = window("call-7", "https://work.example/calls/7").build(r.handle());
  ASSERT_TRUE(main.ok() && call.ok());
  ASSERT_TRUE(r.driver.run_until_idle());
  // Clears events from creation and the first load so only the close sequence is compared.
  rec->seen.clear();

  ASSERT_TRUE(r.driver.press_close_button("main").ok());
  // Right after the button press, main is still listed because the keeper prevented its close.
  EXPECT_EQ(r.driver.window_labels(), (std::vector<std::string>{"main", "call-7"}));
  EXPECT_FALSE(r.driver.window("main")->visible) << "the application hid it instead";
  ASSERT_TRUE(r.driver.press_close_button("call-7").ok());
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(r.driver.window_labels(), (std::vector<std::string>{"main"}));
  // The driver keeps the record of a destroyed window even though its label has left
  // window_labels.
  EXPECT_TRUE(r.driver.window("call-7")->destroyed);
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"main:close-requested", "main:app sees it kept",
                                                 "call-7:close-requested", "call-7:app sees it go",
                                                 "call-7:destroyed"}));

  // The handle outlives its window: lookups miss, requests give an error and change nothing.
  EXPECT_FALSE(r.handle().get_window("call-7").has_value());
  // A request through a handle whose window is gone fails with a fixed message rather than
  // reaching the backend.
  auto shown = call->show();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "the window is gone");
  EXPECT_FALSE(call->inner_size().ok());
}

// close() called from a worker thread follows the same close-request path as the button. Main is
// kept, timer-1 is destroyed, and its Destroyed event is raised exactly once.
TEST(Windows, TheProgramsCloseRequestTakesTheSameRoadFromAnyThread) {
  auto rec = std::make_shared<EventRecorder>();
  auto r = start(keeping_main_open(rec));
  auto main = window("main").build(r.handle());
  auto timer = window("timer-1").build(r.handle());
  ASSERT_TRUE(main.ok() && timer.ok());
  rec->seen.clear();
  // The lambda captures copies of both window handles, so the worker does not depend on the test's
  // results.
  std::thread worker([m = *main, t = *timer] {
    EXPECT_TRUE(m.close().ok());
    EXPECT_TRUE(t.close().ok());
  });
  worker.join();
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(r.driver.window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_EQ(std::count(rec->seen.begin(), rec->seen.end(), "timer-1:destroyed"), 1);

  // Close Window of the application menu asks the focused window.
  auto other = window("call-2").build(r.handle());
  ASSERT_TRUE(other.ok());
  // A new window takes focus by default, so the menu's Close Window targets call-2.
  EXPECT_TRUE(r.driver.window("call-2")->focused);
  ASSERT_TRUE(r.driver.choose_predefined_item(PredefinedAction::kCloseWindow).ok());
  EXPECT_EQ(r.driver.window_labels(), (std::vector<std::string>{"main"}));
  // A destroy skips the handlers' say.
  ASSERT_TRUE(main->destroy().ok());
  EXPECT_TRUE(r.driver.window_labels().empty());
  EXPECT_EQ(rec->seen.back(), "main:destroyed");
}

TEST(Windows, GeometryInLogicalAndPhysicalPixelsAndTheEventsThatFollow) {
  headless::Options options;
  // The right monitor, at index 1, is made primary and has scale 2. Its work area starts at (1920,
  // 25), below a 25-pixel strip, and is 2880 by 1700.
  options.monitors = {Monitor{"left", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0},
                      Monitor{"right", {1920, 0}, {2880, 1800}, {{1920, 25}, {2880, 1700}}, 2.0}};
  options.primary = 1;
  auto rec = std::make_shared<EventRecorder>();
  auto r = start(keeping_main_open(rec), options);
  // Created on the primary monitor, the logical 360 by 176 becomes 720 by 352 physical pixels at
  // scale 2.
  auto w = window("incoming-call").inner_size(360, 176).decorations(false).focused(false).build(r.handle());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_FALSE(r.driver.window("incoming-call")->focused);
  auto snap = w->snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->inner_size, (PhysicalSize{720, 352}));
  EXPECT_EQ(snap->outer_size, snap->inner_size) << "no frame without decorations";
  EXPECT_DOUBLE_EQ(snap->scale_factor, 2.0);
  rec->seen.clear();

  // The logical position (1056, 652) times scale 2 gives physical (2112, 1304), which lies on the
  // right monitor.
  ASSERT_TRUE(w->set_position(LogicalPosition{1056, 652}).ok());
  ASSERT_TRUE(w->set_size(PhysicalSize{800, 400}).ok());
  // The second identical resize adds no event, so exactly one moved and one resized are expected
  // after the loop runs.
  ASSERT_TRUE(w->set_size(PhysicalSize{800, 400}).ok());  // no change, no event
  EXPECT_TRUE(rec->seen.empty()) << "the window system reports on a later turn";
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"incoming-call:moved", "incoming-call:resized"}));
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{2112, 1304}));
  auto monitor = w->current_monitor();
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE(monitor->has_value());
  EXPECT_EQ((*monitor)->name, "right");

  // Maximize fills the work area and restores what it replaced.
  ASSERT_TRUE(w->maximize().ok());
  // Maximizing moves the window to the work area's origin, not the monitor's, so y is 25 rather
  // than 0.
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{1920, 25}));
  EXPECT_TRUE(*w->is_maximized());
  ASSERT_TRUE(w->unmaximize().ok());
  // Unmaximizing restores the position and size saved before the maximize.
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{2112, 1304}));
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{800, 400}));

  // At x = -5000 the window is left of both monitors, so current_monitor succeeds but holds no
  // monitor.
  ASSERT_TRUE(r.driver.move_window("incoming-call", {-5000, 0}).ok());
  monitor = w->current_monitor();
  ASSERT_TRUE(monitor.ok());
  EXPECT_FALSE(monitor->has_value()) << "off every monitor";
}

TEST(Windows, CentredAndPositionedWindowsAndTheirRequestsAreRecorded) {
  // Default options give the single monitor assumed by the centring arithmetic below.
  auto r = start();
  // Worked example of the expected position: the outer height is 620 + 28 = 648, x = (1920 - 420)
  // / 2 = 750 and y = (1080 - 648) / 2 = 216.
  auto centred = window("timer-3").inner_size(420, 620).center().build(r.handle());
  ASSERT_TRUE(centred.ok());
  // 1920 x 1080 at scale 1; the outer frame is 28 pixels taller than the content.
  EXPECT_EQ(r.driver.window("timer-3")->position, (PhysicalPosition{750, 216}));
  auto placed = window("call-9").position(10, 20).build(r.handle());
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(r.driver.window("call-9")->position, (PhysicalPosition{10, 20}));

  ASSERT_TRUE(placed->request_user_attention(UserAttention::kCritical).ok());
  ASSERT_TRUE(placed->set_badge_label("99+").ok());
  // Setting the badge to nullopt clears it, so the driver reports no label after "99+".
  ASSERT_TRUE(placed->set_badge_label(std::nullopt).ok());
  ASSERT_TRUE(placed->set_always_on_top(true).ok());
  ASSERT_TRUE(placed->start_dragging().ok());
  const auto* rec = r.driver.window("call-9");
  // Each attention request is kept in order; a single critical request is expected.
  EXPECT_EQ(rec->attention_requests, (std::vector<std::optional<UserAttention>>{UserAttention::kCritical}));
  EXPECT_FALSE(r.driver.badge_label().has_value());
  EXPECT_TRUE(rec->always_on_top);
  EXPECT_EQ(rec->drags, 1);
}

// The navigation hook is asked for the initial load as well as for later ones. A refused
// page-driven navigation leaves no page-load events, while an allowed navigate() produces a
// started and finished pair.
TEST(Webviews, TheNavigationHookDecidesEveryLoadIncludingTheFirst) {
  auto r = start();
  std::vector<std::string> asked;
  std::vector<std::string> loads;
  auto w = window("main")
               .on_navigation([&](const Webview& wv, const support::Url& u) {
                 EXPECT_EQ(wv.label(), "main");
                 asked.emplace_back(u.href());
                 return u.hostname() == "work.example";
               })
               .on_page_load([&](const Webview&, const PageLoadEvent& e) {
                 loads.push_back((e.kind == PageLoadEvent::Kind::kStarted ? "started " : "finished ") +
                                 std::string(e.url.href()));
               })
               .build(r.handle());
  ASSERT_TRUE(w.ok());
  // page_navigates reports whether the hook allowed the navigation; the other host is refused
  // here.
  auto there = r.driver.page_navigates("main", url("https://elsewhere.example/x"));
  ASSERT_TRUE(there.ok());
  EXPECT_FALSE(*there);
  ASSERT_TRUE(w->webview().navigate(url("https://work.example/desktop/sign-in")).ok());
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(asked, (std::vector<std::string>{"https://work.example/workspace", "https://elsewhere.example/x",
                                             "https://work.example/desktop/sign-in"}));
  EXPECT_EQ(loads, (std::vector<std::string>{"started https://work.example/workspace",
                                             "finished https://work.example/workspace",
                                             "started https://work.example/desktop/sign-in",
                                             "finished https://work.example/desktop/sign-in"}));
  const auto* rec = r.driver.window("main");
  // The refused navigation is recorded on the window, and the current URL stays the last allowed
  // one for both the driver and the webview.
  ASSERT_EQ(rec->refused_navigations.size(), 1u);
  EXPECT_EQ(rec->url->href(), "https://work.example/desktop/sign-in");
  EXPECT_EQ(w->webview().url()->href(), "https://work.example/desktop/sign-in");

  // An own-page path opens on the window shell's own scheme.
  auto own = WindowBuilder("own", AppPath{"index.html"}).build(r.handle());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(r.driver.window("own")->loads.at(0).href(), "shell://localhost/index.html");
}

// A page asking for a new window reaches the hook with its full URL, query and fragment included,
// and no window is created, so only "main" stays listed.
TEST(Webviews, ANewWindowRequestReachesTheHookAndOpensNothing) {
  auto r = start();
  std::vector<std::string> requested;
  auto w = window("main")
               .on_new_window([&](const Webview&, const support::Url& u, const NewWindowFeatures&) {
                 requested.emplace_back(u.href());
               })
               .build(r.handle());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(
      r.driver.page_requests_new_window("main", url("https://work.example/projects/7?tab=board#top")).ok());
  EXPECT_EQ(requested, (std::vector<std::string>{"https://work.example/projects/7?tab=board#top"}));
  EXPECT_EQ(r.driver.window_labels(), (std::vector<std::string>{"main"}));
}

SchemeRequest post(std::string path) {
  return SchemeRequest{"POST", "ipc://localhost/" + path, {{"Content-Type", "application/json"}}, {'{', '}'}};
}

// The scheme handler runs on the test's thread, inside send_scheme_request. Answers come later
// from worker threads, and each responder accepts one answer only. A responder dropped without an
// answer produces status 500, and a scheme that was never registered is rejected.
TEST(Webviews, SchemeRequestsAreAnsweredLaterFromAnyThread) {
  auto r = start();
  AppHandle app = r.handle();
  std::thread::id handler_thread;
  std::vector<std::thread> workers;
  auto w = window("main")
               .scheme("ipc",
                       [&](const Webview& wv, SchemeRequest request, SchemeResponder responder) {
                         handler_thread = std::this_thread::get_id();
                         EXPECT_EQ(wv.label(), "main");
                         // Returning without answering destroys the responder, which the driver
                         // sees as a 500 response.
                         if (request.url == "ipc://localhost/dropped")
                           return;  // the responder goes unanswered
                         // The responder is moved into a shared_ptr so the worker thread owns it
                         // after the handler returns.
                         auto shared = std::make_shared<SchemeResponder>(std::move(responder));
                         workers.emplace_back([shared, u = request.url] {
                           SchemeResponse response;
                           response.headers = {{"Shell-Response", "ok"}};
                           // The worker echoes the request URL as the body, so the check below can
                           // tie the response to its request.
                           response.body.assign(u.begin(), u.end());
                           EXPECT_TRUE(shared->respond(response));
                           EXPECT_FALSE(shared->respond(response)) << "one answer only";
                         });
                       })
               .build(app);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(r.driver.window("main")->schemes, (std::vector<std::string>{"ipc"}));

  auto ticket = r.driver.send_scheme_request("main", "ipc", post("set_unread_count"));
  ASSERT_TRUE(ticket.ok());
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  // Drives the loop until the worker's answer arrives; the answer is completed through the loop,
  // not on the worker.
  ASSERT_TRUE(r.driver.run_until([&] { return r.driver.scheme_response(*ticket).has_value(); }));
  auto response = *r.driver.scheme_response(*ticket);
  EXPECT_EQ(response.status, 200);
  // The header is found with a lowercase name, so find_header matches names without regard to
  // case.
  EXPECT_EQ(find_header(response.headers, "shell-response"), std::optional<std::string_view>("ok"));
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "ipc://localhost/set_unread_count");

  auto dropped = r.driver.send_scheme_request("main", "ipc", post("dropped"));
  ASSERT_TRUE(dropped.ok());
  ASSERT_TRUE(r.driver.run_until([&] { return r.driver.scheme_response(*dropped).has_value(); }));
  EXPECT_EQ(r.driver.scheme_response(*dropped)->status, 500);

  EXPECT_FALSE(r.driver.send_scheme_request("main", "asset", post("x")).ok());
  // Joined last, after both responses were seen, so each worker had already sent its answer.
  for (auto& t : workers) t.join();
}

// The responder is kept past the destruction of its window and answered from another thread; the
// ticket ends up marked dropped and gets no response.
TEST(Webviews, AnAnswerForAWebviewThatIsGoneIsDropped) {
  auto r = start();
  std::optional<SchemeResponder> kept;
  auto w = window("call-1")
               .scheme("ipc", [&](const Webview&, SchemeRequest,
                                  SchemeResponder responder) { kept.emplace(std::move(responder)); })
               .build(r.handle());
  ASSERT_TRUE(w.ok());
  auto ticket = r.driver.send_scheme_request("call-1", "ipc", post("close_current_window"));
  ASSERT_TRUE(ticket.ok());
  ASSERT_TRUE(w->destroy().ok());
  std::thread late([&] { kept->respond(SchemeResponse{}); });
  late.join();
  ASSERT_TRUE(r.driver.run_until([&] { return r.driver.scheme_response_dropped(*ticket); }));
  EXPECT_FALSE(r.driver.scheme_response(*ticket).has_value());
}

// Runs twice, with and without an AppHandle outliving the app. After the app is destroyed,
// respond() still returns true from any thread, a third responder is destroyed unanswered, and the
// driver records no response for any ticket.
TEST(Webviews, AnswersAfterTheApplicationIsGoneAreDropped) {
  for (bool keep_handle : {false, true}) {
    SCOPED_TRACE(keep_handle ? "a handle still held" : "no handle left");
    std::vector<SchemeResponder> kept;
    std::optional<AppHandle> handle;
    auto h = headless::create();
    // A copy of the driver stays usable after the app and its backend are gone.
    Driver driver = h.driver;
    std::vector<headless::SchemeTicket> tickets;
    {
      auto app = AppBuilder{}.build(std::move(h.backend));
      ASSERT_TRUE(app.ok());
      ASSERT_TRUE(driver.run_until_idle());
      auto w = window("call-1")
                   .scheme("ipc", [&](const Webview&, SchemeRequest,
                                      SchemeResponder responder) { kept.push_back(std::move(responder)); })
                   .build(app->handle());
      ASSERT_TRUE(w.ok());
      for (int i = 0; i < 3; ++i) {
        auto t = driver.send_scheme_request("call-1", "ipc", post("close_current_window"));
        ASSERT_TRUE(t.ok());
        tickets.push_back(*t);
      }
      // The optional handle is only filled in the second pass, which is the difference between the
      // two cases.
      if (keep_handle) handle = app->handle();
    }
    std::thread late([&] { EXPECT_TRUE(kept[0].respond(SchemeResponse{})); });
    late.join();
    EXPECT_TRUE(kept[1].respond(SchemeResponse{}));
    kept.clear();  // the third goes unanswered
    for (auto t : tickets) EXPECT_FALSE(driver.scheme_response(t).has_value());
  }
}

// Passes everything to the headless backend, and notes on which thread the last copy of each scheme
// reply the backend handed out goes away: a real backend's reply holds native objects. A thread other
// than the main one that wakes the loop is held until the main thread has run a reply, so that the main
// thread is done with its copy before that thread is done with its own.
class ReplyProbe final : public Backend {
 public:
  // Records the constructing thread as the main thread, so the probe must be built on the thread
  // that will run the loop.
  explicit ReplyProbe(std::unique_ptr<Backend> inner)
      : inner_(std::move(inner)), main_(std::this_thread::get_id()) {}

  // Returns a copy taken under the lock, since tokens may still be logging from other threads.
  std::vector<std::thread::id> released() {
    std::lock_guard lock(log_->mutex);
    return log_->released;
  }

  void attach(BackendHost& host) override { inner_->attach(host); }
  int run() override { return inner_->run(); }
  // Forwards the wake first, so the loop can run the reply; a call off the main thread then blocks
  // until at least one reply has run. The ten-second limit makes wait_for return even if no reply
  // ever runs.
  void wake() override {
    inner_->wake();
    if (std::this_thread::get_id() == main_) return;
    std::unique_lock lock(log_->mutex);
    log_->replied.wait_for(lock, std::chrono::seconds(10), [&] { return log_->replies > 0; });
  }
  void quit(int status) override { inner_->quit(status); }
  void relaunch(const std::filesystem::path& program) override { inner_->relaunch(program); }
  void shutdown() override { inner_->shutdown(); }
  support::Result<void> create_window(WindowId id, const WindowSettings& settings,
                                      NativeWebviewSpec webview) override {
    // Wraps each scheme handler so that every request gets a Token. The token is captured only by
    // the reply wrapper, so its destructor logs the thread on which the last copy of that wrapper
    // is freed.
    for (auto& scheme : webview.schemes) {
      scheme.handler = [log = log_, inner = std::move(scheme.handler)](SchemeRequest request,
                                                                       NativeWebviewSpec::SchemeReply reply) {
        auto token = std::make_shared<Token>(log);
        // After the inner reply runs, the count is raised under the lock and waiters are notified,
        // releasing any worker held in wake().
        inner(std::move(request), [reply = std::move(reply), token, log](SchemeResponse r) mutable {
          reply(std::move(r));
          {
            std::lock_guard lock(log->mutex);
            ++log->replies;
          }
          log->replied.notify_all();
        });
      };
    }
    return inner_->create_window(id, settings, std::move(webview));
  }
  support::Result<void> window_request(WindowId id, const WindowRequest& r) override {
    return inner_->window_request(id, r);
  }
  support::Result<WindowSnapshot> window_snapshot(WindowId id) override {
    return inner_->window_snapshot(id);
  }
  support::Result<void> webview_request(WindowId id, const WebviewRequest& r) override {
    return inner_->webview_request(id, r);
  }
  support::Result<support::Url> webview_url(WindowId id) override { return inner_->webview_url(id); }
  support::Result<std::vector<Monitor>> available_monitors() override { return inner_->available_monitors(); }
  support::Result<std::optional<Monitor>> primary_monitor() override { return inner_->primary_monitor(); }
  support::Result<void> set_app_menu(const Menu& menu) override { return inner_->set_app_menu(menu); }
  support::Result<void> create_tray(const TrayIconSpec& spec) override { return inner_->create_tray(spec); }
  support::Result<void> tray_request(const std::string& id, TrayRequest r) override {
    return inner_->tray_request(id, std::move(r));
  }
  support::Result<void> set_notification_identity(const std::string& identity) override {
    return inner_->set_notification_identity(identity);
  }
  support::Result<void> deliver_notification(const Notification& n, NotificationReports reports) override {
    return inner_->deliver_notification(n, std::move(reports));
  }
  bool notification_listed(const std::string& id) override { return inner_->notification_listed(id); }
  void remove_notification(const std::string& id) override { inner_->remove_notification(id); }
  support::Result<void> ask_media_permission(WindowId id, const MediaPrompt& prompt,
                                             std::function<void(std::optional<bool>)> answer) override {
    return inner_->ask_media_permission(id, prompt, std::move(answer));
  }
  support::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    return inner_->open_url(url, with);
  }

 private:
  // Shared through shared_ptr by the probe, every wrapper and every token, so it stays valid as
  // long as any of them lives.
  struct Log {
    std::mutex mutex;
    std::condition_variable replied;
    int replies = 0;
    std::vector<std::thread::id> released;
  };
  // Exists only for its destructor, which logs the releasing thread.
  struct Token {
    explicit Token(std::shared_ptr<Log> l) : log(std::move(l)) {}
    ~Token() {
      std::lock_guard lock(log->mutex);
      log->released.push_back(std::this_thread::get_id());
    }
    std::shared_ptr<Log> log;
  };
  std::unique_ptr<Backend> inner_;
  std::thread::id main_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// The worker answers while the main thread runs the loop; the worker's wake is held until the main
// thread has run the reply. The single logged release must then be on the test's main thread.
TEST(Webviews, ABackendsReplyGoesAwayOnTheMainThreadWhateverThreadAnswers) {
  auto h = headless::create();
  Driver driver = h.driver;
  auto probe = std::make_unique<ReplyProbe>(std::move(h.backend));
  ReplyProbe* watch = probe.get();
  auto app = AppBuilder{}.build(std::move(probe));
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(driver.run_until_idle());
  std::optional<SchemeResponder> kept;
  auto w = window("main")
               .scheme("ipc", [&](const Webview&, SchemeRequest,
                                  SchemeResponder responder) { kept.emplace(std::move(responder)); })
               .build(app->handle());
  ASSERT_TRUE(w.ok());
  auto ticket = driver.send_scheme_request("main", "ipc", post("set_unread_count"));
  ASSERT_TRUE(ticket.ok());
  std::thread worker([&] { EXPECT_TRUE(kept->respond(SchemeResponse{})); });
  ASSERT_TRUE(driver.run_until([&] { return driver.scheme_response(*ticket).has_value(); }));
  worker.join();
  // Drops the responder before the final idle pass, so all copies of the reply are gone when the
  // log is read.
  kept.reset();
  ASSERT_TRUE(driver.run_until_idle());
  EXPECT_EQ(watch->released(), (std::vector<std::thread::id>{std::this_thread::get_id()}));
}

// The message handler gets the posting frame's address and the body; a handler name that was never
// registered is rejected. Calls to eval() from the main thread run at once, while those from
// another thread are queued, so fourth() lands before second() and third().
TEST(Webviews, ScriptMessagesCarryThePostingFramesAddressAndScriptsAreEvaluatedInOrder) {
  auto r = start();
  std::vector<std::string> got;
  auto w = window("main")
               .script_message_handler("ipc",
                                       [&](const Webview& wv, const ScriptMessage& m) {
                                         got.push_back(wv.label() + " " + m.frame_url + " " + m.body);
                                       })
               .build(r.handle());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(
      r.driver.post_script_message("main", "ipc", R"({"cmd":"notify"})", "https://work.example/x").ok());
  EXPECT_FALSE(r.driver.post_script_message("main", "other", "{}", "https://work.example/x").ok());
  EXPECT_EQ(got, (std::vector<std::string>{R"(main https://work.example/x {"cmd":"notify"})"}));

  Webview wv = w->webview();
  ASSERT_TRUE(wv.eval("first()").ok());
  std::thread worker([wv] {
    EXPECT_TRUE(wv.eval("second()").ok());
    EXPECT_TRUE(wv.eval("third()").ok());
  });
  worker.join();
  // Made after the worker queued its scripts but evaluated before them, giving the order first,
  // fourth, second, third.
  ASSERT_TRUE(wv.eval("fourth()").ok()) << "on the main thread, ahead of the queued ones";
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(r.driver.window("main")->evaluated_scripts,
            (std::vector<std::string>{"first()", "fourth()", "second()", "third()"}));
}

// Menu choices reach the spec's handler and then a handler added later through the app, in that
// order. Disabled items and submenu ids are rejected, and a check item flips when chosen. Every
// click reaches the icon handler, but only the right button opens the menu because left-click
// menus are turned off.
TEST(StatusItem, MenuEventsReachTheApplicationWideHandlerAndIconEventsTheItsOwn) {
  auto r = start();
  AppHandle app = r.handle();
  std::vector<std::string> menu_ids;
  std::vector<std::string> icon_events;
  Menu menu;
  menu.append(MenuItem{"open", "Open Velmiron", true, std::nullopt});
  menu.append(MenuSeparator{});
  menu.append(Submenu{"go", "Go to", true, {MenuItem{"page:/projects", "Projects", true, std::nullopt}}});
  menu.append(CheckMenuItem{"autostart", "Start at login", true, false, std::nullopt});
  menu.append(MenuItem{"restart-update", "Restart to update", false, std::nullopt});
  TrayIconSpec spec;
  spec.id = "main-tray";
  spec.tooltip = "Velmiron";
  spec.icon = Image{1, 1, {255, 0, 0, 255}};
  spec.menu = menu;
  spec.show_menu_on_left_click = false;
  spec.on_menu_event = [&](const AppHandle&, const std::string& id) { menu_ids.push_back(id); };
  spec.on_icon_event = [&](const TrayIcon& tray, const TrayIconEvent& e) {
    if (auto* click = std::get_if<tray_event::Click>(&e)) {
      icon_events.push_back(tray.id() + (click->button == MouseButton::kLeft ? " left" : " right") +
                            (click->state == MouseButtonState::kUp ? " up" : " down"));
    }
  };
  ASSERT_TRUE(app.build_tray(spec).ok());
  // A second build with the same id fails with an error naming the id.
  auto twice = app.build_tray(spec);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "a status item with id `main-tray` already exists");
  app.on_menu_event(
      [&](const AppHandle&, const std::string& id) { menu_ids.push_back("second handler " + id); });

  ASSERT_TRUE(r.driver.choose_menu_item("page:/projects").ok());
  ASSERT_TRUE(r.driver.choose_menu_item("autostart").ok());
  EXPECT_FALSE(r.driver.choose_menu_item("restart-update").ok()) << "disabled";
  EXPECT_FALSE(r.driver.choose_menu_item("go").ok()) << "a submenu is no item";
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"page:/projects", "second handler page:/projects",
                                                "autostart", "second handler autostart"}));
  // The driver's copy of the shown menu reflects the flipped check state.
  const auto& shown = *r.driver.tray("main-tray")->menu;
  EXPECT_TRUE(std::get<CheckMenuItem>(find_menu_entry(shown, "autostart")->value).checked)
      << "flipped when chosen";

  for (auto button : {MouseButton::kLeft, MouseButton::kRight}) {
    for (auto state : {MouseButtonState::kDown, MouseButtonState::kUp}) {
      ASSERT_TRUE(r.driver.click_tray("main-tray", button, state).ok());
    }
  }
  EXPECT_EQ(icon_events, (std::vector<std::string>{"main-tray left down", "main-tray left up",
                                                   "main-tray right down", "main-tray right up"}));
  EXPECT_EQ(r.driver.tray("main-tray")->menu_opened, 1) << "only the right click opens the menu";
}

TEST(StatusItem, AFailedBuildRegistersNothing) {
  auto r = start();
  // Makes the named backend call fail with the given message, which build_tray then returns
  // unchanged.
  r.driver.fail("create_tray", "no status area");
  TrayIconSpec spec;
  spec.id = "main-tray";
  auto built = r.handle().build_tray(spec);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "no status area");
  // Neither the app nor the driver knows the tray after the failed build.
  EXPECT_FALSE(r.handle().tray_by_id("main-tray").has_value());
  EXPECT_EQ(r.driver.tray("main-tray"), nullptr);
}

// What the system reports about each notification reaches only that notification's reports, on the main
// thread, and the system's list follows what the user and the program do.
TEST(Notifications, ReportsReachTheirOwnNotificationAndTheListFollowsTheUser) {
  // Notifications handed over from a worker thread are delivered, and their reports run on the
  // main thread. An outcome reaches only its own notification, and the user can act once. Removal
  // by the app or by the user takes the notification off the list, and a removal is not reported
  // as an outcome.
  auto r = start();
  AppHandle app = r.handle();
  ASSERT_TRUE(app.set_notification_identity("com.example.app").ok());
  EXPECT_EQ(r.driver.notification_identity(), "com.example.app");

  struct Seen {
    int delivered = 0;
    std::vector<NotificationOutcome> outcomes;
    bool off_main = false;
  };
  std::map<std::string, Seen> seen;
  // Each report callback captures its own id; off_main becomes true if any callback runs off the
  // main thread, and the final check requires it to stay false.
  auto reports = [&](const std::string& id) {
    return NotificationReports{[&, id] {
                                 seen[id].delivered++;
                                 seen[id].off_main |= !app.is_main_thread();
                               },
                               [&, id](const NotificationOutcome& o) {
                                 seen[id].outcomes.push_back(o);
                                 seen[id].off_main |= !app.is_main_thread();
                               }};
  };
  std::atomic<bool> handed{false};
  std::thread worker([&] {
    EXPECT_TRUE(
        app.deliver_notification(Notification{"n1", "New message", "Hi", std::nullopt}, reports("n1")).ok());
    EXPECT_TRUE(
        app.deliver_notification(Notification{"n2", "Call", std::nullopt, "Ping"}, reports("n2")).ok());
    handed = true;
  });
  // Runs the loop while the worker hands over its notifications, so that work can go ahead before
  // the worker is joined.
  ASSERT_TRUE(r.driver.run_until([&] { return handed.load(); }));
  worker.join();
  ASSERT_TRUE(r.driver.run_until_idle());
  ASSERT_EQ(r.driver.notifications().size(), 2u);
  EXPECT_EQ(r.driver.notifications()[1].notification.sound, "Ping");
  EXPECT_EQ(seen["n1"].delivered, 1);
  EXPECT_EQ(seen["n2"].delivered, 1);
  EXPECT_TRUE(app.notification_listed("n1"));
  EXPECT_TRUE(app.notification_listed("n2"));
  EXPECT_FALSE(app.notification_listed("n3"));

  ASSERT_TRUE(
      r.driver.give_notification_outcome("n2", {NotificationOutcome::Kind::kReply, "on my way"}).ok());
  EXPECT_EQ(seen["n2"].outcomes,
            (std::vector<NotificationOutcome>{{NotificationOutcome::Kind::kReply, "on my way"}}));
  EXPECT_TRUE(seen["n1"].outcomes.empty());
  // A second outcome for n2 is rejected because the first one already took effect.
  EXPECT_FALSE(r.driver.give_notification_outcome("n2", {}).ok()) << "the user acts once";
  app.remove_notification("n2");
  EXPECT_FALSE(app.notification_listed("n2"));
  // The driver marks a removal made by the program as such.
  EXPECT_TRUE(r.driver.notifications()[1].removed_by_app);

  ASSERT_TRUE(r.driver.remove_notification_from_list("n1").ok());
  EXPECT_FALSE(app.notification_listed("n1"));
  EXPECT_TRUE(seen["n1"].outcomes.empty()) << "a removal is not reported";
  EXPECT_FALSE(r.driver.give_notification_outcome("n1", {}).ok()) << "gone from the list";
  EXPECT_FALSE(seen["n1"].off_main || seen["n2"].off_main);
}

// With automatic delivery off, no delivery report runs and the notification is not listed until
// the driver delivers it, and before then it cannot receive an outcome. A failing backend call
// returns its message straight from deliver_notification.
TEST(Notifications, WithoutAutomaticDeliveryNothingIsReportedUntilTheSystemSaysSo) {
  auto r = start();
  AppHandle app = r.handle();
  r.driver.set_auto_deliver_notifications(false);
  int delivered = 0;
  ASSERT_TRUE(app.deliver_notification(Notification{"n1", "t", std::nullopt, std::nullopt},
                                       NotificationReports{[&] { ++delivered; }, {}})
                  .ok());
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(delivered, 0);
  EXPECT_FALSE(app.notification_listed("n1"));
  EXPECT_FALSE(r.driver.give_notification_outcome("n1", {}).ok()) << "not listed, so not clickable";
  ASSERT_TRUE(r.driver.deliver_notification("n1").ok());
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(app.notification_listed("n1"));

  r.driver.fail("deliver_notification", "no notification service");
  auto refused = app.deliver_notification(Notification{"n2", "t", std::nullopt, std::nullopt}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no notification service");
}

// open_url succeeds from a worker thread and the call reaches the opener. An injected failure
// comes back as the error value, with no opener call recorded for it.
TEST(Opener, AddressesGoToTheDefaultHandlerAndFailuresAreValues) {
  auto r = start();
  AppHandle app = r.handle();
  support::Result<void> from_worker = support::Error("not run");
  std::thread worker([&] {
    from_worker = app.open_url("https://elsewhere.example/pricing");
    app.run_on_main_thread([] {});
  });
  ASSERT_TRUE(r.driver.run_until([&] { return r.driver.opener_calls().size() == 1; }));
  worker.join();
  EXPECT_TRUE(from_worker.ok());
  r.driver.fail("open_url", "no handler for the scheme");
  auto failed = app.open_url("velmiron://x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no handler for the scheme");
  // The failed call adds no entry, so only the worker's address is recorded.
  ASSERT_EQ(r.driver.opener_calls().size(), 1u);
  EXPECT_EQ(r.driver.opener_calls()[0].url, "https://elsewhere.example/pricing");
}

TEST(Opener, MailtoAddressesThatAttachFilesAreNotOpened) {
  auto r = start();
  AppHandle app = r.handle();
  // Each of these is rejected with the same message and never reaches the opener. Parameter names
  // are matched in any letter case, a percent-encoded name is refused, and a name with no value
  // still counts.
  const char* refused[] = {"mailto:a@b.c?attach=/etc/passwd",
                           "mailto:a@b.c?subject=x&Attachment=%2Fetc%2Fpasswd", "mailto:?ATTACH=file:///home",
                           "mailto:a@b.c?%61ttach=/etc/passwd", "MAILTO:a@b.c?body=x&attach"};
  for (const char* address : refused) {
    auto opened = app.open_url(address);
    ASSERT_FALSE(opened.ok()) << address;
    EXPECT_EQ(opened.error(), "mailto addresses that attach files are not opened") << address;
  }
  EXPECT_TRUE(r.driver.opener_calls().empty());
  // The word in a value, a longer name such as "attached", or a non-mailto address does not
  // trigger the refusal.
  const char* opened[] = {"mailto:a@b.c?subject=attach&body=attachment", "mailto:a@b.c?attached=1",
                          "https://example.com/?attach=/etc/passwd"};
  for (const char* address : opened) EXPECT_TRUE(app.open_url(address).ok()) << address;
  // Each accepted address leads to exactly one opener call.
  EXPECT_EQ(r.driver.opener_calls().size(), std::size(opened));
}

// Each case installs a handler that destroys its own window and then uses its captured copy of
// note. The window must be gone, the note must be recorded once, and the loop must still reach
// idle afterwards.
TEST(Webviews, AHandlerMayEndItsOwnWindow) {
  // Long enough to live on the heap, so that a handler freed while it runs shows as a use after free.
  const std::string note(64, 'x');
  struct Case {
    std::string name;
    std::function<void(WindowBuilder&, std::vector<std::string>&)> install;
    std::function<bool(Driver&)> act;
  };
  auto end_window = [](const Webview& wv) { EXPECT_TRUE(wv.window().destroy().ok()); };
  const std::vector<Case> cases = {
      {"scheme handler",
       [&](WindowBuilder& b, std::vector<std::string>& seen) {
         b.scheme("ipc", [&, note](const Webview& wv, SchemeRequest, SchemeResponder) {
           end_window(wv);
           seen.push_back(note);
         });
       },
       [](Driver& d) { return d.send_scheme_request("w", "ipc", post("close_incoming_call")).ok(); }},
      {"script-message handler",
       [&](WindowBuilder& b, std::vector<std::string>& seen) {
         b.script_message_handler("ipc", [&, note](const Webview& wv, const ScriptMessage&) {
           end_window(wv);
           seen.push_back(note);
         });
       },
       [](Driver& d) { return d.post_script_message("w", "ipc", "{}", "https://work.example/").ok(); }},
      {"page-load hook",
       [&](WindowBuilder& b, std::vector<std::string>& seen) {
         b.on_page_load([&, note](const Webview& wv, const PageLoadEvent& e) {
           // Other loads, such as the initial workspace page, pass untouched; only the /done load
           // ends the window.
           if (e.url.pathname() != "/done") return;
           end_window(wv);
           seen.push_back(note);
         });
       },
       [](Driver& d) { return d.finish_page_load("w", url("https://work.example/done")).ok(); }},
      {"new-window hook",
       [&](WindowBuilder& b, std::vector<std::string>& seen) {
         b.on_new_window([&, note](const Webview& wv, const support::Url&, const NewWindowFeatures&) {
           end_window(wv);
           seen.push_back(note);
         });
       },
       [](Driver& d) { return d.page_requests_new_window("w", url("https://work.example/x")).ok(); }},
      {"navigation hook",
       [&](WindowBuilder& b, std::vector<std::string>& seen) {
         b.on_navigation([&, note](const Webview& wv, const support::Url& u) {
           // The initial load and other paths are allowed; only /leave ends the window, and that
           // navigation is refused.
           if (u.pathname() != "/leave") return true;
           end_window(wv);
           seen.push_back(note);
           return false;
         });
       },
       [](Driver& d) { return d.page_navigates("w", url("https://work.example/leave")).ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case, so one case's destroyed window cannot affect the next.
    auto r = start();
    std::vector<std::string> seen;
    auto b = window("w");
    c.install(b, seen);
    // The window is built from the builder once its handler has been installed.
    ASSERT_TRUE(b.build(r.handle()).ok());
    ASSERT_TRUE(r.driver.run_until_idle());
    EXPECT_TRUE(c.act(r.driver));
    EXPECT_TRUE(r.driver.window_labels().empty());
    EXPECT_EQ(seen, (std::vector<std::string>{note}));
    EXPECT_TRUE(r.driver.run_until_idle());
  }
}

}  // namespace
