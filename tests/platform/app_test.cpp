// The application core on the headless backend: the main-thread rule as callers see it, exit and restart,
// components, managed state through the handle, windows and their events.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/headless/headless.hpp"
#include "tests/platform/running.hpp"
#include "tests/platform/waiting.hpp"

namespace {

using namespace platform;
using headless::Driver;

using platform_test::Running;
using platform_test::url;

// Forwards the builder and backend options to the shared test helper. The options default to an
// empty set, and only the monitor test passes its own. The returned bundle gives each test the
// app, its headless driver and a handle.
Running start(AppBuilder builder, headless::Options options = {}) {
  return platform_test::build_app(std::move(builder), std::move(options));
}

// Only the label and an external page address are set; every other field keeps its default. With
// those defaults the window is opened when the loop first turns, as the startup test shows with
// its `auto` window.
WindowSettings settings(std::string label) {
  WindowSettings s;
  s.label = std::move(label);
  s.url = ExternalUrl{url("https://work.example/")};
  return s;
}

// Keeps the driver's recorded request names for one window label, in the order they were recorded.
// The ordering test compares the tail of this list against the order in which its worker issued
// the requests.
std::vector<std::string> request_names(const Driver& d, std::string_view target) {
  std::vector<std::string> names;
  for (const auto& r : d.requests()) {
    if (r.target == target) names.push_back(r.name);
  }
  return names;
}

// From a worker, each window request only queues. The checks show that nothing is applied until
// the main loop turns, and that the queued requests then run on the main thread in the order they
// were issued.
TEST(MainThreadRule, WindowRequestsFromAWorkerRunOnTheMainThreadInOrder) {
  auto r = start(AppBuilder{});
  ASSERT_TRUE(r.driver.run_until_idle());
  auto window = r.handle().build_window(WindowBuilder::from_settings(settings("w")));
  ASSERT_TRUE(window.ok());

  std::atomic<bool> issued{false};
  // The worker gets its own copy of the window handle, so it does not reach into the test's
  // `Result` from another thread.
  std::thread worker([w = *window, &issued] {
    // Each is queued and reports only that it was queued.
    EXPECT_TRUE(w.hide().ok());
    EXPECT_TRUE(w.set_title("one").ok());
    EXPECT_TRUE(w.show().ok());
    EXPECT_TRUE(w.set_title("two").ok());
    EXPECT_TRUE(w.minimize().ok());
    issued = true;
  });
  // Joining first guarantees that all five requests are queued before the loop turns. The title
  // check then shows that none of them has been applied yet.
  worker.join();
  EXPECT_EQ(r.driver.window("w")->title, "Application") << "nothing runs before the loop turns";
  ASSERT_TRUE(r.driver.run_until_idle());

  std::vector<std::string> names = request_names(r.driver, "w");
  // Only the last five names are compared, so requests recorded while the window was being built
  // do not disturb the comparison.
  std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"hide", "set_title", "show", "set_title", "minimize"}));
  // This check covers every recorded request, including those made while building the window, not
  // just the worker's five.
  for (const auto& rec : r.driver.requests()) EXPECT_TRUE(rec.on_main_thread) << rec.name;
  EXPECT_EQ(r.driver.window("w")->title, "two");
  EXPECT_TRUE(r.driver.window("w")->minimized);
}

// On the main thread there is no queue: `show` and `set_focus` have already taken effect on the
// headless window when the calls return.
TEST(MainThreadRule, OnTheMainThreadARequestIsDoneBeforeTheCallReturns) {
  auto r = start(AppBuilder{});
  ASSERT_TRUE(r.driver.run_until_idle());
  auto window = r.handle().build_window(WindowBuilder::from_settings(settings("w")).visible(false));
  ASSERT_TRUE(window.ok());
  EXPECT_FALSE(r.driver.window("w")->visible);
  ASSERT_TRUE(window->show().ok());
  EXPECT_TRUE(r.driver.window("w")->visible);
  ASSERT_TRUE(window->set_focus().ok());
  EXPECT_TRUE(r.driver.window("w")->focused);

  // A failing request reports its error to a caller on the main thread.
  r.driver.fail("hide", "the window system said no", "w", 1);
  auto hidden = window->hide();
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), "the window system said no");
  // The failed request left the window as it was, so it is still visible.
  EXPECT_TRUE(r.driver.window("w")->visible);
  EXPECT_TRUE(window->hide().ok()) << "only one request was made to fail";
}

