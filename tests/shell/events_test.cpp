/*
 * Checks the event rules on their own: which names are valid, how targets are read from and
 * written to JSON, which listener targets an audience admits, and how the listener registry groups
 * listeners, removes them and answers queries. The registry cases add listeners by webview, event
 * name, target and id. They then collect, per webview, the ids a send would reach.
 */
#include "shell/events.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using platform::EventTarget;
using shell::events::Audience;
using Kind = EventTarget::Kind;

// Names may use Unicode letters and digits plus - / : _, and the empty name passes. Spaces, dots,
// quotes, backslashes, newlines, an emoji, invalid UTF-8 and a sequence cut short all fail.
TEST(EventName, TheRule) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"desktop://navigate", true},
      {"shell://close-requested", true},
      {"", true},
      {"a_b-c/d:e", true},
      {"\xC3\xA9v\xC3\xA9nement", true},   // é, Latin letters
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // CJK letters
      {"\xD9\xA3", true},                  // Arabic-Indic digit three
      {"desktop navigate", false},
      {"a.b", false},
      {"a'b", false},  // would end the delivery script's quoted name
      {"a\\b", false},
      {"a\nb", false},
      {"\xF0\x9F\x98\x80", false},  // an emoji is no letter
      {"bad\xFF", false},
      {"\xC3", false},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(shell::events::is_valid_name(c.name), c.valid) << c.name;
}

TEST(EventName, NativeSendError) {
  // check_name applies the same rule and quotes the rejected name in its error.
  EXPECT_TRUE(shell::events::check_name("desktop://navigate").ok());
  auto bad = shell::events::check_name("desktop navigate");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "only alphanumeric, '-', '/', ':', '_' permitted for event names: \"desktop navigate\"");
}

// The kind must match exactly, including case. Kinds that need a label must have a string one,
// while Any drops a given label. Each parsed target, written back with target_json, parses to the
// same value.
TEST(EventTarget, ParseAndWrite) {
  struct Case {
    const char* json;
    bool ok;
    EventTarget target;
  };
  const Case cases[] = {
      {R"({"kind":"Any"})", true, {Kind::kAny, ""}},
      {R"({"kind":"App"})", true, {Kind::kApp, ""}},
      {R"({"kind":"AnyLabel","label":"main"})", true, {Kind::kAnyLabel, "main"}},
      {R"({"kind":"Window","label":"main"})", true, {Kind::kWindow, "main"}},
      {R"({"kind":"Webview","label":"w"})", true, {Kind::kWebview, "w"}},
      {R"({"kind":"WebviewWindow","label":"call-1"})", true, {Kind::kWebviewWindow, "call-1"}},
      {R"({"kind":"Any","label":"ignored"})", true, {Kind::kAny, ""}},
      {R"({"kind":"Window"})", false, {}},
      {R"({"kind":"Window","label":3})", false, {}},
      {R"({"kind":"window","label":"main"})", false, {}},
      {R"({})", false, {}},
      {R"("Any")", false, {}},
  };
  for (const Case& c : cases) {
    auto parsed = shell::events::parse_target(nlohmann::json::parse(c.json));
    ASSERT_EQ(parsed.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(*parsed, c.target) << c.json;
    auto again = shell::events::parse_target(shell::events::target_json(*parsed));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.target);
  }
  EXPECT_EQ(shell::events::parse_target(nlohmann::json::parse(R"({"kind":"Window"})")).error(),
            "missing field `label`");
}

