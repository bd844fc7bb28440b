/*
 * Drives the shell bridge end to end through BridgeApp on the headless backend. It covers the
 * injected page scripts, the invoke key, the ipc scheme's status/header/body table, replies from
 * other threads, and refusals by key, nesting depth, grant and origin. It also covers the
 * script-message fallback, whose replies are scripts evaluated in the page. Scheme calls go
 * through send/call and wait for a response. Fallback calls post a JSON message with cmd, callback
 * and error ids, payload and __SHELL_INVOKE_KEY__, run until idle, and read the last evaluated
 * script. app_calls shows which calls got through to the handler.
 */
#include <gtest/gtest.h>

#include <map>

#include "bridge_fixture.hpp"
#include "shell/json_reader.hpp"
#include "shell/page_scripts.hpp"

namespace {

using shell_test::BridgeApp;
using shell_test::Reply;

// There are eleven scripts, each for the main frame only. marks[i] must appear in script i, so any
// change in script order breaks this check.
TEST(Bridge, ScriptsAtDocumentStartInOrder) {
  BridgeApp app;
  app.open("main");
  const auto& scripts = app.driver().window("main")->user_scripts;
  ASSERT_EQ(scripts.size(), 11u);
  for (const auto& s : scripts) EXPECT_TRUE(s.main_frame_only);
  const char* marks[] = {
      "Object.defineProperty(window, 'ipc'",        // window.ipc
      "isShell",                                    // globals
      "const invokeKey",                            // request script
      "currentWindow: { label: \"main\" }",         // metadata
      "__SHELL_PATTERN__",                          // pattern, ipc, core, delivery
      "plugin:notification|is_permission_granted",  // notification replacement
      "plugin:opener|open_url",                     // link opener
      "plugins.path",                               // path constants
      "__SHELL_EVENT_PLUGIN_INTERNALS__",           // event-listener internals
      "data-shell-drag-region",                     // drag regions
      "plugin:webview|print",                       // print
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_NE(scripts[i].source.find(marks[i]), std::string::npos) << "script " << i;
  }
  int holders = 0;
  // Counts the scripts that contain the key; it must be in exactly one, script 2, as a quoted JSON
  // string literal.
  for (const auto& s : scripts) holders += s.source.find(app.key()) != std::string::npos;
  EXPECT_EQ(holders, 1);
  EXPECT_NE(scripts[2].source.find("\"" + app.key() + "\""), std::string::npos) << "a JSON string literal";
}

TEST(Bridge, EachLaunchHasItsOwnKeyAndNoneWithoutRandomness) {
  BridgeApp a;
  BridgeApp b;
  // Each launch gets its own 20-character key, so two apps never share one.
  EXPECT_EQ(a.key().size(), 20u);
  EXPECT_NE(a.key(), b.key());

  auto context = config::build_app_context();
  ASSERT_TRUE(context.ok());
  platform::AppBuilder builder;
  // When the randomness source given to install reports failure, install fails rather than make a
  // key without it.
  auto bridge = shell::install(builder, std::make_shared<config::AppContext>(std::move(*context)),
                               [](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(bridge.ok());
}

// Command errors and unknown commands still get status 200; the Shell-Response header and JSON
// body carry the outcome. Only bytes replies use application/octet-stream.
TEST(Bridge, TheReplyTableOverTheScheme) {
  BridgeApp app;
  app.open("main");
  struct Case {
    const char* name;
    std::string cmd;
    int status;
    std::optional<std::string> response;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"JSON success", "set_unread_count", 200, "ok", "application/json", "null"},
      {"bytes success", "open_app_window", 200, "ok", "application/octet-stream", "\x01\x02\x03"},
      {"command error", "start_browser_sign_in", 200, "error", "application/json",
       "\"sign-in is unavailable\""},
      {"admitted, unknown to the handler", "close_incoming_call", 200, "error", "application/json",
       "\"Command close_incoming_call not found\""},
  };
  for (const Case& c : cases) {
    auto reply = app.call("main", c.cmd);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->shell_response, c.response) << c.name;
    EXPECT_EQ(reply->content_type, c.content_type) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }

  // A preflight is answered 200 with an empty body. A GET gets 405. A request missing a protocol
  // header gets a plain-text 500.
  auto options = app.request("set_unread_count", {});
  options.method = "OPTIONS";
  auto preflight = app.send("main", options);
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->body, "");

  auto get = app.request("set_unread_count", {});
  get.method = "GET";
  auto refused = app.send("main", get);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->body, "only POST and OPTIONS are allowed");

  auto malformed = app.request("set_unread_count", {});
  // Index 3 depends on the header order set in BridgeApp::request.
  malformed.headers.erase(malformed.headers.begin() + 3);  // Shell-Callback
  auto bad = app.send("main", malformed);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->content_type, "text/plain");
  EXPECT_EQ(bad->body, "missing Shell-Callback header");
  // Only the four table commands appear, so the OPTIONS, GET and malformed requests never reached
  // the handler.
  EXPECT_EQ(app.app_calls, (std::vector<std::string>{"set_unread_count", "open_app_window",
                                                     "start_browser_sign_in", "close_incoming_call"}));
}

