/*
 * Tests how the desktop app starts on the headless backend: when component startup hooks run
 * relative to the configuration context, the shared states, the event loop and the main window,
 * plus the webview data store, page-script order, the application menu, quitting and window
 * closing. The probe component logs what each hook sees, and start_with swaps in custom
 * components. Death tests run the fatal paths in child processes and expect exit code 101 with a
 * matching message. One test changes the process-wide default thread attributes and restores them
 * once start returns.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "shell/page_scripts.hpp"
#include "src/app_windows.hpp"
#include "src/sign_in.hpp"
#include "src/tray.hpp"

namespace {

using platform::headless::Driver;

// A component that notes what existed when each of its hooks ran.
platform::Component probe(std::string name, std::shared_ptr<std::vector<std::string>> log) {
  platform::Component c;
  c.name = name;
  // Logs whether the context, each of the three states, and the main window exist when this hook
  // runs.
  c.on_startup = [name, log](const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    log->push_back(name + " startup: context=" + yes(app.try_context<config::AppContext>()) +
                   " state=" + yes(app.try_state<app_windows::OpenWindows>()) +
                   yes(app.try_state<sign_in::PendingSignIn>()) + yes(app.try_state<tray::TrayMenu>()) +
                   " main=" + yes(app.get_window("main").has_value()));
    // Proceeding lets startup go on to the next component.
    return platform::StartupOutcome::proceed();
  };
  c.on_exit = [name, log](const platform::AppHandle&) { log->push_back(name + " exit"); };
  return c;
}

// Assigning replaces the harness's default component list rather than adding to it.
harness::Running start_with(std::vector<platform::Component> components) {
  auto headless = platform::headless::create();
  // The driver is taken before the backend is moved into the startup record.
  Driver driver = headless.driver;
  auto startup = harness::startup(std::move(headless.backend));
  startup.components = std::move(components);
  return harness::Running{driver, velmiron_desktop::start(std::move(startup))};
}

TEST(StartUp, ComponentsStateContextThenSetupOnceTheLoopIsReady) {
  auto log = std::make_shared<std::vector<std::string>>();
  harness::Running run = start_with({probe("first", log), probe("second", log)});
  // Both hooks run in registration order before start returns, with the context and all three
  // states already present but no main window yet.
  EXPECT_EQ(*log, (std::vector<std::string>{"first startup: context=yes state=yesyesyes main=no",
                                            "second startup: context=yes state=yesyesyes main=no"}));
  // The loop has not begun, so setup and the main window come only once the driver runs.
  EXPECT_FALSE(run.driver.loop_started());
  EXPECT_EQ(run.driver.window("main"), nullptr);

  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_NE(run.driver.window("main"), nullptr);
  auto* open_windows = run.handle().try_state<app_windows::OpenWindows>();
  ASSERT_NE(open_windows, nullptr);
  EXPECT_TRUE(open_windows->lock()->paths.empty());
  auto* pending = run.handle().try_state<sign_in::PendingSignIn>();
  ASSERT_NE(pending, nullptr);
  EXPECT_FALSE(pending->lock()->verifier.has_value());
  auto* tray_menu = run.handle().try_state<tray::TrayMenu>();
  ASSERT_NE(tray_menu, nullptr);
  EXPECT_EQ(tray_menu->lock()->content, nullptr);
  // Each registered once: a second registration is refused.
  EXPECT_FALSE(run.handle().manage<app_windows::OpenWindows>());
  EXPECT_FALSE(run.handle().manage<sign_in::PendingSignIn>());
  EXPECT_FALSE(run.handle().manage<tray::TrayMenu>());
}

// The webviews keep their website data in the store named after the application identifier, so that a
// renamed or moved executable still finds the signed-in session.
TEST(StartUp, WebviewsUseTheDataStoreOfTheApplicationIdentifier) {
  harness::Running run = harness::start();
  ASSERT_TRUE(run.driver.run_until_idle());
  const std::string identifier = run.handle().context<config::AppContext>().config.identifier;
  ASSERT_FALSE(identifier.empty());
  ASSERT_NE(run.driver.window("main"), nullptr);
  EXPECT_EQ(run.driver.window("main")->data_store_name, identifier);
  // Not incognito and no custom data directory, so the named store is what holds the website data.
  EXPECT_FALSE(run.driver.window("main")->settings.incognito);
  EXPECT_EQ(run.driver.window("main")->settings.data_directory, std::nullopt);
}

// Component page scripts follow registration order: the notification component's comes before the
// opener's, and the opener's link-click script is there at all only with link-click handling on.
TEST(StartUp, ComponentPageScriptsInRegistrationOrderWithTheOpenersLinkHandling) {
  harness::Running run = harness::start();
  ASSERT_TRUE(run.driver.run_until_idle());
  const auto& scripts = run.driver.window("main")->user_scripts;
  // Index of the script whose source equals that component's script, or -1 when it is absent.
  auto at = [&](std::string_view component) {
    const std::string source(shell::scripts::component_script(component));
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      if (scripts[i].source == source) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  const auto notification = at("notification");
  const auto opener = at("opener");
  ASSERT_GE(notification, 0);
  ASSERT_GE(opener, 0);
  EXPECT_LT(notification, opener);
  // The opener's link-click script is injected into the main frame only.
  EXPECT_TRUE(scripts[static_cast<std::size_t>(opener)].main_frame_only);
}

// The configuration record is built on a thread of its own with an 8 MiB stack, whatever the default
// stack size of new threads is.
TEST(StartUp, ContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  // Saved so the process default can be restored after start.
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_t small;
  pthread_attr_init(&small);
  // A 1 MiB default means an 8 MiB result can only come from a stack size set explicitly.
  pthread_attr_setstacksize(&small, 1024 * 1024);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);

  auto seen = std::make_shared<std::pair<std::size_t, bool>>(0, false);
  auto headless = platform::headless::create();
  auto startup = harness::startup(std::move(headless.backend));
  auto build = std::move(startup.build_context);
  const pthread_t caller = pthread_self();
  // Records the stack size and whether it runs on the calling thread, then delegates to the
  // harness's builder.
  startup.build_context = [build, seen, caller]() {
    pthread_attr_t attr;
    // If the attributes cannot be read, the size stays 0 and the size check fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen->first);
      pthread_attr_destroy(&attr);
    }
    seen->second = pthread_equal(pthread_self(), caller) != 0;
    return build();
  };
  harness::Running run{headless.driver, velmiron_desktop::start(std::move(startup))};
  // Restored right after start so later tests get the original default.
  ASSERT_EQ(pthread_setattr_default_np(&defaults), 0);
  pthread_attr_destroy(&defaults);

  EXPECT_EQ(seen->first, 8u * 1024 * 1024);
  EXPECT_FALSE(seen->second);
}

TEST(StartUp, StandardApplicationMenuNamedAfterTheProduct) {
  harness::Running run = harness::start();
  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_TRUE(run.driver.app_menu().has_value());
  const platform::Menu& menu = *run.driver.app_menu();
  // Compared with the standard menu built from the product name and version; its first item must
  // be a submenu titled with the product.
  EXPECT_EQ(menu, platform::standard_app_menu(platform::AboutInfo{"Velmiron", "1.0.0"}));
  ASSERT_FALSE(menu.items.empty());
  const auto* first = std::get_if<platform::Submenu>(&menu.items.front().value);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "Velmiron");
}

TEST(StartUp, QuitRunsTheExitHooks) {
  auto log = std::make_shared<std::vector<std::string>>();
  harness::Running run = start_with({probe("keeper", log)});
  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_TRUE(run.driver.choose_predefined_item(platform::PredefinedAction::kQuit).ok());
  // Quitting is asynchronous, so the driver runs until the loop reports it has ended.
  run.driver.run_until([&] { return run.driver.loop_ended(); });
  EXPECT_EQ(run.driver.exit_status(), 0);
  // The exit hook's entry is the last one logged.
  EXPECT_EQ(log->back(), "keeper exit");
}

TEST(StartUp, ClosingMainOnlyHidesItOtherWindowsClose) {
  harness::Running run = harness::start();
  ASSERT_TRUE(run.driver.run_until_idle());
  const auto* main = run.driver.window("main");
  const std::size_t loads = main->loads.size();

  // Closing main hides it without destroying it, and the loop keeps running.
  ASSERT_TRUE(run.driver.press_close_button("main").ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  main = run.driver.window("main");
  EXPECT_FALSE(main->destroyed);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->loads.size(), loads);  // the page keeps running
  EXPECT_FALSE(run.driver.loop_ended());

  // The application menu's Close Window goes the same way.
  app_windows::show_main_window(run.handle(), std::nullopt);
  ASSERT_TRUE(run.driver.window("main")->visible);
  ASSERT_TRUE(run.driver.choose_predefined_item(platform::PredefinedAction::kCloseWindow).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_FALSE(run.driver.window("main")->visible);
  EXPECT_FALSE(run.driver.window("main")->destroyed);

  // "Main" is not the main window: only the exact label is kept alive.
  for (const char* label : {"call-1", "Main"}) {
    platform::WindowBuilder builder(label, platform::ExternalUrl{harness::url("https://work.example.com/x")});
    ASSERT_TRUE(run.handle().build_window(std::move(builder)).ok());
    ASSERT_TRUE(run.driver.press_close_button(label).ok());
    ASSERT_TRUE(run.driver.run_until_idle());
    EXPECT_TRUE(run.driver.window(label)->destroyed) << label;
  }
  // Only main survives both closes.
  EXPECT_EQ(run.driver.window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(run.driver.loop_ended());
}

// The fatal paths end the process; each runs in a child process.
class StartUpDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the test binary.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// run_with never returns; the edit is applied to the configuration record before startup.
[[noreturn]] void run_headless(harness::ContextEdit edit) {
  auto headless = platform::headless::create();
  velmiron_desktop::run_with(harness::startup(std::move(headless.backend), std::move(edit)));
}

TEST_F(StartUpDeathTest, NoMainWindowEntryFailsTheSetupStep) {
  // Both an empty window list and a first window labelled "Main" count as no main window, since
  // only the exact label "main" matches.
  EXPECT_EXIT(
      run_headless([](config::AppContext& c) { c.config.app.windows.clear(); }),
      ::testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: the configuration has no main window");
  EXPECT_EXIT(
      run_headless([](config::AppContext& c) { c.config.app.windows.front().label = "Main"; }),
      ::testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: the configuration has no main window");
}

TEST_F(StartUpDeathTest, ContextBuildFailure) {
  // If start ever returned, exit(0) would fail the expected code 101, so only a failure inside
  // start passes.
  auto run = [](std::function<support::Result<config::AppContext>()> build) {
    auto headless = platform::headless::create();
    auto startup = harness::startup(std::move(headless.backend));
    startup.build_context = std::move(build);
    velmiron_desktop::start(std::move(startup));
    std::exit(0);
  };
  EXPECT_EXIT(
      run([]() -> support::Result<config::AppContext> {
        // The builder's error text is carried after the fixed prefix.
        return support::Error("called `Result::unwrap()` on an `Err` value: invalid URL");
      }),
      ::testing::ExitedWithCode(101),
      "building the configuration record failed during its creation: called `Result::unwrap\\(\\)` on an "
      "`Err` value: invalid URL");
  // A thrown exception ends the same way, under the same prefix.
  EXPECT_EXIT(run([]() -> support::Result<config::AppContext> { throw std::bad_alloc(); }),
              ::testing::ExitedWithCode(101),
              "building the configuration record failed during its creation: ");
}

TEST_F(StartUpDeathTest, ApplicationBuildFailure) {
  auto run = [] {
    auto headless = platform::headless::create();
    auto startup = harness::startup(std::move(headless.backend));
    platform::Component broken;
    broken.name = "broken";
    broken.on_startup = [](const platform::AppHandle&) -> support::Result<platform::StartupOutcome> {
      // A startup hook error aborts start with code 101, and the message includes that error.
      return support::Error("address in use");
    };
    startup.components.push_back(std::move(broken));
    velmiron_desktop::start(std::move(startup));
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101),
              "error while running the Velmiron desktop app: .*address in use");
}

TEST_F(StartUpDeathTest, NoSecureRandomSourceNoStart) {
  auto run = [] {
    auto headless = platform::headless::create();
    auto startup = harness::startup(std::move(headless.backend));
    // A random source that reports failure stops startup with code 101.
    startup.random = [](std::span<std::uint8_t>) { return false; };
    velmiron_desktop::start(std::move(startup));
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101), "error while running the Velmiron desktop app: .+");
}

// Leaves the process too little address space for an 8 MiB thread stack.
void limit_address_space() {
  // The first statm field is the process's total virtual size in pages.
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  // The soft and hard limits are set 4 MiB above the current size, short of the 8 MiB the context
  // thread's stack needs.
  rlimit limit{now + 4 * 1024 * 1024, now + 4 * 1024 * 1024};
  setrlimit(RLIMIT_AS, &limit);
}

TEST_F(StartUpDeathTest, ContextThreadThatCannotStart) {
  auto run = [] {
    auto headless = platform::headless::create();
    auto startup = harness::startup(std::move(headless.backend));
    // Applied inside the child, just before start, so thread creation is what fails.
    limit_address_space();
    velmiron_desktop::start(std::move(startup));
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: .+");
}

}  // namespace
