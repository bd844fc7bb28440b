#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "src/app_windows.hpp"
#include "src/main_window.hpp"

namespace {

using harness::url;
using platform::headless::Driver;

std::vector<std::string> hrefs(const std::vector<support::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.emplace_back(u.href());
  return out;
}

std::vector<std::string> opened(const Driver& driver) {
  std::vector<std::string> out;
  for (const auto& call : driver.opener_calls()) out.push_back(call.url);
  return out;
}

// Names of the requests made for one window, in order, from index `from` on.
std::vector<std::string> requests_for(const Driver& driver, std::string_view label, std::size_t from = 0) {
  std::vector<std::string> out;
  const auto& all = driver.requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].target == label) out.push_back(all[i].name);
  }
  return out;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }

  platform::AppHandle app() const { return run.handle(); }
  const platform::headless::WindowRecord& main() const { return *run.driver.window("main"); }
  // Builds a call window guarded like the main window.
  void open_call_window() {
    platform::WindowBuilder builder("call-7", platform::ExternalUrl{url("https://work.example.com/calls/7")});
    builder.on_navigation(main_window::guard_navigation(app()));
    builder.on_new_window(main_window::guard_new_window(app()));
    ASSERT_TRUE(app().build_window(std::move(builder)).ok());
    ASSERT_TRUE(run.driver.run_until_idle());
  }

  harness::Running run = harness::start();
};

TEST_F(MainWindow, IsBuiltFromTheConfigurationEntryOnTheWorkspaceStartPage) {
  const auto& context = app().context<config::AppContext>();
  const platform::WindowSettings* entry = context.config.find_window("main");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(main().settings, *entry);
  EXPECT_EQ(main().title, "Velmiron");
  EXPECT_EQ(hrefs(main().loads), std::vector<std::string>{"https://work.example.com/workspace"});
  EXPECT_EQ(run.driver.window_labels(), std::vector<std::string>{"main"});
}

TEST_F(MainWindow, NavigationGuard) {
  struct Case {
    const char* address;
    bool loads;
    const char* opener;  // handed to the browser, or ""
    bool sign_in;
  };
  const Case cases[] = {
      {"https://work.example.com/projects/7?tab=1#x", true, "", false},
      {"HTTPS://WORK.EXAMPLE.COM/messages", true, "", false},
      {"about:blank", true, "", false},
      {"https://work.example.com./workspace", false, "https://work.example.com./workspace", false},
      {"https://sub.work.example.com/", false, "https://sub.work.example.com/", false},
      {"http://work.example.com/workspace", false, "http://work.example.com/workspace", false},
      {"mailto:a@example.com", false, "mailto:a@example.com", false},
      {"https://example.org/a?b=1#c", false, "https://example.org/a?b=1#c", false},
      {"https://example.com/pricing", false, "https://example.com/pricing", false},
      {"https://www.example.com/fr/login", false, "", true},
      {"https://example.com/forgot-password?x=1", false, "", true},
      {"file:///etc/passwd", false, "", false},
      {"javascript:alert(1)", false, "", false},
      {"velmiron://open?path=/x", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::size_t loads_before = main().loads.size();
    const std::size_t opened_before = run.driver.opener_calls().size();
    auto allowed = run.driver.page_navigates("main", url(c.address));
    ASSERT_TRUE(allowed.ok());
    ASSERT_TRUE(run.driver.run_until_idle());
    EXPECT_EQ(*allowed, c.loads);
    auto calls = opened(run.driver);
    std::vector<std::string> new_calls(calls.begin() + static_cast<std::ptrdiff_t>(opened_before),
                                       calls.end());
    EXPECT_EQ(new_calls, std::string(c.opener).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.opener});
    auto loads = hrefs(main().loads);
    std::vector<std::string> new_loads(loads.begin() + static_cast<std::ptrdiff_t>(loads_before),
                                       loads.end());
    if (c.loads) {
      EXPECT_EQ(new_loads, std::vector<std::string>{std::string(url(c.address).href())});
    } else if (c.sign_in) {
      EXPECT_EQ(new_loads, std::vector<std::string>{"https://work.example.com/desktop/sign-in"});
    } else {
      EXPECT_TRUE(new_loads.empty());
    }
  }
}

