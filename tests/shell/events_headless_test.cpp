/*
 * Drives the event bridge end to end in a headless app. Pages register listeners through
 * plugin:event|listen calls, and events come from the native handle, from page calls or from
 * driver actions on windows. Each test then reads back the scripts the driver evaluated in each
 * page. A delivery is one evaluated script that calls the page's listener function with the event
 * name, the JSON payload and an array of the listener ids it reached, so the helpers find
 * deliveries by their text and parse that array. Sends only queue work, so run_until_idle must run
 * before anything evaluated is read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bridge_fixture.hpp"
#include "shell/channel.hpp"

namespace {

using nlohmann::json;
using shell_test::BridgeApp;

// Registers a listener from the page of `label` and returns the id carried in the reply. The
// handler defaults to 9. When the call is refused the test is marked failed, and when there is no
// reply the function returns 0.
std::uint32_t listen(BridgeApp& app, const std::string& label, const std::string& event, const json& target,
                     std::uint32_t handler = 9) {
  auto reply =
      app.call(label, "plugin:event|listen", {{"event", event}, {"target", target}, {"handler", handler}});
  EXPECT_TRUE(reply && reply->shell_response == "ok") << (reply ? reply->body : "no reply");
  return reply ? reply->json().get<std::uint32_t>() : 0;
}

// Builds a target such as {"kind":"Window","label":"main"}. With no label only the kind is set,
// which is the form Any and App targets use and the form the missing-label error case relies on.
json kind(const char* k, const char* label = nullptr) {
  json t = {{"kind", k}};
  if (label) t["label"] = label;
  return t;
}

// The listener ids of the deliveries of `event` evaluated in the window since `from`.
std::vector<std::vector<std::uint32_t>> deliveries(BridgeApp& app, const std::string& label,
                                                   const std::string& event, std::size_t from = 0) {
  std::vector<std::vector<std::uint32_t>> out;
  const auto& scripts = app.evaluated(label);
  // Only scripts that carry this prefix for exactly this event count, so deliveries of other
  // events to the same page are skipped.
  const std::string mark = "fn({event: '" + event + "', payload: ";
  for (std::size_t i = from; i < scripts.size(); ++i) {
    const std::string& s = scripts[i];
    if (s.find(mark) == std::string::npos) continue;
    // The id array sits between the last "}, [" and the last "]) })()". For "...}, [3,5]) })()"
    // the substring starts at the '[' three characters past `open`, and the length close - open -
    // 2 makes it end at the ']', so "[3,5]" parses to {3, 5}.
    auto open = s.rfind("}, [");
    auto close = s.rfind("]) })()");
    out.push_back(json::parse(s.substr(open + 3, close - open - 2)).get<std::vector<std::uint32_t>>());
  }
  return out;
}

// A native send to the label evaluates exactly one script with this full text: the payload is
// dumped as compact JSON and the id returned by listen is the only entry of the array.
TEST(Events, ListenEvaluatesNothingThenADeliveryIsExact) {
  BridgeApp app;
  app.open("main");
  // The page records its listener from the reply: the native side runs no script for it.
  const auto before = app.evaluated("main").size();
  const std::uint32_t id = listen(app, "main", "desktop://set-status", kind("Window", "main"), 7);
  EXPECT_EQ(app.evaluated("main").size(), before);

  ASSERT_TRUE(
      app.handle()
          .events()
          .emit_to(platform::EventTarget::any_label("main"), "desktop://set-status", {{"status", "busy"}})
          .ok());
  // The send only queued work; the script is evaluated when the driver runs its loop.
  app.driver().run_until_idle();
  EXPECT_EQ(app.evaluated("main").back(),
            "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && "
            "fn({event: 'desktop://set-status', payload: {\"status\":\"busy\"}}, [" +
                std::to_string(id) + "]) })()");
}

// A send to the label main reaches, in the main page, the Any listener and the AnyLabel, Window
// and WebviewWindow listeners naming main, in the order they were added. Listeners naming call-1
// or timer-1, and the App listener, are not reached. In call-1 only the Any listener is reached,
// because its other listener names call-1.
TEST(Events, WhichListenersASendToMainReaches) {
  BridgeApp app;
  app.open("main");
  app.open("call-1");
  const std::string e = "desktop://navigate";
  const auto any = listen(app, "main", e, kind("Any"));
  const auto any_label = listen(app, "main", e, kind("AnyLabel", "main"));
  const auto window = listen(app, "main", e, kind("Window", "main"));
  const auto webview_window = listen(app, "main", e, kind("WebviewWindow", "main"));
  listen(app, "main", e, kind("WebviewWindow", "call-1"));
  listen(app, "main", e, kind("Window", "timer-1"));
  listen(app, "main", e, kind("App"));
  const auto call_any = listen(app, "call-1", e, kind("Any"));
  listen(app, "call-1", e, kind("WebviewWindow", "call-1"));

  // Counting from here leaves out the scripts evaluated while the listeners were being set up.
  const auto main_from = app.evaluated("main").size();
  const auto call_from = app.evaluated("call-1").size();
  ASSERT_TRUE(
      app.handle().events().emit_to(platform::EventTarget::any_label("main"), e, {{"path", "/p"}}).ok());
  app.driver().run_until_idle();
  using Ids = std::vector<std::vector<std::uint32_t>>;
  // Each page gets one delivery: all the listeners reached in a page share one script and one id
  // array.
  EXPECT_EQ(deliveries(app, "main", e, main_from), (Ids{{any, any_label, window, webview_window}}));
  EXPECT_EQ(deliveries(app, "call-1", e, call_from), (Ids{{call_any}}));
}

// Fifty sends from a second thread must each be evaluated once and in send order, while the driver
// loop runs on this thread.
TEST(Events, SendsFromAnotherThreadArriveInTheirOrder) {
  BridgeApp app;
  app.open("main");
  const auto id = listen(app, "main", "desktop://navigate", kind("Any"));
  const auto from = app.evaluated("main").size();
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(app.handle()
                      .events()
                      .emit_to(platform::EventTarget::any_label("main"), "desktop://navigate",
                               {{"path", "/" + std::to_string(i)}})
                      .ok());
    }
  });
  // The loop keeps running here while the sender works, and the wait ends once 50 new scripts have
  // been evaluated.
  app.driver().run_until([&] { return app.evaluated("main").size() >= from + 50; });
  sender.join();
  // A last idle run evaluates anything still queued, so the exact size check below also catches
  // extra deliveries.
  app.driver().run_until_idle();
  const auto& scripts = app.evaluated("main");
  ASSERT_EQ(scripts.size(), from + 50);
  for (int i = 0; i < 50; ++i) {
    // Script i carries the path /i, so any reordering fails at the first index that was swapped.
    EXPECT_NE(
        scripts[from + i].find("payload: {\"path\":\"/" + std::to_string(i) + "\"}}, [" + std::to_string(id)),
        std::string::npos)
        << i;
  }
}

// Each bad argument gets an error reply that names the argument and the command. The cases are a
// name with a space, a missing target, a Window target without a label, and handler values that
// are negative, fractional or beyond u32. The last case shows 1e20 written as a floating-point
// number.
TEST(Events, ListenArgumentErrors) {
  BridgeApp app;
  app.open("main");
  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"event", "desktop navigate"}, {"target", kind("Any")}, {"handler", 1}},
       "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, "
       "`-`, "
       "`/`, `:` and `_`."},
      {{{"event", "x"}, {"handler", 1}},
       "invalid args `target` for command `listen`: command listen missing required key target"},
      {{{"event", "x"}, {"target", kind("Window")}, {"handler", 1}},
       "invalid args `target` for command `listen`: missing field `label`"},
      {{{"event", "x"}, {"target", kind("Any")}, {"handler", -1}},
       "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32"},
      {{{"event", "x"}, {"target", kind("Any")}, {"handler", 2.5}},
       "invalid args `handler` for command `listen`: invalid type: floating point `2.5`, expected u32"},
      {{{"event", "x"}, {"target", kind("Any")}, {"handler", 1e20}},
       "invalid args `handler` for command `listen`: invalid type: floating point `100000000000000000000.0`, "
       "expected u32"},
  };
  for (const Case& c : cases) {
    auto reply = app.call("main", "plugin:event|listen", c.args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->shell_response, "error") << c.args;
    EXPECT_EQ(reply->json(), c.error) << c.args;
  }
}

// Unlisten takes the event name and the id and replies with null. After it, a send to all still
// reaches the other listener of the same event.
TEST(Events, UnlistenStopsDeliveryToThatListener) {
  BridgeApp app;
  app.open("main");
  const auto a = listen(app, "main", "x", kind("Any"));
  const auto b = listen(app, "main", "x", kind("Any"));
  auto reply = app.call("main", "plugin:event|unlisten", {{"event", "x"}, {"eventId", a}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "null");
  const auto from = app.evaluated("main").size();
  ASSERT_TRUE(app.handle().events().emit("x", nullptr).ok());
  app.driver().run_until_idle();
  EXPECT_EQ(deliveries(app, "main", "x", from), (std::vector<std::vector<std::uint32_t>>{{b}}));
}

// A page's emit reaches listeners in every page and also native listeners. The emit_to with a
// Window main target then reaches main's Any listener but not call-1's listener, whose target
// names call-1.
TEST(Events, PageEmitsReachPagesAndNativeListeners) {
  BridgeApp app;
  app.open("main");
  app.open("call-1");
  const auto in_main = listen(app, "main", "desktop://ping", kind("Any"));
  const auto in_call = listen(app, "call-1", "desktop://ping", kind("WebviewWindow", "call-1"));
  std::vector<std::string> native;
  app.handle().events().listen("desktop://ping", platform::EventTarget::any(),
                               [&](const platform::Event& e) { native.push_back(e.payload); });

  // The reply body is null, and native listeners receive the payload [1,2] as its JSON text.
  auto emitted = app.call("call-1", "plugin:event|emit", {{"event", "desktop://ping"}, {"payload", {1, 2}}});
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->body, "null");
  app.driver().run_until_idle();
  using Ids = std::vector<std::vector<std::uint32_t>>;
  EXPECT_EQ(deliveries(app, "main", "desktop://ping"), (Ids{{in_main}}));
  EXPECT_EQ(deliveries(app, "call-1", "desktop://ping"), (Ids{{in_call}}));

  // No payload is given here, so native listeners receive the text null.
  auto to = app.call("main", "plugin:event|emit_to",
                     {{"target", kind("Window", "main")}, {"event", "desktop://ping"}});
  ASSERT_TRUE(to);
  app.driver().run_until_idle();
  EXPECT_EQ(deliveries(app, "main", "desktop://ping"), (Ids{{in_main}, {in_main}}));
  EXPECT_EQ(deliveries(app, "call-1", "desktop://ping").size(), 1u) << "not its label";
  EXPECT_EQ(native, (std::vector<std::string>{"[1,2]", "null"}));
}

// A name with a space fails with the message shown, and a payload string that is not valid UTF-8
// fails as well. Neither send evaluates any script.
TEST(Events, NativeSendsWithABadNameOrPayloadFailAndSendNothing) {
  BridgeApp app;
  app.open("main");
  listen(app, "main", "x", kind("Any"));
  const auto from = app.evaluated("main").size();
  auto bad_name = app.handle().events().emit("desktop navigate", nullptr);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(),
            "only alphanumeric, '-', '/', ':', '_' permitted for event names: \"desktop navigate\"");
  EXPECT_FALSE(app.handle().events().emit("x", std::string("\xFF")).ok());
  app.driver().run_until_idle();
  EXPECT_EQ(app.evaluated("main").size(), from);
}

// When the driver makes evaluation fail, the native emit returns an error that carries the
// driver's message.
TEST(Events, AFailedEvaluationEndsTheSend) {
  BridgeApp app;
  app.open("main");
  listen(app, "main", "x", kind("Any"));
  app.driver().fail("eval", "the page is gone");
  auto sent = app.handle().events().emit("x", nullptr);
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().find("the page is gone"), std::string::npos);
}

// A close press on call-1 is held back only by a Window or WebviewWindow listener naming call-1,
// in whichever page that listener lives. Any and AnyLabel listeners, and listeners naming another
// label, let the window be destroyed. Each case builds a fresh app, so no listeners carry over
// between cases.
TEST(Events, OnlyAWindowListenerOfThatLabelKeepsAClosingWindowOpen) {
  struct Case {
    const char* name;
    std::string listener_page;
    json target;
    bool kept_open;
  };
  const Case cases[] = {
      {"no listener", "", {}, false},
      {"Any", "call-1", kind("Any"), false},
      {"AnyLabel of the window", "call-1", kind("AnyLabel", "call-1"), false},
      {"WebviewWindow of the window", "call-1", kind("WebviewWindow", "call-1"), true},
      {"Window of the window, from another page", "main", kind("Window", "call-1"), true},
      {"Window of another window", "call-1", kind("Window", "call-2"), false},
  };
  for (const Case& c : cases) {
    BridgeApp app;
    app.open("main");
    app.open("call-1");
    std::uint32_t id = 0;
    if (!c.listener_page.empty()) id = listen(app, c.listener_page, "shell://close-requested", c.target);
    // Scripts are counted in the page that holds the listener, or in main when there is no
    // listener.
    const auto from = app.evaluated(c.listener_page.empty() ? "main" : c.listener_page).size();
    ASSERT_TRUE(app.driver().press_close_button("call-1").ok());
    app.driver().run_until_idle();
    EXPECT_EQ(!app.driver().window("call-1")->destroyed, c.kept_open) << c.name;
    if (c.kept_open) {
      // A window that is held open also sends close-requested to the listener's page.
      EXPECT_EQ(deliveries(app, c.listener_page, "shell://close-requested", from),
                (std::vector<std::vector<std::uint32_t>>{{id}}))
          << c.name << ": the page is told";
    }
  }
}

// Once call-1 is destroyed its close-requested listener goes with it, so a new window with the
// same label closes when its close button is pressed.
TEST(Events, ListenersOfADestroyedWindowGoWithIt) {
  BridgeApp app;
  app.open("main");
  platform::Window first = app.open("call-1");
  listen(app, "call-1", "shell://close-requested", kind("WebviewWindow", "call-1"));
  ASSERT_TRUE(first.destroy().ok());
  app.driver().run_until_idle();
  app.open("call-1");
  ASSERT_TRUE(app.driver().press_close_button("call-1").ok());
  app.driver().run_until_idle();
  EXPECT_TRUE(app.driver().window("call-1")->destroyed) << "a new window of the label closes";
}

TEST(Events, TheShellsWindowEvents) {
  BridgeApp app;
  app.open("main");
  struct Case {
    const char* event;
    std::function<void(platform::headless::Driver&)> act;
    json payload;
  };
  const Case cases[] = {
      {"shell://resize",
       [](auto& d) {
         ASSERT_TRUE(d.resize_window("main", {640, 480}).ok());
       },
       {{"width", 640}, {"height", 480}}},
      {"shell://move",
       [](auto& d) {
         ASSERT_TRUE(d.move_window("main", {-5, 12}).ok());
       },
       {{"x", -5}, {"y", 12}}},
      {"shell://drag-drop",
       [](auto& d) {
         ASSERT_TRUE(d.drag_files("main", platform::window_event::DragDrop{{"/tmp/a.txt"}, {1.5, 2}}).ok());
       },
       {{"paths", {"/tmp/a.txt"}}, {"position", {{"x", 1.5}, {"y", 2.0}}}}},
      {"shell://drag-leave",
       [](auto& d) { ASSERT_TRUE(d.drag_files("main", platform::window_event::DragLeave{}).ok()); }, nullptr},
      {"shell://drag-over",
       [](auto& d) {
         ASSERT_TRUE(d.drag_files("main", platform::window_event::DragOver{{3, 4}}).ok());
       },
       {{"position", {{"x", 3.0}, {"y", 4.0}}}}},
      {"shell://theme-changed", [](auto& d) { d.set_system_theme(platform::Theme::kDark); }, "dark"},
      // 640 x 480 since the resize above, now at twice the scale.
      {"shell://scale-change",
       [](auto& d) { ASSERT_TRUE(d.change_scale_factor("main", 2).ok()); },
       {{"scaleFactor", 2.0}, {"size", {{"width", 1280}, {"height", 960}}}}},
  };
  for (const Case& c : cases) {
    const json target =
        std::string(c.event).starts_with("shell://drag") ? kind("AnyLabel", "main") : kind("Window", "main");
    const auto id = listen(app, "main", c.event, target);
    const auto from = app.evaluated("main").size();
    c.act(app.driver());
    app.driver().run_until_idle();
    // The expected text is the delivery call without its script wrapper, with the payload as
    // compact JSON; a null payload, as for drag-leave, gives "payload: null".
    const std::string expected = "fn({event: '" + std::string(c.event) + "', payload: " + c.payload.dump() +
                                 "}, [" + std::to_string(id) + "])";
    bool found = false;
    // The delivery need not be the last script evaluated, so every script since `from` is
    // searched.
    for (std::size_t i = from; i < app.evaluated("main").size(); ++i) {
      found = found || app.evaluated("main")[i].find(expected) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.event << ": expected " << expected;
  }
}

// Focusing main delivers focus to main. Focusing call-1 then delivers blur to main. Destroying
// call-1 delivers destroyed to a listener in main whose Window target names call-1.
TEST(Events, FocusBlurAndDestroyed) {
  BridgeApp app;
  app.open("main");
  app.open("call-1");
  const auto focus = listen(app, "main", "shell://focus", kind("Window", "main"));
  const auto blur = listen(app, "main", "shell://blur", kind("Window", "main"));
  const auto destroyed = listen(app, "main", "shell://destroyed", kind("Window", "call-1"));
  using Ids = std::vector<std::vector<std::uint32_t>>;
  ASSERT_TRUE(app.driver().focus_window("main").ok());
  app.driver().run_until_idle();
  EXPECT_EQ(deliveries(app, "main", "shell://focus"), (Ids{{focus}}));
  EXPECT_EQ(deliveries(app, "main", "shell://blur"), Ids{});
  ASSERT_TRUE(app.driver().focus_window("call-1").ok());
  app.driver().run_until_idle();
  EXPECT_EQ(deliveries(app, "main", "shell://blur"), (Ids{{blur}}));
  ASSERT_TRUE(app.handle().get_window("call-1")->destroy().ok());
  app.driver().run_until_idle();
  EXPECT_EQ(deliveries(app, "main", "shell://destroyed"), (Ids{{destroyed}}));
}

// window-created reaches a listener even though its target names a label that no window has, and
// its payload carries the new window's label.
TEST(Events, WindowCreatedGoesToEveryListener) {
  BridgeApp app;
  app.open("main");
  const auto id = listen(app, "main", "shell://window-created", kind("WebviewWindow", "somewhere-else"));
  const auto from = app.evaluated("main").size();
  app.open("call-2");
  EXPECT_EQ(deliveries(app, "main", "shell://window-created", from),
            (std::vector<std::vector<std::uint32_t>>{{id}}));
  EXPECT_NE(app.evaluated("main").back().find("payload: {\"label\":\"call-2\"}"), std::string::npos);
}

// Window commands from the page act on the driver's window: one drag, and maximize toggled on and
// then off. Once the window is made not resizable, the toggle leaves it unmaximized. Print records
// one print.
TEST(NativeHandlers, WindowAndWebview) {
  BridgeApp app({"plugin:webview|print"});
  app.open("main");

  auto drag = app.call("main", "plugin:window|start_dragging");
  EXPECT_EQ(drag->body, "null");
  EXPECT_EQ(app.driver().window("main")->drags, 1);

  ASSERT_TRUE(app.call("main", "plugin:window|internal_toggle_maximize"));
  EXPECT_TRUE(app.driver().window("main")->maximized);
  ASSERT_TRUE(app.call("main", "plugin:window|internal_toggle_maximize"));
  EXPECT_FALSE(app.driver().window("main")->maximized);
  ASSERT_TRUE(app.handle().get_window("main")->set_resizable(false).ok());
  ASSERT_TRUE(app.call("main", "plugin:window|internal_toggle_maximize"));
  EXPECT_FALSE(app.driver().window("main")->maximized) << "a window that cannot be resized stays";

  auto print = app.call("main", "plugin:webview|print");
  EXPECT_EQ(print->body, "null");
  EXPECT_EQ(app.driver().window("main")->prints, 1);
}

// A channel value must be the string __CHANNEL__: followed by a number; any other string, and a
// number value, fail to parse.
TEST(Channels, InlineHeldAndFetched) {
  BridgeApp app;
  platform::Window window = app.open("main");
  auto bad = shell::Channel::parse("__CHANNEL__:x", window.webview(), app.bridge().channels());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_FALSE(shell::Channel::parse(5, window.webview(), app.bridge().channels()).ok());

  auto channel = shell::Channel::parse("__CHANNEL__:77", window.webview(), app.bridge().channels());
  ASSERT_TRUE(channel.ok());
  // Messages go out in order with indexes 0 to 3. JSON is sent inline and bytes as an ArrayBuffer.
  // The 9000-character string is held natively and fetched by the page with channel id 1. Close
  // sends the end mark.
  ASSERT_TRUE(channel->send({{"n", 1}}).ok());
  ASSERT_TRUE(channel->send_bytes({1, 2}).ok());
  ASSERT_TRUE(channel->send(json(std::string(9000, 'q'))).ok());
  ASSERT_TRUE(channel->close().ok());
  app.driver().run_until_idle();
  const auto& s = app.evaluated("main");
  ASSERT_GE(s.size(), 4u);
  // Only the last four scripts are checked, so scripts the page evaluated earlier do not matter.
  EXPECT_EQ(s[s.size() - 4], "window.__SHELL_INTERNALS__.runCallback(77, {message: {\"n\":1}, index: 0})");
  EXPECT_EQ(s[s.size() - 3],
            "window.__SHELL_INTERNALS__.runCallback(77, {message: new Uint8Array([1,2]).buffer, index: 1})");
  EXPECT_NE(s[s.size() - 2].find(
                "invoke('plugin:__SHELL_CHANNEL__|fetch', null, {headers: {'Shell-Channel-Id': '1'}})"),
            std::string::npos)
      << s[s.size() - 2];
  EXPECT_NE(s[s.size() - 2].find("runCallback(77, {message: response, index: 2})"), std::string::npos);
  EXPECT_EQ(s[s.size() - 1], "window.__SHELL_INTERNALS__.runCallback(77, {end: true, index: 3})");

  // The fetch passes the access check even from a window the grant does not list.
  app.open("other");
  // A fetch with the id header returns the held message once. A fetch without the header gets an
  // error, and the channel store is empty afterwards.
  auto request = app.request("plugin:__SHELL_CHANNEL__|fetch", nullptr);
  request.headers.push_back({"Shell-Channel-Id", "1"});
  auto fetched = app.send("other", request);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->shell_response, "ok");
  EXPECT_EQ(fetched->json(), std::string(9000, 'q'));
  auto again = app.send("other", app.request("plugin:__SHELL_CHANNEL__|fetch", nullptr));
  EXPECT_EQ(again->shell_response, "error");
  EXPECT_EQ(app.bridge().channels()->size(), 0u);
}

}  // namespace