// Each row lists, per listener, whether the audience admits it. A label audience admits every kind
// naming that label but not App. A window audience admits only Any, plus Window and WebviewWindow
// of that label. An emit_to with an Any target admits only Any listeners.
TEST(Audience, WhichListenersASendReaches) {
  const EventTarget listeners[] = {
      {Kind::kAny, ""},
      {Kind::kAnyLabel, "main"},
      {Kind::kAnyLabel, "call-1"},
      {Kind::kWindow, "main"},
      {Kind::kWindow, "call-1"},
      {Kind::kWebviewWindow, "main"},
      {Kind::kWebviewWindow, "call-1"},
      {Kind::kWebview, "main"},
      {Kind::kApp, ""},
  };
  struct Case {
    const char* name;
    Audience audience;
    std::vector<bool> reached;  // per listener above
  };
  const Case cases[] = {
      {"to the label main",
       Audience::label("main"),
       {true, true, false, true, false, true, false, true, false}},
      {"window events of main",
       Audience::window("main"),
       {true, false, false, true, false, true, false, false, false}},
      {"to all", Audience::all(), {true, true, true, true, true, true, true, true, true}},
      {"emit_to App",
       Audience::target({Kind::kApp, ""}),
       {true, false, false, false, false, false, false, false, true}},
      {"emit_to Any",
       Audience::target({Kind::kAny, ""}),
       {true, false, false, false, false, false, false, false, false}},
      {"emit_to Window call-1",
       Audience::target({Kind::kWindow, "call-1"}),
       {true, false, true, false, true, false, true, false, false}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(listeners); ++i) {
      EXPECT_EQ(c.audience.admits(listeners[i]), c.reached[i])
          << c.name << ", listener " << shell::events::target_json(listeners[i]).dump();
    }
  }
}

// for_each_audience calls back once per webview with the ids reached. Webviews come in name order
// and ids in the order they were added, and an event with no listeners makes no call.
TEST(ListenerRegistry, CollectsPerWebviewAndRemovesEverywhere) {
  shell::events::ListenerRegistry registry;
  registry.add("main", "desktop://navigate", {Kind::kAny, ""}, 1);
  registry.add("main", "desktop://navigate", {Kind::kWebviewWindow, "call-1"}, 2);
  registry.add("call-1", "desktop://navigate", {Kind::kAny, ""}, 3);
  registry.add("call-1", "desktop://navigate", {Kind::kWebviewWindow, "call-1"}, 4);
  registry.add("call-1", "other", {Kind::kAny, ""}, 5);

  auto collect = [&](std::string_view event, const Audience& audience) {
    std::vector<std::pair<std::string, std::vector<platform::EventId>>> out;
    registry.for_each_audience(event, audience, [&](std::string_view webview, const auto& ids) {
      out.emplace_back(std::string(webview), ids);
    });
    return out;
  };
  using Got = std::vector<std::pair<std::string, std::vector<platform::EventId>>>;
  EXPECT_EQ(collect("desktop://navigate", Audience::label("main")), (Got{{"call-1", {3}}, {"main", {1}}}));
  EXPECT_EQ(collect("desktop://navigate", Audience::label("call-1")),
            (Got{{"call-1", {3, 4}}, {"main", {1, 2}}}));
  EXPECT_EQ(collect("nothing", Audience::all()), Got{});

  registry.remove("desktop://navigate", 3);
  registry.remove("other", 1);  // another name: stays
  EXPECT_EQ(collect("desktop://navigate", Audience::all()), (Got{{"call-1", {4}}, {"main", {1, 2}}}));
}

// Only Window and WebviewWindow targets naming the label count as a window listener. They count
// from any webview, but only for the same event name.
TEST(ListenerRegistry, WindowListenerForCloseRequests) {
  shell::events::ListenerRegistry registry;
  const char* kClose = "shell://close-requested";
  registry.add("call-1", kClose, {Kind::kAny, ""}, 1);
  registry.add("main", kClose, {Kind::kAnyLabel, "call-1"}, 2);
  registry.add("main", kClose, {Kind::kWebview, "call-1"}, 3);
  EXPECT_FALSE(registry.has_window_listener(kClose, "call-1"));
  registry.add("main", kClose, {Kind::kWindow, "call-1"}, 4);  // in another webview still counts
  EXPECT_TRUE(registry.has_window_listener(kClose, "call-1"));
  EXPECT_FALSE(registry.has_window_listener(kClose, "call-2"));
  registry.add("timer-1", kClose, {Kind::kWebviewWindow, "timer-1"}, 5);
  EXPECT_TRUE(registry.has_window_listener(kClose, "timer-1"));
  EXPECT_FALSE(registry.has_window_listener("shell://destroyed", "timer-1"));
}

// next_id is shared across threads: four threads taking 1000 ids each must get 4000 distinct ids.
TEST(ListenerRegistry, IdsAreUniqueAcrossThreads) {
  std::vector<std::vector<platform::EventId>> taken(4);
  std::vector<std::thread> threads;
  for (auto& ids : taken) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(shell::events::ListenerRegistry::next_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<platform::EventId> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