TEST_F(MainWindow, SignInRedirectLoadsTheSignInPageBeforeTheGuardAnswers) {
  // Hidden, showing the sign-in page already: it is loaded again and the window shown.
  ASSERT_TRUE(run.driver.press_close_button("main").ok());
  ASSERT_TRUE(run.driver.page_navigates("main", url("https://work.example.com/desktop/sign-in")).ok());
  const std::size_t from = run.driver.requests().size();
  const std::size_t loads_before = main().loads.size();
  auto allowed = run.driver.page_navigates("main", url("https://example.com/login"));
  ASSERT_TRUE(allowed.ok());
  EXPECT_FALSE(*allowed);
  // No loop turn in between: the guard did it all on the main thread before answering.
  EXPECT_EQ(requests_for(run.driver, "main", from),
            (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_EQ(main().loads.size(), loads_before + 1);
  EXPECT_EQ(main().loads.back().href(), "https://work.example.com/desktop/sign-in");
  EXPECT_TRUE(main().visible);
}

TEST_F(MainWindow, CallWindowGuardsActOnTheMainWindow) {
  open_call_window();
  ASSERT_TRUE(run.driver.press_close_button("main").ok());
  ASSERT_FALSE(main().visible);
  auto allowed = run.driver.page_navigates("call-7", url("https://example.com/login"));
  ASSERT_TRUE(allowed.ok());
  EXPECT_FALSE(*allowed);
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(hrefs(run.driver.window("call-7")->loads),
            std::vector<std::string>{"https://work.example.com/calls/7"});
  EXPECT_EQ(main().loads.back().href(), "https://work.example.com/desktop/sign-in");
  EXPECT_TRUE(main().visible);
}

TEST_F(MainWindow, NewWindowGuard) {
  harness::EventLog navigate(app(), "desktop://navigate");
  open_call_window();
  struct Case {
    const char* address;
    std::vector<std::string> events;
    const char* opener;
    bool sign_in;
  };
  const Case cases[] = {
      {"https://work.example.com/projects/7?tab=board#top",
       {R"({"path":"/projects/7?tab=board"})"},
       "",
       false},
      {"https://work.example.com/projects/7?", {R"({"path":"/projects/7?"})"}, "", false},
      {"https://work.example.com//evil.example/x", {}, "", false},
      {"about:blank", {}, "", false},
      {"https://example.com/register/", {}, "", true},
      {"https://example.org/x", {}, "https://example.org/x", false},
      {"ftp://example.com/", {}, "", false},
  };
  for (const char* label : {"main", "call-7"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(label) + " " + c.address);
      const std::size_t events_before = navigate.payloads().size();
      const std::size_t opened_before = run.driver.opener_calls().size();
      const std::size_t loads_before = main().loads.size();
      const std::size_t from = run.driver.requests().size();
      ASSERT_TRUE(run.driver.page_requests_new_window(label, url(c.address)).ok());
      ASSERT_TRUE(run.driver.run_until_idle());
      auto events = navigate.payloads();
      EXPECT_EQ(
          std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end()),
          c.events);
      EXPECT_EQ(run.driver.opener_calls().size() - opened_before, std::string(c.opener).empty() ? 0u : 1u);
      EXPECT_EQ(main().loads.size() - loads_before, c.sign_in ? 1u : 0u);
      bool shows_main = std::string_view(c.address).starts_with("https://work.example.com") || c.sign_in;
      auto made = requests_for(run.driver, "main", from);
      EXPECT_EQ(std::find(made.begin(), made.end(), "show") != made.end(), shows_main);
      EXPECT_EQ(run.driver.window_labels(), (std::vector<std::string>{"main", "call-7"}));
    }
  }
}