TEST(MainThreadRule, TheWaitingVariantsGiveTheirResultsToAWorker) {
  headless::Options options;
  // A single monitor of 2880 x 1800 physical pixels at scale 2.0. The requested logical 1100 x 760
  // therefore comes back as 2200 x 1520.
  options.monitors = {Monitor{"wide", {0, 0}, {2880, 1800}, {{0, 25}, {2880, 1700}}, 2.0}};
  auto r = start(AppBuilder{}, options);
  ASSERT_TRUE(r.driver.run_until_idle());
  AppHandle app = r.handle();

  std::atomic<bool> done{false};
  // Every result starts as an error that names its own state. A call that never happened therefore
  // fails the checks with a telling message, not a default value.
  support::Result<Window> built = support::Error("not built");
  support::Result<PhysicalSize> size = support::Error("not asked");
  support::Result<std::optional<Monitor>> primary = support::Error("not asked");
  support::Result<Window> duplicate = support::Error("not built");
  std::thread worker([&] {
    built = app.build_window(WindowBuilder("call-1", ExternalUrl{url("https://work.example/calls/1")})
                                 .inner_size(1100, 760)
                                 .min_inner_size(640, 480)
                                 .center());
    // The size is only asked for when the build succeeded; otherwise `size` keeps its "not asked"
    // error.
    if (built) size = built->inner_size();
    primary = app.primary_monitor();
    // A second build with a label already in use is refused. The label list checked at the end
    // still holds only one window.
    duplicate = app.build_window(WindowBuilder("call-1", ExternalUrl{url("https://work.example/calls/1")}));
    // The waiting calls above have already returned by this point. This last task only tells the
    // test thread that it may stop turning the loop.
    app.run_on_main_thread([&] { done = true; });
  });
  // The loop has to turn before the worker is joined. Each waiting call blocks until the main
  // thread answers it, so joining first would never return.
  ASSERT_TRUE(r.driver.run_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->label(), "call-1");
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (PhysicalSize{2200, 1520})) << "logical 1100 x 760 at scale 2";
  ASSERT_TRUE(primary.ok());
  ASSERT_TRUE(primary->has_value());
  EXPECT_EQ((*primary)->size, (PhysicalSize{2880, 1800}));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "a window labelled `call-1` already exists");
  EXPECT_EQ(r.driver.window_labels(), (std::vector<std::string>{"call-1"}));
}

// Unlike the window requests queued from a worker, a status item request from a worker waits for
// its real result. A failure therefore reaches the worker and is not reported as queued.
TEST(MainThreadRule, StatusItemRequestsFromAWorkerWaitForTheirAnswer) {
  auto r = start(AppBuilder{});
  ASSERT_TRUE(r.driver.run_until_idle());
  AppHandle app = r.handle();
  TrayIconSpec spec;
  spec.id = "main-tray";
  ASSERT_TRUE(app.build_tray(spec).ok());
  // The failure has no target label and applies once. Only the first tooltip change fails, and the
  // second one is applied.
  r.driver.fail("tray_set_tooltip", "no status area", std::nullopt, 1);

  std::atomic<bool> done{false};
  // `first` starts as success, so only a real error answer from the item can make the check below
  // pass.
  support::Result<void> first = support::ok();
  support::Result<void> second = support::Error("not asked");
  std::thread worker([&] {
    auto tray = app.tray_by_id("main-tray");
    ASSERT_TRUE(tray.has_value());
    first = tray->set_tooltip("Velmiron (3 unread)");
    second = tray->set_tooltip("Velmiron (4 unread)");
    app.run_on_main_thread([&] { done = true; });
  });
  ASSERT_TRUE(r.driver.run_until([&] { return done.load(); }));
  worker.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "no status area");
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(r.driver.tray("main-tray")->tooltip, "Velmiron (4 unread)");
}

