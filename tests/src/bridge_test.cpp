// Page calls of the program's commands, through the command bridge as a page makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "harness.hpp"
#include "src/commands.hpp"

namespace {

using nlohmann::json;

// One answer from the bridge: the HTTP status, the text of the Shell-Response header (empty when
// the header is absent), and the body parsed as JSON. Because the parse is called with exceptions
// off, a body that is not JSON becomes nlohmann's discarded value instead of throwing.
struct Reply {
  int status = 0;
  std::string shell_response;
  json body;
};

class PageCalls : public ::testing::Test {
 protected:
  // Running the loop until idle first lets startup finish and the main window exist before any
  // test sends a request to it.
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }

  std::optional<Reply> call(std::string_view command, std::string body,
                            std::string content_type = "application/json") {
    platform::SchemeRequest r;
    r.method = "POST";
    r.url = "ipc://localhost/" + std::string(command);
    // The invoke key comes from the harness's fixed random source, so it matches the key the
    // started program expects. The Origin is the workspace host that the test settings configure.
    r.headers = {{"Content-Type", std::move(content_type)},
                 {"Shell-Invoke-Key", harness::invoke_key()},
                 {"Origin", "https://work.example.com"},
                 {"Shell-Callback", "1"},
                 {"Shell-Error", "2"}};
    r.body.assign(body.begin(), body.end());
    // The response arrives asynchronously, keyed by this ticket, so the loop must run before it
    // can be read.
    auto ticket = run.driver.send_scheme_request("main", "ipc", std::move(r));
    if (!ticket) return std::nullopt;
    run.driver.run_until([&] { return run.driver.scheme_response(*ticket).has_value(); });
    auto response = run.driver.scheme_response(*ticket);
    if (!response) return std::nullopt;
    auto header = platform::find_header(*response, "Shell-Response");
    std::string text(response->body.begin(), response->body.end());
    return Reply{response->status, header ? std::string(*header) : "", json::parse(text, nullptr, false)};
  }

  // Initialised before SetUp runs, so each test gets its own freshly started application.
  harness::Running run = harness::start();
};

TEST_F(PageCalls, ShowMainWindowRoutesThePage) {
  harness::EventLog navigate(run.handle(), "desktop://navigate");
  ASSERT_TRUE(run.handle().get_window("main")->hide().ok());
  // The window is hidden first, so a visible window afterwards proves the call showed it. The
  // navigate payload is the path re-serialised as compact JSON.
  auto reply = call("show_main_window", R"({"path": "/messages"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->shell_response, "ok");
  EXPECT_EQ(reply->body, json(nullptr));
  EXPECT_TRUE(run.driver.window("main")->visible);
  EXPECT_EQ(navigate.payloads(), std::vector<std::string>{R"({"path":"/messages"})"});

  // An empty body reaches the command as an empty object: no path.
  reply = call("show_main_window", "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->shell_response, "ok");
  // The count stays at 1 from the earlier call, which shows that a call without a path emits no
  // navigate event.
  EXPECT_EQ(navigate.payloads().size(), 1u);
}

TEST_F(PageCalls, ArgumentErrorsReachThePageAsTheCommandsError) {
  // A path of the wrong JSON type is refused before the command runs. The page gets shell_response
  // "error" with the argument error as a JSON string.
  auto reply = call("show_main_window", R"({"path": 5})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->shell_response, "error");
  EXPECT_EQ(reply->body, json("invalid args `path` for command `show_main_window`: invalid type: integer "
                              "`5`, expected a string"));

  // With a non-JSON content type the body arrives as a bytes payload, and a command that reads a
  // named key refuses it.
  reply = call("show_main_window", "\x01\x02", "application/octet-stream");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->shell_response, "error");
  EXPECT_EQ(reply->body, json("invalid args `path` for command `show_main_window`: command show_main_window "
                              "expected a value for key path but the IPC call used a bytes payload"));
}

TEST_F(PageCalls, GrantedCommandsWithoutAnOperationAreNotFound) {
  const char* ten[] = {
      "notify",           "set_tray_menu",       "set_unread_count",      "close_app_window",
      "show_main_window", "close_incoming_call", "start_browser_sign_in", "show_incoming_call",
      "open_app_window",  "close_current_window"};
  auto routes = velmiron_desktop::command_routes();
  // Only granted names that have no route are checked here, since routed ones answer normally.
  // Each of those must come back as "Command <name> not found".
  for (const char* name : ten) {
    bool routed = std::any_of(routes.begin(), routes.end(), [&](const auto& r) { return r.name == name; });
    if (routed) continue;
    auto reply = call(name, "{}");
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->shell_response, "error") << name;
    EXPECT_EQ(reply->body, json("Command " + std::string(name) + " not found"));
  }
  // Names the grant does not list never reach the dispatcher.
  auto reply = call("Show_main_window", "{}");
  ASSERT_TRUE(reply);
  // A name that differs from a granted one only in case is refused by the access list, with its
  // own text instead of "not found".
  EXPECT_EQ(reply->body, json("Command Show_main_window not allowed by ACL"));
}

}  // namespace
