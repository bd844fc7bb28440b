#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "src/app_windows.hpp"
#include "src/commands.hpp"

namespace {

using harness::url;
using nlohmann::json;

struct Reply {
  bool ok;
  json value;
};

// Runs the loop until `done` holds; a reply from a worker thread wakes no loop turn, so this polls.
bool run_until(platform::headless::Driver& driver, const std::function<bool()>& done,
               std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    driver.run_until_idle();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class AppWindows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }

  platform::AppHandle app() const { return run.handle(); }

  // Dispatches one page call from the window `from` and runs the loop until its one reply arrives.
  Reply served(std::string command, json args, std::string from = "main") {
    auto replies = std::make_shared<std::vector<Reply>>();
    auto mutex = std::make_shared<std::mutex>();
    platform::Invoke call{std::move(command),
                          std::move(args),
                          {},
                          app().get_window(from)->webview(),
                          platform::InvokeResolver([replies, mutex](platform::InvokeResponse response) {
                            std::lock_guard lock(*mutex);
                            replies->push_back({response.ok, std::get<json>(response.value)});
                          }),
                          {}};
    EXPECT_TRUE(velmiron_desktop::dispatch_command(call));
    auto count = [&] {
      std::lock_guard lock(*mutex);
      return replies->size();
    };
    EXPECT_TRUE(run_until(run.driver, [&] { return count() >= 1; }));
    EXPECT_TRUE(run.driver.run_until_idle());
    std::lock_guard lock(*mutex);
    EXPECT_EQ(replies->size(), 1u);
    return replies->empty() ? Reply{false, "no reply"} : replies->front();
  }
  Reply open(std::string kind, std::string path) {
    return served("open_app_window", json{{"kind", std::move(kind)}, {"path", std::move(path)}});
  }

  std::optional<std::string> remembered(const std::string& label) const {
    auto guard = app().state<app_windows::OpenWindows>().lock();
    auto it = guard->paths.find(label);
    if (it == guard->paths.end()) return std::nullopt;
    return it->second;
  }
  std::size_t remembered_count() const {
    return app().state<app_windows::OpenWindows>().lock()->paths.size();
  }

  harness::Running run = harness::start();
};

TEST(PopOut, KindsAndPaths) {
  using app_windows::AppWindowKind;
  struct Case {
    const char* kind;
    std::string path;
    std::optional<std::string> label;
  };
  const std::string id64(64, 'a');
  const std::vector<Case> cases = {
      {"timer", "/time-popup/42", "timer-42"},
      {"timer", "/time-popup/", std::nullopt},
      {"timer", "/time-popup/" + id64, "timer-" + id64},
      {"timer", "/time-popup/" + id64 + "a", std::nullopt},
      {"timer", "/time-popup/4/2", std::nullopt},
      {"timer", "/calls/42", std::nullopt},
      {"Timer", "/time-popup/42", std::nullopt},
      {"TIMER", "/time-popup/42", std::nullopt},
      {"call", "/calls/direct/7f3a", "call-7f3a"},
      {"call", "/calls/7f3a", "call-7f3a"},
      {"call", "/calls/direct", "call-direct"},
      {"call", "/calls/Ab-9", "call-Ab-9"},
      {"call", "/calls/incoming/7f3a", std::nullopt},
      {"call", "/calls/direct/a/b", std::nullopt},
      {"call", "/calls/7f3a?x=1", std::nullopt},
      {"call", "/calls/7f3a#x", std::nullopt},
      {"call", "/calls/..", std::nullopt},
      {"call", "/calls/", std::nullopt},
      {"call", "/calls/direct/", std::nullopt},
      {"call", "/calls/a_b", std::nullopt},
      {"call", "/calls/\xc3\xa9", std::nullopt},
      {"call", "//calls/7", std::nullopt},
      {"Call", "/calls/7", std::nullopt},
      {"", "/calls/7", std::nullopt},
      {"call ", "/calls/7", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.path);
    auto got = app_windows::pop_out(c.kind, c.path);
    ASSERT_EQ(got.has_value(), c.label.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, *c.label);
    EXPECT_EQ(got->second, std::string(c.kind) == "timer" ? AppWindowKind::kTimer : AppWindowKind::kCall);
  }
}