// Managed state holds one entry per type, whether it is registered at build time or later through
// the handle. A poisoned entry is reported to every thread that locks it.
TEST(ManagedState, ThroughTheHandleOneEntryPerTypeAndPoisoningIsSeen) {
  struct Pending {
    std::optional<std::string> verifier;
  };
  AppBuilder builder;
  ASSERT_TRUE(builder.manage<Pending>());
  // The refused second registration does not replace the first: the line below finds `verifier`
  // still empty rather than `"other"`.
  EXPECT_FALSE(builder.manage<Pending>(Pending{"other"}));
  auto r = start(std::move(builder));
  AppHandle app = r.handle();
  EXPECT_FALSE(app.manage<Pending>()) << "registered at build, so refused later";
  ASSERT_NE(app.try_state<Pending>(), nullptr);
  EXPECT_FALSE(app.state<Pending>().lock()->verifier.has_value());

  // After poisoning on the main thread, a lock taken on another thread still reports it. Poisoning
  // is therefore kept with the entry itself, not with the thread that caused it.
  poison_for_testing(app.state<Pending>());
  std::atomic<bool> seen_on_worker{false};
  std::thread worker([&] { seen_on_worker = app.state<Pending>().lock().poisoned(); });
  worker.join();
  EXPECT_TRUE(seen_on_worker.load());
}

struct Log {
  std::vector<std::string> lines;
};

// Builds a component whose startup hook logs `startup <name>` and proceeds, and whose exit hook
// logs `exit <name>`. Each lambda keeps its own copy of the name and shares the log.
Component recording_component(std::string name, std::shared_ptr<Log> log) {
  Component c;
  c.name = name;
  c.on_startup = [name, log](const AppHandle&) -> support::Result<StartupOutcome> {
    log->lines.push_back("startup " + name);
    return StartupOutcome::proceed();
  };
  c.on_exit = [name, log](const AppHandle&) { log->lines.push_back("exit " + name); };
  return c;
}

// Startup hooks already ran inside `start`, before the loop turned, as the first check shows. An
// exit asked for twice from a worker ends the loop with the first status, 3, and runs each exit
// hook once, in registration order.
TEST(Exit, OrderlyExitRunsTheExitHooksOnceInRegistrationOrder) {
  auto log = std::make_shared<Log>();
  AppBuilder builder;
  builder.component(recording_component("first", log)).component(recording_component("second", log));
  auto r = start(std::move(builder));
  EXPECT_EQ(log->lines, (std::vector<std::string>{"startup first", "startup second"}));
  ASSERT_TRUE(r.driver.run_until_idle());

  AppHandle app = r.handle();
  std::thread worker([app] {
    app.exit(3);
    app.exit(4);  // a second request finds the application ending
  });
  worker.join();
  ASSERT_TRUE(r.driver.run_until([&] { return r.driver.loop_ended(); }));
  EXPECT_EQ(r.driver.exit_status(), 3);
  EXPECT_EQ(log->lines,
            (std::vector<std::string>{"startup first", "startup second", "exit first", "exit second"}));
  // The application menu's Quit after the end changes nothing.
  r.app.shutdown();
  EXPECT_EQ(log->lines.size(), 4u);
}

// Choosing the predefined Quit item ends the run with status 0 and runs the exit hook, the same
// way an orderly exit would.
TEST(Exit, TheApplicationMenusQuitIsAnOrderlyExitWithStatusZero) {
  auto log = std::make_shared<Log>();
  AppBuilder builder;
  builder.component(recording_component("keeper", log));
  auto r = start(std::move(builder));
  ASSERT_TRUE(r.driver.run_until_idle());
  ASSERT_TRUE(r.driver.choose_predefined_item(PredefinedAction::kQuit).ok());
  EXPECT_EQ(r.app.run(), 0);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"startup keeper", "exit keeper"}));
}

TEST(Exit, RestartEndsTheLoopWithoutTheExitHooks) {
  auto log = std::make_shared<Log>();
  AppBuilder builder;
  Component keeper = recording_component("keeper", log);
  // The restart hook runs before the new process is started.
  auto driver = std::make_shared<std::optional<Driver>>();
  keeper.on_restart = [log, driver](const AppHandle&) {
    log->lines.push_back("restart keeper, " + std::to_string((*driver)->relaunches()) + " started");
  };
  builder.component(std::move(keeper));
  auto r = start(std::move(builder));
  *driver = r.driver;
  ASSERT_TRUE(r.driver.run_until_idle());
  r.handle().restart("/opt/Velmiron.app/Contents/MacOS/velmiron-desktop");
  // On the main thread the restart takes effect before the call returns: the loop has ended with
  // status 0, and exactly one program was relaunched.
  EXPECT_TRUE(r.driver.loop_ended()) << "on the main thread the restart is carried out at once";
  EXPECT_EQ(r.driver.exit_status(), 0);
  EXPECT_EQ(r.driver.relaunched_programs(),
            (std::vector<std::filesystem::path>{"/opt/Velmiron.app/Contents/MacOS/velmiron-desktop"}));
  // Neither this exit nor the shutdown adds an exit line after the restart. The logged `0 started`
  // also shows that the restart hook ran before the relaunch.
  r.handle().exit(0);
  r.app.shutdown();
  EXPECT_EQ(log->lines, (std::vector<std::string>{"startup keeper", "restart keeper, 0 started"}));
}