// A cleared body reaches show_main_window as an empty object, which the handler echoes back as
// "{}".
TEST(Bridge, AnEmptyJsonBodyArrivesAsAnEmptyObject) {
  BridgeApp app;
  app.open("main");
  auto r = app.request("show_main_window", {});
  r.body.clear();
  auto reply = app.send("main", r);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{}");
}

// The worker answers after 20 ms; send's default wait of 5 s covers that.
TEST(Bridge, ARepliesFromAnotherThreadReachTheRequest) {
  BridgeApp app;
  app.open("main");
  auto reply = app.call("main", "show_incoming_call", {{"sessionId", "s"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->shell_response, "ok");
  EXPECT_EQ(reply->body, "\"from a worker\"");
}

// The window is destroyed first, and then the bridge is called directly with its webview. The
// answer is checked without running the driver, so it must be given before on_scheme_request
// returns.
TEST(Bridge, AGoneWebviewIsAnswered500) {
  BridgeApp app;
  platform::Window window = app.open("call-1");
  platform::Webview webview = window.webview();
  ASSERT_TRUE(window.destroy().ok());
  app.driver().run_until_idle();
  std::optional<platform::SchemeResponse> answer;
  app.bridge().on_scheme_request(
      webview, app.request("set_unread_count", {}),
      platform::SchemeResponder([&](platform::SchemeResponse r) { answer = std::move(r); }));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(shell_test::text(answer->body), "failed to acquire webview reference");
}

// A wrong key gets no answer within 200 ms and never reaches the handler. It writes exactly one
// stderr line, and that line contains neither the wrong key nor the real one.
TEST(Bridge, AWrongKeyGetsNoReplyAndOneLineThatShowsNeitherKey) {
  BridgeApp app;
  app.open("main");
  const std::string wrong = "wrongwrongwrongwrong";
  auto r = app.request("set_unread_count", {{"count", 1}});
  r.headers[1].value = wrong;
  testing::internal::CaptureStderr();
  auto reply = app.send("main", r, std::chrono::milliseconds(200));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(reply) << "no answer at all";
  EXPECT_TRUE(app.app_calls.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("wrong invoke key"), std::string::npos) << err;
  EXPECT_EQ(err.find(wrong), std::string::npos);
  EXPECT_EQ(err.find(app.key()), std::string::npos);

  // The same over the fallback: nothing is evaluated in the page.
  const auto before = app.evaluated("main").size();
  // The fallback message carries the wrong key in __SHELL_INVOKE_KEY__, so nothing may be
  // evaluated in the page.
  nlohmann::json message = {{"cmd", "set_unread_count"},
                            {"callback", 1},
                            {"error", 2},
                            {"payload", {{"count", 1}}},
                            {"__SHELL_INVOKE_KEY__", wrong}};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(
      app.driver().post_script_message("main", "ipc", message.dump(), "https://app.velmiron.com/").ok());
  app.driver().run_until_idle();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.evaluated("main").size(), before);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// answers is declared before app so that it outlives the bridge: responders still parked when the
// app is destroyed are answered then and write into it. With 65 wrong-key calls only answers[0] is
// filled, so at most 64 responders are held, and the 65th pushes the oldest out.
TEST(Bridge, AWrongKeyCallPushedOutOfTheParkedRepliesIsAnsweredWithTheBridgesHeaders) {
  // Before the application: the replies still parked are answered when it ends.
  std::vector<std::optional<platform::SchemeResponse>> answers(65);
  BridgeApp app;
  platform::Window window = app.open("main");
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto r = app.request("set_unread_count", {{"count", 1}});
    r.headers[1].value = "wrongwrongwrongwrong";
    app.bridge().on_scheme_request(
        window.webview(), std::move(r),
        platform::SchemeResponder([&answers, i](platform::SchemeResponse a) { answers[i] = std::move(a); }));
  }
  (void)testing::internal::GetCapturedStderr();
  // Past the bound only the oldest is answered, as a page's fetch can read it.
  ASSERT_TRUE(answers[0]);
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_FALSE(answers[i]) << i;
  EXPECT_EQ(answers[0]->status, 500);
  std::map<std::string, std::string> headers;
  for (const auto& h : answers[0]->constant_headers) headers[h.name] = h.value;
  EXPECT_EQ(headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(headers["Access-Control-Expose-Headers"], "Shell-Response");
  EXPECT_EQ(shell_test::text(answers[0]->body), "the request was dropped without an answer");
}

TEST(Bridge, DeeplyNestedCallsAreRefusedOnBothPaths) {
  BridgeApp app;
  app.open("main");
  // 100000 nested arrays, far beyond the 128-level limit named in the error. The scheme path
  // answers 500 with kTooDeep, and the fallback writes a console.error.
  const std::string payload = std::string(100000, '[') + std::string(100000, ']');
  auto r = app.request("plugin:event|emit", nlohmann::json::object());
  std::string body = R"({"event":"x","payload":)" + payload + "}";
  r.body.assign(body.begin(), body.end());
  auto reply = app.send("main", r);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, shell::json::kTooDeep);

  std::string message = R"({"cmd":"plugin:event|emit","callback":1,"error":2,"__SHELL_INVOKE_KEY__":")" +
                        app.key() + R"(","payload":{"event":"x","payload":)" + payload + "}}";
  ASSERT_TRUE(app.driver().post_script_message("main", "ipc", message, "https://app.velmiron.com/").ok());
  app.driver().run_until_idle();
  EXPECT_EQ(app.evaluated("main").back(), "console.error(\"JSON nested deeper than 128 levels\")");

  // The page goes on being answered.
  reply = app.call("main", "set_unread_count", {{"count", 1}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->shell_response, "ok");
}