TEST(AppWindowLabel, PrefixDecides) {
  for (const char* yes : {"incoming-call", "call-", "call-7", "timer-", "timer-x/y"}) {
    EXPECT_TRUE(app_windows::is_app_window_label(yes)) << yes;
  }
  for (const char* no : {"main", "", "incoming-call-2", "Call-7", "call", "timer", "xcall-7"}) {
    EXPECT_FALSE(app_windows::is_app_window_label(no)) << no;
  }
}

TEST(ClosedWindowPayload, CompactLabelThenPath) {
  EXPECT_EQ((app_windows::ClosedWindow{"call-7", "/calls/7"}.to_json().dump()),
            R"({"label":"call-7","path":"/calls/7"})");
  EXPECT_EQ((app_windows::ClosedWindow{"timer-1", std::nullopt}.to_json().dump()),
            R"({"label":"timer-1","path":null})");
}

TEST(CornerPosition, PrimaryMonitorPhysicalToLogical) {
  struct Case {
    std::vector<platform::Monitor> monitors;
    std::optional<std::size_t> primary;
    std::optional<std::pair<double, double>> expected;
  };
  auto monitor = [](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double s) {
    platform::Monitor m;
    m.name = "m";
    m.position = {x, y};
    m.size = {w, h};
    m.work_area = {{x, y}, {w, h}};
    m.scale_factor = s;
    return m;
  };
  const std::vector<Case> cases = {
      {{monitor(0, 0, 2880, 1800, 2)}, 0, std::pair{1056.0, 652.0}},
      {{monitor(0, 0, 1920, 1080, 1)}, 0, std::pair{1536.0, 832.0}},
      {{monitor(0, 0, 800, 600, 1), monitor(-1920, 100, 1920, 1080, 1)}, 1, std::pair{-384.0, 932.0}},
      {{monitor(0, 0, 1920, 1080, 1)}, std::nullopt, std::nullopt},
      {{monitor(0, 0, 1920, 1080, 0)}, 0, std::nullopt},
      {{monitor(0, 0, 1920, 1080, -1)}, 0, std::nullopt},
      {{monitor(0, 0, 1920, 1080, std::nan(""))}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    platform::headless::Options options;
    options.monitors = c.monitors;
    options.primary = c.primary;
    auto run = harness::start({}, options);
    ASSERT_TRUE(run.driver.run_until_idle());
    EXPECT_EQ(app_windows::corner_position(run.handle(), 360, 176), c.expected);
  }
}

TEST_F(AppWindows, IncomingCallWindowSettingsAndAttention) {
  auto reply = served("show_incoming_call", json{{"sessionId", "s1"}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, json(nullptr));
  const auto* w = run.driver.window("incoming-call");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url->href(), "https://work.example.com/calls/incoming/s1");
  EXPECT_EQ(w->title, "Incoming call");
  EXPECT_EQ(w->settings.width, 360);
  EXPECT_EQ(w->settings.height, 176);
  EXPECT_FALSE(w->settings.resizable);
  EXPECT_FALSE(w->settings.decorations);
  EXPECT_TRUE(w->settings.always_on_top);
  EXPECT_FALSE(w->settings.focus);
  EXPECT_FALSE(w->settings.center);
  // The default headless monitor is 1920 x 1080 at scale 1.
  EXPECT_EQ(w->settings.x, 1536);
  EXPECT_EQ(w->settings.y, 832);
  EXPECT_EQ(remembered("incoming-call"), "/calls/incoming/s1");
  EXPECT_EQ(run.driver.window("main")->attention_requests,
            (std::vector<std::optional<platform::UserAttention>>{platform::UserAttention::kCritical}));

  // A second call re-uses the window: new page, same place, attention again.
  ASSERT_TRUE(run.driver.move_window("incoming-call", {10, 20}).ok());
  ASSERT_TRUE(served("show_incoming_call", json{{"sessionId", "s2"}}).ok);
  EXPECT_EQ(run.driver.window_labels(), (std::vector<std::string>{"main", "incoming-call"}));
  w = run.driver.window("incoming-call");
  EXPECT_EQ(w->url->href(), "https://work.example.com/calls/incoming/s2");
  EXPECT_EQ(w->position, (platform::PhysicalPosition{10, 20}));
  EXPECT_EQ(remembered("incoming-call"), "/calls/incoming/s2");
  EXPECT_EQ(run.driver.window("main")->attention_requests.size(), 2u);

  // Its page follows the link rules: a link off the workspace goes to the default handler.
  EXPECT_FALSE(run.driver.page_navigates("incoming-call", url("https://elsewhere.example.org/x")).value());
  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_FALSE(run.driver.opener_calls().empty());
  EXPECT_EQ(run.driver.opener_calls().back().url, "https://elsewhere.example.org/x");
}

TEST_F(AppWindows, BadSessionIdsTouchNoWindow) {
  const std::vector<std::string> bad = {
      "", std::string(65, 'a'), "a_b", "\xc3\xa9", "a/b", "a?b", "a#b", "..", std::string(1 << 20, 'a')};
  for (const std::string& id : bad) {
    auto reply = served("show_incoming_call", json{{"sessionId", id}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "invalid call") << id.substr(0, 10);
  }
  EXPECT_EQ(run.driver.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(remembered_count(), 0u);
  EXPECT_TRUE(run.driver.window("main")->attention_requests.empty());
  auto missing = served("show_incoming_call", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("invalid args `sessionId` for command"));
  EXPECT_TRUE(served("show_incoming_call", json{{"sessionId", std::string(64, 'Z')}}).ok);
}

TEST_F(AppWindows, IncomingCallBuildFailureRemembersNothing) {
  run.driver.fail("create_window", "the window system refused", "incoming-call");
  auto reply = served("show_incoming_call", json{{"sessionId", "s1"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "the window system refused");
  EXPECT_EQ(remembered_count(), 0u);
  EXPECT_TRUE(run.driver.window("main")->attention_requests.empty());
}

TEST_F(AppWindows, TimerAndCallWindowSettings) {
  auto timer = open("timer", "/time-popup/42");
  ASSERT_TRUE(timer.ok) << timer.value;
  EXPECT_EQ(timer.value, "timer-42");
  const auto* t = run.driver.window("timer-42");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->url->href(), "https://work.example.com/time-popup/42");
  EXPECT_EQ(t->title, "Velmiron timer");
  EXPECT_EQ(t->settings.width, 420);
  EXPECT_EQ(t->settings.height, 620);
  EXPECT_FALSE(t->settings.resizable);
  EXPECT_TRUE(t->settings.always_on_top);
  EXPECT_TRUE(t->settings.center);
  EXPECT_TRUE(t->settings.focus);
  EXPECT_TRUE(t->settings.decorations);
  EXPECT_FALSE(t->settings.min_width.has_value());

  auto call = open("call", "/calls/direct/7f3a");
  EXPECT_EQ(call.value, "call-7f3a");
  const auto* c = run.driver.window("call-7f3a");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->title, "Velmiron call");
  EXPECT_EQ(c->settings.width, 1100);
  EXPECT_EQ(c->settings.height, 760);
  EXPECT_EQ(c->settings.min_width, 640);
  EXPECT_EQ(c->settings.min_height, 480);
  EXPECT_TRUE(c->settings.resizable);
  EXPECT_FALSE(c->settings.always_on_top);
  EXPECT_TRUE(c->settings.center);
  EXPECT_EQ(remembered("call-7f3a"), "/calls/direct/7f3a");
  EXPECT_EQ(remembered("timer-42"), "/time-popup/42");
}

TEST_F(AppWindows, OpenWindowIsReusedUnchanged) {
  ASSERT_TRUE(open("call", "/calls/direct/7f3a").ok);
  ASSERT_TRUE(
      run.driver.finish_page_load("call-7f3a", url("https://work.example.com/calls/7f3a/notes")).ok());
  ASSERT_TRUE(run.handle().get_window("call-7f3a")->minimize().ok());
  const auto loads = run.driver.window("call-7f3a")->loads.size();
  const auto before = run.driver.requests().size();

  auto again = open("call", "/calls/7f3a");
  EXPECT_EQ(again.value, "call-7f3a");
  EXPECT_EQ(run.driver.window_labels(), (std::vector<std::string>{"main", "call-7f3a"}));
  EXPECT_EQ(run.driver.window("call-7f3a")->loads.size(), loads);
  EXPECT_EQ(remembered("call-7f3a"), "/calls/7f3a/notes");
  std::vector<std::string> asked;
  for (std::size_t i = before; i < run.driver.requests().size(); ++i) {
    if (run.driver.requests()[i].target == "call-7f3a") asked.push_back(run.driver.requests()[i].name);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_FALSE(run.driver.window("call-7f3a")->minimized);
}

TEST_F(AppWindows, RefusedKindsAndPaths) {
  struct Case {
    const char* kind;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"timer", "/projects/7", "/projects/7 can't open in its own window"},
      {"Timer", "/time-popup/42", "/time-popup/42 can't open in its own window"},
      {"timer", "/time-popup/", "/time-popup/ can't open in its own window"},
      {"call", "/calls/incoming/7f3a", "/calls/incoming/7f3a can't open in its own window"},
      {"call", "/calls/7f3a?x=1", "/calls/7f3a?x=1 can't open in its own window"},
      {"call", "/calls/", "/calls/ can't open in its own window"},
      {"call", "//calls/7", "//calls/7 can't open in its own window"},
      {"call", "\\calls\\7", "\\calls\\7 can't open in its own window"},
  };
  for (const Case& c : cases) {
    auto reply = open(c.kind, c.path);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
  }
  EXPECT_EQ(run.driver.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(remembered_count(), 0u);
  auto no_path = served("open_app_window", json{{"kind", "call"}});
  EXPECT_TRUE(
      no_path.value.get<std::string>().starts_with("invalid args `path` for command `open_app_window`"));
  // The kind is read first.
  auto neither = served("open_app_window", json{{"kind", 1}, {"path", 2}});
  EXPECT_TRUE(
      neither.value.get<std::string>().starts_with("invalid args `kind` for command `open_app_window`"));
}

TEST_F(AppWindows, FailedBuildForgetsTheEntry) {
  run.driver.fail("create_window", "label in use", "timer-9");
  auto reply = open("timer", "/time-popup/9");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "label in use");
  EXPECT_FALSE(remembered("timer-9").has_value());
}

TEST_F(AppWindows, TrackPageRecordsFinishedWorkspaceLoads) {
  ASSERT_TRUE(open("call", "/calls/7f3a").ok);
  ASSERT_TRUE(run.driver.start_page_load("call-7f3a", url("https://work.example.com/calls/started")).ok());
  EXPECT_EQ(remembered("call-7f3a"), "/calls/7f3a");
  ASSERT_TRUE(
      run.driver.finish_page_load("call-7f3a", url("https://work.example.com/calls/7f3a/notes?tab=2#x"))
          .ok());
  EXPECT_EQ(remembered("call-7f3a"), "/calls/7f3a/notes");
  for (const char* other : {"https://other.example.com/a", "http://work.example.com/b",
                            "https://work.example.com:8443/c", "https://work.example.com.evil.org/d"}) {
    ASSERT_TRUE(run.driver.finish_page_load("call-7f3a", url(other)).ok());
    EXPECT_EQ(remembered("call-7f3a"), "/calls/7f3a/notes") << other;
  }
  // A link leaving the workspace goes to the default handler, a new-window request to the main window.
  EXPECT_FALSE(run.driver.page_navigates("call-7f3a", url("https://other.example.com/a")).value());
  harness::EventLog navigate(app(), "desktop://navigate");
  ASSERT_TRUE(
      run.driver.page_requests_new_window("call-7f3a", url("https://work.example.com/messages")).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(run.driver.opener_calls().back().url, "https://other.example.com/a");
  EXPECT_EQ(navigate.payloads(), std::vector<std::string>{R"({"path":"/messages"})"});
}

TEST_F(AppWindows, ClosingSendsTheLastPathToTheMainPage) {
  harness::EventLog closed(app(), "desktop://window-closed");
  ASSERT_TRUE(open("call", "/calls/7f3a").ok);
  ASSERT_TRUE(
      run.driver.finish_page_load("call-7f3a", url("https://work.example.com/calls/7f3a/notes")).ok());
  ASSERT_TRUE(open("timer", "/time-popup/1").ok);
  ASSERT_TRUE(served("show_incoming_call", json{{"sessionId", "s"}}).ok);

  // From its own page.
  EXPECT_EQ(served("close_current_window", json::object(), "call-7f3a").value, json(nullptr));
  // By label; "main" and other labels are never closed.
  EXPECT_EQ(served("close_app_window", json{{"label", "main"}}).value, json(nullptr));
  EXPECT_EQ(served("close_app_window", json{{"label", "call-gone"}}).value, json(nullptr));
  EXPECT_EQ(served("close_current_window", json::object(), "main").value, json(nullptr));
  EXPECT_TRUE(served("close_app_window", json{{"label", "timer-1"}}).ok);
  EXPECT_TRUE(served("close_incoming_call", json::object()).ok);
  EXPECT_TRUE(served("close_incoming_call", json::object()).ok);

  EXPECT_EQ(run.driver.window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(run.driver.window("main")->destroyed);
  EXPECT_EQ(closed.payloads(), (std::vector<std::string>{
                                   R"({"label":"call-7f3a","path":"/calls/7f3a/notes"})",
                                   R"({"label":"timer-1","path":"/time-popup/1"})",
                                   R"({"label":"incoming-call","path":"/calls/incoming/s"})",
                               }));
  EXPECT_EQ(remembered_count(), 0u);
}

TEST_F(AppWindows, ClosedWithoutEntryOrPoisonedStateSendsNull) {
  harness::EventLog closed(app(), "desktop://window-closed");
  app_windows::closed(app(), "main");
  app_windows::closed(app(), "other");
  app_windows::closed(app(), "timer-5");
  ASSERT_TRUE(open("timer", "/time-popup/6").ok);
  platform::poison_for_testing(app().state<app_windows::OpenWindows>());
  ASSERT_TRUE(run.driver.press_close_button("timer-6").ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(closed.payloads(), (std::vector<std::string>{R"({"label":"timer-5","path":null})",
                                                         R"({"label":"timer-6","path":null})"}));
  // Nothing is stored while the state is poisoned, and commands still succeed.
  EXPECT_TRUE(open("call", "/calls/8").ok);
  EXPECT_FALSE(remembered("call-8").has_value());
}

TEST_F(AppWindows, ManyDistinctWindowsEachAnsweredOnce) {
  auto replies = std::make_shared<std::vector<Reply>>();
  auto mutex = std::make_shared<std::mutex>();
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i) {
    platform::Invoke call{"open_app_window",
                          json{{"kind", "timer"}, {"path", "/time-popup/" + std::to_string(i)}},
                          {},
                          app().get_window("main")->webview(),
                          platform::InvokeResolver([replies, mutex](platform::InvokeResponse response) {
                            std::lock_guard lock(*mutex);
                            replies->push_back({response.ok, std::get<json>(response.value)});
                          }),
                          {}};
    ASSERT_TRUE(velmiron_desktop::dispatch_command(call));
  }
  auto count = [&] {
    std::lock_guard lock(*mutex);
    return replies->size();
  };
  ASSERT_TRUE(run_until(
      run.driver, [&] { return count() >= kCalls; }, std::chrono::seconds(60)));
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(count(), static_cast<std::size_t>(kCalls));
  for (const Reply& r : *replies) EXPECT_TRUE(r.ok) << r.value;
  EXPECT_EQ(run.driver.window_labels().size(), static_cast<std::size_t>(kCalls + 1));
  EXPECT_EQ(remembered_count(), static_cast<std::size_t>(kCalls));
}

TEST_F(AppWindows, WindowClosedWhileItsBuildIsInFlight) {
  harness::EventLog closed(app(), "desktop://window-closed");
  auto replies = std::make_shared<std::vector<Reply>>();
  auto mutex = std::make_shared<std::mutex>();
  platform::Invoke call{"open_app_window",
                        json{{"kind", "call"}, {"path", "/calls/q"}},
                        {},
                        app().get_window("main")->webview(),
                        platform::InvokeResolver([replies, mutex](platform::InvokeResponse response) {
                          std::lock_guard lock(*mutex);
                          replies->push_back({response.ok, std::get<json>(response.value)});
                        }),
                        {}};
  ASSERT_TRUE(velmiron_desktop::dispatch_command(call));
  // Close it on the main thread as soon as it exists, before the worker has its reply.
  ASSERT_TRUE(run_until(run.driver, [&] { return run.handle().get_window("call-q").has_value(); }));
  app_windows::close_app_window(app(), "call-q");
  ASSERT_TRUE(run_until(run.driver, [&] {
    std::lock_guard lock(*mutex);
    return !replies->empty();
  }));
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().value, "call-q");
  EXPECT_EQ(run.driver.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(remembered_count(), 0u);
  EXPECT_EQ(closed.payloads(), std::vector<std::string>{R"({"label":"call-q","path":"/calls/q"})"});
}

}  // namespace