// When no program is given, nothing is relaunched, but the loop still ends with status 0.
TEST(Exit, RestartWithoutAProgramStartsNothingAndStillEnds) {
  auto r = start(AppBuilder{});
  ASSERT_TRUE(r.driver.run_until_idle());
  r.handle().restart(std::nullopt);
  EXPECT_EQ(r.driver.exit_status(), 0);
  EXPECT_EQ(r.driver.relaunches(), 0);
  r.app.shutdown();
}

// A worker left blocked on a query when the loop ends gets `kLoopEndedError` back and is not left
// hanging. Calls made after the end fail at once instead of blocking.
TEST(Exit, WaitingCallersAreReleasedWhenTheLoopEnds) {
  auto r = start(AppBuilder{});
  ASSERT_TRUE(r.driver.run_until_idle());
  AppHandle app = r.handle();
  // The result starts as a successful empty list, so the failure checked below can only come from
  // the call itself.
  support::Result<std::vector<Monitor>> monitors = std::vector<Monitor>{};
  std::thread worker([&] { monitors = app.available_monitors(); });
  while (!r.driver.has_pending_tasks()) std::this_thread::yield();  // the query is queued, not yet run
  app.exit(0);
  worker.join();
  ASSERT_FALSE(monitors.ok());
  EXPECT_EQ(monitors.error(), kLoopEndedError);
  std::thread late([&] {
    EXPECT_FALSE(app.get_window("none").has_value());
    EXPECT_FALSE(app.available_monitors().ok());
  });
  late.join();
}

// A startup hook that ends with a status stops everything after it. The later component's hooks,
// the setup hook, the app menu and the configured windows never come into being, and `run` returns
// the same status.
TEST(Components, AStartupHookCanEndTheProcessBeforeAnythingElseExists) {
  auto log = std::make_shared<Log>();
  Component guard;
  guard.name = "single-instance";
  guard.on_startup = [log](const AppHandle&) -> support::Result<StartupOutcome> {
    log->lines.push_back("handed over");
    return StartupOutcome::end_with(0);
  };
  bool setup_ran = false;
  AppBuilder builder;
  builder.component(guard).component(recording_component("later", log)).setup([&](const AppHandle&) {
    setup_ran = true;
    return support::ok();
  });
  builder.windows({settings("main")});
  auto r = start(std::move(builder));
  EXPECT_EQ(r.app.ended_during_startup(), 0);
  EXPECT_EQ(r.app.run(), 0);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"handed over"})) << "later hooks and exit hooks never run";
  EXPECT_FALSE(setup_ran);
  EXPECT_FALSE(r.driver.app_menu().has_value());
  EXPECT_TRUE(r.driver.window_labels().empty());
}

// A startup error is wrapped with the component's name. A second component registered under the
// same name makes the whole build fail.
TEST(Components, AFailingStartupHookFailsTheBuild) {
  Component broken;
  broken.name = "window-state";
  broken.on_startup = [](const AppHandle&) -> support::Result<StartupOutcome> {
    return support::Error("no home folder");
  };
  // Each build consumes its backend, so the duplicate-name case below needs a fresh one of its
  // own.
  auto h = headless::create();
  auto app = AppBuilder{}.component(broken).build(std::move(h.backend));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "component `window-state` failed to start: no home folder");

  auto h2 = headless::create();
  Component a;
  a.name = "same";
  auto twice = AppBuilder{}.component(a).component(a).build(std::move(h2.backend));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "a component named `same` is already registered");
}