// The bad body gets the same 500 and text with the right key or the wrong one, and the handler is
// never called.
TEST(Bridge, AWrongKeysBadBodyIsAnsweredAsWithTheRightKey) {
  BridgeApp app;
  app.open("main");
  auto r = app.request("set_unread_count", nlohmann::json::object());
  r.body = {'{', 'x'};
  auto with_key = app.send("main", r);
  r.headers[1].value = "wrongwrongwrongwrong";
  auto without = app.send("main", r);
  ASSERT_TRUE(with_key && without);
  EXPECT_EQ(without->status, 500);
  EXPECT_EQ(without->body, with_key->body);
  EXPECT_TRUE(app.app_calls.empty());
}

// Only main, call-7, timer-x and incoming-call are admitted, and only from kOrigin exactly.
// Changing the scheme, port or host is refused, so exactly four calls reach the handler.
TEST(Bridge, TheGrantDecidesByWindowLabelAndOrigin) {
  BridgeApp app;
  for (const char* label : {"main", "call-7", "timer-x", "incoming-call", "other", "calls-1"})
    app.open(label);
  struct Case {
    const char* label;
    std::string origin;
    bool admitted;
  };
  const Case cases[] = {
      {"main", "https://app.velmiron.com", true},       {"call-7", "https://app.velmiron.com", true},
      {"timer-x", "https://app.velmiron.com", true},    {"incoming-call", "https://app.velmiron.com", true},
      {"other", "https://app.velmiron.com", false},     {"calls-1", "https://app.velmiron.com", false},
      {"main", "https://evil.example", false},          {"main", "http://app.velmiron.com", false},
      {"main", "https://app.velmiron.com:8443", false}, {"main", "https://velmiron.com", false},
  };
  for (const Case& c : cases) {
    auto reply = app.call(c.label, "set_unread_count", {{"count", 1}}, c.origin);
    ASSERT_TRUE(reply) << c.label << " " << c.origin;
    if (c.admitted) {
      EXPECT_EQ(reply->shell_response, "ok") << c.label << " " << c.origin << ": " << reply->body;
    } else {
      EXPECT_EQ(reply->shell_response, "error") << c.label << " " << c.origin;
      EXPECT_EQ(reply->body, "\"Command set_unread_count not allowed by ACL\"") << c.label << " " << c.origin;
    }
  }
  EXPECT_EQ(app.app_calls.size(), 4u) << "refused calls never reach the handler";
}

// Names the grant does not cover fail as "not allowed by ACL". An admitted component command can
// still fail inside, as notify does without options. plugin:app|version gets a "plugin ... not
// found" reply instead.
TEST(Bridge, RoutingOfComponentNames) {
  BridgeApp app;
  app.open("main");
  struct Case {
    std::string cmd;
    std::string body;
  };
  const Case cases[] = {
      {"plugin:nosuch|x", "\"Command plugin:nosuch|x not allowed by ACL\""},
      {"not_a_command", "\"Command not_a_command not allowed by ACL\""},
      {"plugin:notification|notify",
       "\"invalid args `options` for command `notify`: command notify missing required key options\""},
      {"plugin:notification|request_permission", "\"granted\""},
      {"plugin:notification|is_permission_granted", "true"},
      {"plugin:app|version", "\"plugin app not found\""},
  };
  for (const Case& c : cases) {
    auto reply = app.call("main", c.cmd);
    ASSERT_TRUE(reply) << c.cmd;
    EXPECT_EQ(reply->body, c.body) << c.cmd;
  }
}