TEST_F(MainWindow, ShowBringsBackAHiddenOrMinimisedWindow) {
  ASSERT_TRUE(app().get_window("main")->minimize().ok());
  ASSERT_TRUE(app().get_window("main")->hide().ok());
  const std::size_t from = run.driver.requests().size();
  main_window::show(app());
  EXPECT_EQ(requests_for(run.driver, "main", from),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_FALSE(main().minimized);
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
}

TEST_F(MainWindow, ShowMakesEveryRequestWhenOneFails) {
  ASSERT_TRUE(app().get_window("main")->hide().ok());
  run.driver.fail("unminimize", "refused", {.target = std::string("main")});
  const std::size_t from = run.driver.requests().size();
  main_window::show(app());
  EXPECT_EQ(requests_for(run.driver, "main", from),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
}

TEST_F(MainWindow, ShowPathRoutesOnlyWorkspacePaths) {
  harness::EventLog navigate(app(), "desktop://navigate");
  for (const char* bad : {"projects", "//projects", "/a\\b", ""}) {
    ASSERT_TRUE(app().get_window("main")->hide().ok());
    main_window::show_path(app(), bad);
    EXPECT_TRUE(main().visible) << bad;
  }
  EXPECT_TRUE(navigate.payloads().empty());
  main_window::show_path(app(), "/projects");
  EXPECT_EQ(navigate.payloads(), std::vector<std::string>{R"({"path":"/projects"})"});
  EXPECT_EQ(main().loads.size(), 1u);  // the page routes by itself; nothing is loaded
}

TEST_F(MainWindow, OpenPathLoadsFirstThenShows) {
  ASSERT_TRUE(app().get_window("main")->hide().ok());
  std::size_t from = run.driver.requests().size();
  main_window::open_path(app(), "projects/7");
  EXPECT_EQ(requests_for(run.driver, "main", from),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(main().loads.size(), 1u);

  from = run.driver.requests().size();
  main_window::open_path(app(), "/projects/7?tab=2");
  EXPECT_EQ(requests_for(run.driver, "main", from),
            (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(main().loads.back().href(), "https://work.example.com/projects/7?tab=2");
}

TEST_F(MainWindow, SignInFromAnotherThreadIsQueuedForTheLoop) {
  const std::size_t loads_before = main().loads.size();
  std::thread([app = app()] { main_window::show_sign_in(app); }).join();
  EXPECT_EQ(main().loads.size(), loads_before);
  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_EQ(main().loads.size(), loads_before + 1);
  EXPECT_EQ(main().loads.back().href(), "https://work.example.com/desktop/sign-in");
}

TEST_F(MainWindow, BrowserGetsTheWholeAddressAndItsFailureIsQuiet) {
  main_window::open_in_browser(app(), url("https://example.org/a?b#c"));
  ASSERT_EQ(run.driver.opener_calls().size(), 1u);
  EXPECT_EQ(run.driver.opener_calls().back().url, "https://example.org/a?b#c");
  EXPECT_EQ(run.driver.opener_calls().back().with, std::nullopt);

  run.driver.fail("open_url", "no handler for the scheme");
  ::testing::internal::CaptureStderr();
  main_window::open_in_browser(app(), url("tel:+15551234"));
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(run.driver.requests().empty());
  EXPECT_EQ(run.driver.requests().back().name, "open_url");
  EXPECT_FALSE(run.driver.requests().back().ok);
}

TEST(MainWindowAbsent, OperationsDoNothingBeforeTheWindowExists) {
  harness::Running run = harness::start();
  main_window::show(run.handle());
  main_window::show_path(run.handle(), "/projects");
  main_window::open_path(run.handle(), "/projects");
  app_windows::show_main_window(run.handle(), std::nullopt);
  EXPECT_EQ(run.driver.window("main"), nullptr);
  for (const auto& request : run.driver.requests()) EXPECT_NE(request.target, "main") << request.name;
}

}  // namespace