// Each command hook returns true only when it has taken the call and answered it. A call that is
// not taken stays with the caller, and commands are matched case-sensitively.
TEST(Components, CommandsReachTheComponentByName) {
  Component opener;
  opener.name = "opener";
  opener.on_command = [](Invoke& call) {
    if (call.command != "open_url") return false;
    // The resolver is moved out before it answers. This shows that a handler may keep the resolver
    // and answer later instead of answering in place.
    InvokeResolver resolver = std::move(call.resolver);
    resolver.resolve(nullptr);
    return true;
  };
  AppBuilder builder;
  builder.component(opener).invoke_handler([](Invoke& call) {
    if (call.command != "set_unread_count") return false;
    call.resolver.resolve(nullptr);
    return true;
  });
  auto r = start(std::move(builder));
  ASSERT_TRUE(r.driver.run_until_idle());
  auto window = r.handle().build_window(WindowBuilder::from_settings(settings("main")));
  ASSERT_TRUE(window.ok());

  std::vector<InvokeResponse> replies;
  // Each call carries an empty JSON object as arguments, the window's webview, and a resolver that
  // appends every answer to `replies`.
  auto call = [&](std::string command) {
    return Invoke{std::move(command),
                  nlohmann::json::object(),
                  {},
                  window->webview(),
                  InvokeResolver([&](InvokeResponse reply) { replies.push_back(std::move(reply)); }),
                  {}};
  };
  auto c1 = call("open_url");
  EXPECT_EQ(r.handle().call_component("opener", c1), ComponentCall::kTaken);
  auto c2 = call("open_path");
  EXPECT_EQ(r.handle().call_component("opener", c2), ComponentCall::kUnknownCommand);
  EXPECT_FALSE(c2.resolver.answered()) << "a call that was not taken is still the caller's to answer";
  auto c3 = call("x");
  EXPECT_EQ(r.handle().call_component("nosuch", c3), ComponentCall::kNoSuchComponent);
  auto c4 = call("set_unread_count");
  EXPECT_TRUE(r.handle().call_app_command(c4));
  auto c5 = call("Set_unread_count");
  EXPECT_FALSE(r.handle().call_app_command(c5));
  // Only the two taken calls, `open_url` and `set_unread_count`, have answered so far. Rejecting
  // `open_path` by hand makes three replies, and that last one is not ok.
  EXPECT_EQ(replies.size(), 2u);
  c2.resolver.reject("Command open_path not found");
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_FALSE(replies.back().ok);
}

// A resolver dropped without an answer rejects once with `kDroppedReplyError`. After it has
// answered, any further answer is refused and reports false.
TEST(Components, AResolverDroppedUnansweredStillAnswersOnce) {
  std::vector<InvokeResponse> replies;
  {
    InvokeResolver resolver([&](InvokeResponse reply) { replies.push_back(std::move(reply)); });
    // The moved-from resolver gives no answer when it is destroyed, so only one reply arrives when
    // this scope closes.
    InvokeResolver moved = std::move(resolver);
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(std::get<nlohmann::json>(replies[0].value), kDroppedReplyError);

  replies.clear();
  InvokeResolver once([&](InvokeResponse reply) { replies.push_back(std::move(reply)); });
  EXPECT_TRUE(once.resolve(1));
  EXPECT_FALSE(once.reject("late"));
  EXPECT_EQ(replies.size(), 1u);
}

// User scripts reach the window in a fixed order: scripts from webview initializers first, then
// each component's page script in registration order, then the window's own script. Every one of
// them is main-frame only.
TEST(Components, PageScriptsFollowTheInitializersInRegistrationOrder) {
  AppBuilder builder;
  Component notification;
  notification.name = "notification";
  notification.page_script = "/* notification */";
  Component opener;
  opener.name = "opener";
  opener.page_script = "/* opener */";
  builder.component(notification).component(opener);
  builder.webview_initializer([](const Window& w, WebviewConfig& config) {
    config.user_scripts.push_back(UserScript{"/* bridge for " + w.label() + " */", true});
  });
  auto r = start(std::move(builder));
  ASSERT_TRUE(r.driver.run_until_idle());
  ASSERT_TRUE(
      r.handle()
          .build_window(WindowBuilder::from_settings(settings("timer-1")).user_script({"/* own */", true}))
          .ok());
  std::vector<std::string> sources;
  for (const auto& s : r.driver.window("timer-1")->user_scripts) {
    sources.push_back(s.source);
    EXPECT_TRUE(s.main_frame_only);
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"/* bridge for timer-1 */", "/* notification */",
                                               "/* opener */", "/* own */"}));
}