// Builds the script the fallback path is expected to evaluate: runCallback with the id and a
// JavaScript argument.
std::string run_callback(std::uint32_t id, const std::string& argument) {
  return "window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id) + ", " + argument + ")";
}

// A reply dumped to fewer than 110 bytes is inlined as a JSON literal. The 20000-character one is
// wrapped in JSON.parse('...'). Bytes replies become a number array, and errors go to error id 12
// instead of callback id 11.
TEST(Bridge, FallbackRepliesAreLiteralsOrJsonParse) {
  BridgeApp app;
  app.open("main");
  auto post = [&](const nlohmann::json& payload, std::string cmd = "show_main_window") {
    nlohmann::json message = {{"cmd", cmd},
                              {"callback", 11},
                              {"error", 12},
                              {"payload", payload},
                              {"options", {{"customProtocolIpcBlocked", true}}},
                              {"__SHELL_INVOKE_KEY__", app.key()}};
    EXPECT_TRUE(
        app.driver().post_script_message("main", "ipc", message.dump(), "https://app.velmiron.com/x").ok());
    app.driver().run_until_idle();
    return app.evaluated("main").back();
  };
  nlohmann::json small = {{"path", std::string(80, 'a')}};
  ASSERT_LT(small.dump().size(), 110u);
  EXPECT_EQ(post(small), run_callback(11, small.dump()));

  nlohmann::json large = {{"path", std::string(20000, 'b')}};
  std::string script = post(large);
  // rfind(x, 0) == 0 is a starts-with test, here on the first 52 characters of the expected
  // runCallback(11, JSON.parse(' prefix.
  EXPECT_EQ(script.rfind(run_callback(11, "JSON.parse('").substr(0, 52), 0), 0u) << script.substr(0, 80);
  EXPECT_NE(script.find("JSON.parse('{\"path\":\"bbbb"), std::string::npos);

  EXPECT_EQ(post({}, "open_app_window"), run_callback(11, "[1,2,3]")) << "bytes as an array";
  EXPECT_EQ(post({}, "start_browser_sign_in"), run_callback(12, "\"sign-in is unavailable\""));
  EXPECT_EQ(post({}, "plugin:nosuch|x"), run_callback(12, "\"Command plugin:nosuch|x not allowed by ACL\""));
}

// A message whose cmd is not a string is reported with console.error in the page, and no handler
// runs.
TEST(Bridge, AFallbackMessageThatDoesNotParseGoesToTheConsole) {
  BridgeApp app;
  app.open("main");
  ASSERT_TRUE(
      app.driver().post_script_message("main", "ipc", "{\"cmd\": 1}", "https://app.velmiron.com/").ok());
  app.driver().run_until_idle();
  EXPECT_EQ(app.evaluated("main").back(),
            "console.error(\"invalid type for `cmd`: a number, expected a string\")");
  EXPECT_TRUE(app.app_calls.empty());
}

// The caller's origin is taken from the frame address given with the message, not from its body. A
// frame on another origin is refused through error id 2 even with the right key.
TEST(Bridge, FallbackCallerIsTheFrameAddress) {
  BridgeApp app;
  app.open("main");
  nlohmann::json message = {{"cmd", "set_unread_count"},
                            {"callback", 1},
                            {"error", 2},
                            {"payload", {{"count", 1}}},
                            {"__SHELL_INVOKE_KEY__", app.key()}};
  ASSERT_TRUE(
      app.driver().post_script_message("main", "ipc", message.dump(), "https://evil.example/frame").ok());
  app.driver().run_until_idle();
  EXPECT_EQ(app.evaluated("main").back(), run_callback(2, "\"Command set_unread_count not allowed by ACL\""));
}

TEST(Bridge, CallsFromDataBlobAndAboutPagesAreRemote) {
  // Such pages open in the app and get the bridge, but none of them is the workspace: the grant admits
  // nothing from them.
  BridgeApp app;
  // data:, about:blank, about:srcdoc and blob: frames all go through the same fallback path, and
  // each one is refused through error id 2.
  app.open("main");
  for (const char* frame : {"data:text/html,<script>x</script>", "about:blank", "about:srcdoc",
                            "blob:https://app.velmiron.com/8f1c2d7e-0000-4000-8000-000000000000"}) {
    nlohmann::json message = {{"cmd", "set_unread_count"},
                              {"callback", 1},
                              {"error", 2},
                              {"payload", {{"count", 1}}},
                              {"__SHELL_INVOKE_KEY__", app.key()}};
    ASSERT_TRUE(app.driver().post_script_message("main", "ipc", message.dump(), frame).ok());
    app.driver().run_until_idle();
    EXPECT_EQ(app.evaluated("main").back(),
              run_callback(2, "\"Command set_unread_count not allowed by ACL\""))
        << frame;
  }
  EXPECT_TRUE(app.app_calls.empty());
}

}  // namespace