// A component registered after startup has its startup hook run during the call. A duplicate name
// is refused, and on the main thread `exit` runs the exit hook before it returns.
TEST(Components, RegisteredLaterTheStartupHookRunsAtOnce) {
  auto log = std::make_shared<Log>();
  auto r = start(AppBuilder{});
  ASSERT_TRUE(r.driver.run_until_idle());
  ASSERT_TRUE(r.handle().register_component(recording_component("updater", log)).ok());
  EXPECT_EQ(log->lines, (std::vector<std::string>{"startup updater"}));
  auto again = r.handle().register_component(recording_component("updater", log));
  ASSERT_FALSE(again.ok());
  r.handle().exit(0);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"startup updater", "exit updater"}));
}

// `start` only builds the app, and the loop has not started afterwards. The first turn installs
// the standard app menu, opens the windows whose `create` is left on, and only then runs setup,
// which therefore sees `auto` alone.
TEST(Startup, TheLoopInstallsTheMenuOpensConfiguredWindowsThenRunsSetup) {
  std::vector<std::string> seen_by_setup;
  AppBuilder builder;
  WindowSettings main = settings("main");
  main.create = false;
  builder.info({"Velmiron", "1.0.0"}).windows({settings("auto"), main}).setup([&](const AppHandle& app) {
    for (const auto& w : app.windows()) seen_by_setup.push_back(w.label());
    return support::ok();
  });
  auto r = start(std::move(builder));
  EXPECT_FALSE(r.driver.loop_started());
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(seen_by_setup, (std::vector<std::string>{"auto"})) << "`create` off is left to the program";
  ASSERT_TRUE(r.driver.app_menu().has_value());
  EXPECT_EQ(*r.driver.app_menu(), standard_app_menu({"Velmiron", "1.0.0"}));
  const auto& first = std::get<Submenu>(r.driver.app_menu()->items.front().value);
  EXPECT_EQ(first.text, "Velmiron");
}

// A failing setup hook prints its error to stderr in a fixed format and ends the loop with status
// 101. Only the startup hook is logged; no exit hook runs.
TEST(Startup, AFailingSetupHookEndsTheLoopWith101AndNoExitHooks) {
  auto log = std::make_shared<Log>();
  AppBuilder builder;
  builder.component(recording_component("keeper", log)).setup([](const AppHandle&) -> support::Result<void> {
    return support::Error("the configuration has no main window");
  });
  auto r = start(std::move(builder));
  // Capturing has to begin before the loop turns, because setup runs on that first turn and not
  // inside `start`.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(r.driver.run_until_idle());
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Failed to setup app: error encountered during setup hook: the configuration has no main window\n");
  EXPECT_EQ(r.driver.exit_status(), 101);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"startup keeper"}));
}

// A context is found by its exact type. Asking for a type that was never registered gives null
// from `try_context`.
TEST(Context, TheHandleReachesTheContextByItsType) {
  struct Ctx {
    std::string identifier;
  };
  AppBuilder builder;
  builder.context(std::make_shared<const Ctx>(Ctx{"com.example.app"}));
  auto r = start(std::move(builder));
  ASSERT_NE(r.handle().try_context<Ctx>(), nullptr);
  EXPECT_EQ(r.handle().context<Ctx>().identifier, "com.example.app");
  EXPECT_EQ(r.handle().try_context<std::string>(), nullptr);
}

// The exit hooks run exactly once in both cases. When an exit hook asks for exit again with 9, the
// first status 3 is kept; when two threads ask at the same moment, either status may win.
TEST(Exit, ExitHooksRunOnceWhenExitIsAskedAgainFromAHookOrFromTwoThreadsAtOnce) {
  for (bool from_hook : {true, false}) {
    SCOPED_TRACE(from_hook ? "again from an exit hook" : "from two threads at once");
    auto log = std::make_shared<Log>();
    Component again = recording_component("again", log);
    again.on_exit = [log, from_hook](const AppHandle& app) {
      log->lines.push_back("exit again");
      if (from_hook) app.exit(9);
    };
    AppBuilder builder;
    builder.component(recording_component("first", log)).component(again);
    auto r = start(std::move(builder));
    ASSERT_TRUE(r.driver.run_until_idle());
    AppHandle app = r.handle();
    if (from_hook) {
      app.exit(3);
    } else {
      // Both threads count down and then wait, so their two `exit` calls are released as close
      // together as the latch allows.
      platform_test::Latch ready(2);
      std::vector<std::thread> threads;
      for (int status : {1, 2}) {
        threads.emplace_back([&, status] {
          ready.count_down();
          ready.wait();
          app.exit(status);
        });
      }
      for (auto& t : threads) t.join();
    }
    ASSERT_TRUE(r.driver.run_until([&] { return r.driver.loop_ended(); }));
    if (from_hook) {
      EXPECT_EQ(r.driver.exit_status(), 3);
    } else {
      EXPECT_TRUE(r.driver.exit_status() == 1 || r.driver.exit_status() == 2);
    }
    EXPECT_EQ(log->lines,
              (std::vector<std::string>{"startup first", "startup again", "exit first", "exit again"}));
  }
}

// `block_on` called on the main thread runs the operation on a worker and keeps serving
// main-thread requests while it waits. Without that, the worker's `hide` and monitor query could
// never be answered.
TEST(Async, BlockOnFromTheMainThreadKeepsRunningItsRequests) {
  auto r = start(AppBuilder{});
  ASSERT_TRUE(r.driver.run_until_idle());
  AppHandle app = r.handle();
  ASSERT_TRUE(app.build_window(WindowBuilder::from_settings(settings("main"))).ok());
  platform_test::Watchdog watchdog("block_on on the main thread for work that needs the main thread");

  // The operation runs on a worker and needs the main thread twice before it ends.
  auto monitors = app.async_runtime().block_on([app] {
    EXPECT_FALSE(app.is_main_thread());
    EXPECT_TRUE(app.get_window("main")->hide().ok());
    return app.available_monitors();
  });
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  // The default headless options give exactly one monitor.
  EXPECT_EQ(monitors->size(), 1u);
  EXPECT_FALSE(r.driver.window("main")->visible) << "the queued request ran while the main thread waited";

  // `block_on` also accepts an awaitable and returns its result, here whether the primary monitor
  // query succeeded.
  auto check = [](AppHandle handle) -> asio::awaitable<bool> { co_return handle.primary_monitor().ok(); };
  EXPECT_TRUE(app.async_runtime().block_on(check(app)));
}

// Counts down the latch once the timer exists, then waits an hour. The coroutine keeps its own
// copy of the app handle the whole time.
asio::awaitable<void> listen_forever(AppHandle app, platform_test::Latch* listening) {
  asio::steady_timer never(app.async_runtime().executor(), std::chrono::hours(1));
  listening->count_down();
  co_await never.async_wait(asio::use_awaitable);
}

// The context was moved into the builder, so the app holds the only owner. The pointer expiring
// after the scope shows the endless task, and the handle it held, were destroyed along with the
// app.
TEST(Async, TasksThatNeverEndDoNotKeepTheApplicationAlive) {
  struct Ctx {};
  auto context = std::make_shared<const Ctx>();
  std::weak_ptr<const Ctx> watch = context;
  {
    AppBuilder builder;
    builder.context(std::move(context));
    auto r = start(std::move(builder));
    ASSERT_TRUE(r.driver.run_until_idle());
    platform_test::Latch listening;
    ASSERT_TRUE(r.handle().async_runtime().spawn(listen_forever(r.handle(), &listening)));
    ASSERT_TRUE(listening.wait());
  }
  EXPECT_TRUE(watch.expired()) << "the task's application handle outlived the application";
}

// A worker spawned by one startup hook may still be delivering a notification while a later hook
// ends the process during startup. `run` still returns 0.
TEST(Components, AWorkerStartedByAStartupHookMayRunWhileALaterHookEndsTheProcess) {
  // Relaxed on purpose: the hooks must not order the worker and the main thread by themselves, so that
  // the thread sanitizer sees whether the application does.
  auto running = std::make_shared<std::atomic<bool>>(false);
  Component spawner;
  spawner.name = "spawner";
  spawner.on_startup = [running](const AppHandle& app) -> support::Result<StartupOutcome> {
    app.spawn([app, running] {
      running->store(true, std::memory_order_relaxed);
      (void)app.deliver_notification(Notification{"n", "t", std::nullopt, std::nullopt}, {});
    });
    return StartupOutcome::proceed();
  };
  Component ender;
  ender.name = "single-instance";
  ender.on_startup = [running](const AppHandle&) -> support::Result<StartupOutcome> {
    while (!running->load(std::memory_order_relaxed)) std::this_thread::yield();
    return StartupOutcome::end_with(0);
  };
  AppBuilder builder;
  builder.component(spawner).component(ender);
  auto r = start(std::move(builder));
  EXPECT_EQ(r.app.run(), 0);
}

}  // namespace
