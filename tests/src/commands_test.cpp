/*
 * Tests the command dispatcher directly, without the HTTP bridge, by building platform::Invoke
 * values whose resolvers append each answer to one shared, mutex-guarded Replies list. `served`
 * sends a call through dispatch_command and waits for exactly one new reply, while `call` alone
 * lets a test drive dispatch with its own route table. The program's route table is checked
 * against the ten page commands and where each runs, along with show_main_window's argument
 * handling and exact name matching. The two test routes in kTestRoutes show that main-thread
 * routes answer before dispatch returns and worker routes answer later from a worker. The slow
 * route is coordinated through the globals g_release and g_on_worker, which persist across tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "shell/args.hpp"
#include "src/commands.hpp"
#include "src/sign_in.hpp"

namespace {

using nlohmann::json;
using velmiron_desktop::CommandRoute;
using velmiron_desktop::Runs;

// The answers calls received, tagged, in the order they arrived.
struct Replies {
  // One recorded answer: the tag the test gave the call, whether the resolver succeeded, and the
  // value it carried.
  struct Reply {
    std::string tag;
    bool ok;
    platform::InvokeBody value;
  };
  // Mutable so that const readers can lock it; resolvers may append from worker threads while the
  // test thread reads.
  mutable std::mutex mutex;
  std::vector<Reply> list;

  // Copies the list under the lock, so callers can iterate it without holding the mutex while
  // resolvers keep appending.
  std::vector<Reply> snapshot() const {
    std::lock_guard lock(mutex);
    return list;
  }
  std::vector<std::string> order() const {
    std::vector<std::string> tags;
    for (const auto& r : snapshot()) tags.push_back(r.tag);
    return tags;
  }
  // Polls every millisecond for up to ten seconds and gives false on timeout, so a missing reply
  // fails the test instead of hanging it. For example, with two replies already recorded,
  // wait_for(3) returns true as soon as a third arrives.
  bool wait_for(std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (snapshot().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }

  // The tag defaults to the command name, so the order of replies reads as the commands that
  // produced them.
  platform::Invoke call(std::string command, platform::InvokeBody args, std::string tag = "") {
    if (tag.empty()) tag = command;
    // The resolver captures its own copy of the shared pointer, so the Replies list outlives the
    // fixture if a worker answers late.
    auto sink = replies;
    return platform::Invoke{std::move(command),
                            std::move(args),
                            {},
                            run.handle().get_window("main")->webview(),
                            platform::InvokeResolver([sink, tag](platform::InvokeResponse response) {
                              std::lock_guard lock(sink->mutex);
                              sink->list.push_back({tag, response.ok, std::move(response.value)});
                            }),
                            {}};
  }
  // Dispatches one call to the program's commands and gives its one reply.
  Replies::Reply served(std::string command, platform::InvokeBody args) {
    // Replies accumulate across calls in one test, so the count before the call is taken and the
    // reply is the one at index before.
    const std::size_t before = replies->snapshot().size();
    auto c = call(std::move(command), std::move(args));
    // True means a route took the call; NamesMatchExactly shows that unknown names give false and
    // leave the resolver unanswered.
    EXPECT_TRUE(velmiron_desktop::dispatch_command(c));
    EXPECT_TRUE(replies->wait_for(before + 1));
    auto all = replies->snapshot();
    // Exactly one new reply: a command that answered twice would fail here even though wait_for
    // already succeeded.
    EXPECT_EQ(all.size(), before + 1);
    return all.back();
  }

  harness::Running run = harness::start();
  std::shared_ptr<Replies> replies = std::make_shared<Replies>();
};

// Every route is one of the ten page commands, once, running where that command runs; the three that share
// the length 16 are tried in the order close_app_window, show_main_window, set_unread_count.
TEST_F(Dispatcher, RoutesRunWhereTheirCommandRuns) {
  // The expected thread for each page command. The routes need not cover all ten, but every route
  // must be one of these names, appear once, and carry the matching Runs.
  const std::map<std::string_view, Runs> ten = {
      {"notify", Runs::kMainThread},
      {"set_tray_menu", Runs::kMainThread},
      {"set_unread_count", Runs::kMainThread},
      {"close_app_window", Runs::kMainThread},
      {"show_main_window", Runs::kMainThread},
      {"close_incoming_call", Runs::kMainThread},
      {"start_browser_sign_in", Runs::kMainThread},
      {"show_incoming_call", Runs::kAsyncWorker},
      {"open_app_window", Runs::kAsyncWorker},
      {"close_current_window", Runs::kAsyncWorker},
  };
  const std::vector<std::string_view> length_16 = {"close_app_window", "show_main_window",
                                                   "set_unread_count"};
  std::set<std::string_view> seen;
  std::vector<std::string_view> seen_16;
  for (const CommandRoute& route : velmiron_desktop::command_routes()) {
    SCOPED_TRACE(route.name);
    auto it = ten.find(route.name);
    ASSERT_NE(it, ten.end());
    EXPECT_EQ(route.runs, it->second);
    // insert's second member is false for a name already seen, which catches a route listed twice.
    EXPECT_TRUE(seen.insert(route.name).second);
    // Collects the length-16 names in the order the table lists them.
    if (route.name.size() == 16) seen_16.push_back(route.name);
  }
  EXPECT_TRUE(seen.contains("show_main_window"));
  // The fixed order is filtered to the names actually routed, so a table may omit some of them. If
  // only show_main_window and set_unread_count were routed, the expected order would be just those
  // two.
  std::vector<std::string_view> expected_16;
  for (std::string_view name : length_16) {
    if (seen.contains(name)) expected_16.push_back(name);
  }
  EXPECT_EQ(seen_16, expected_16);
}

TEST_F(Dispatcher, ShowMainWindow) {
  harness::EventLog navigate(run.handle(), "desktop://navigate");
  // Four bodies without a usable string path, including a JSON null body and an unknown key. Each
  // shows the hidden window and replies null, and none emits navigate, as checked after the loop.
  for (const char* body : {R"({})", R"({"path": null})", R"(null)", R"({"other": 1})"}) {
    ASSERT_TRUE(run.handle().get_window("main")->hide().ok());
    auto reply = served("show_main_window", json::parse(body));
    EXPECT_TRUE(reply.ok) << body;
    EXPECT_EQ(std::get<json>(reply.value), json(nullptr)) << body;
    EXPECT_TRUE(run.driver.window("main")->visible) << body;
  }
  // A path starting with two slashes is accepted and shows the window, but leads to no navigate
  // event.
  EXPECT_TRUE(served("show_main_window", json::parse(R"({"path": "//x"})")).ok);
  EXPECT_TRUE(navigate.payloads().empty());
  EXPECT_TRUE(served("show_main_window", json::parse(R"({"path": "/messages"})")).ok);
  EXPECT_EQ(navigate.payloads(), std::vector<std::string>{R"({"path":"/messages"})"});

  ASSERT_TRUE(run.handle().get_window("main")->hide().ok());
  // An integer path and a bytes payload are both refused with the same "invalid args `path`"
  // prefix.
  for (platform::InvokeBody bad : {platform::InvokeBody(json::parse(R"({"path": 5})")),
                                   platform::InvokeBody(std::vector<std::uint8_t>{1, 2})}) {
    auto reply = served("show_main_window", std::move(bad));
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(std::get<json>(reply.value).is_string());
    EXPECT_TRUE(std::get<json>(reply.value)
                    .get<std::string>()
                    .starts_with("invalid args `path` for command `show_main_window`: "));
  }
  EXPECT_FALSE(run.driver.window("main")->visible);  // refused calls ran nothing
  EXPECT_EQ(navigate.payloads().size(), 1u);
}

TEST_F(Dispatcher, NamesMatchExactly) {
  // Near misses in case, surrounding spaces, a missing or extra last character, a plugin-prefixed
  // form, an unrelated name and the empty name.
  for (const char* name : {"Show_main_window", "show_main_window ", " show_main_window", "show_main_windo",
                           "plugin:app|show_main_window", "show_main_windowx", "nothing", ""}) {
    auto c = call(name, json::object());
    EXPECT_FALSE(velmiron_desktop::dispatch_command(c)) << name;
    EXPECT_FALSE(c.resolver.answered()) << name;  // left to the bridge
  }
}

// Test commands for the dispatcher's two roads. Plain functions, as routes are.
std::atomic<bool> g_release{false};
std::atomic<bool> g_on_worker{false};

// Records whether it runs on a worker of the async runtime, then spins until g_release or ten
// seconds pass. It then reads the required string "id" and resolves with it, or rejects with the
// argument error. The spin keeps the call pending while the test dispatches the fast call.
void serve_slow(platform::Invoke& call) {
  g_on_worker = call.webview.app_handle().async_runtime().is_worker();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_release && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Arguments are read only after the wait, inside the task, so an argument error is also answered
  // from the worker.
  auto id = shell::args::required_string(call.command, "id", call.args);
  if (!id) {
    call.resolver.reject(id.error());
    return;
  }
  call.resolver.resolve(*id);
}

// Answers null at once and checks that the dispatcher ran it on the main thread.
void serve_fast(platform::Invoke& call) {
  EXPECT_TRUE(call.webview.app_handle().is_main_thread());
  call.resolver.resolve(nullptr);
}

// A route table of the same shape as command_routes, so dispatch can be tested with commands whose
// timing the test controls.
constexpr CommandRoute kTestRoutes[] = {
    {"slow", Runs::kAsyncWorker, serve_slow},
    {"fast", Runs::kMainThread, serve_fast},
};

TEST_F(Dispatcher, AsynchronousCommandsAnswerFromTheirTaskAfterLaterSynchronousOnes) {
  // The global keeps its value between tests, so it is reset here to hold the slow call back.
  g_release = false;
  auto slow = call("slow", json{{"id", "a"}});
  ASSERT_TRUE(velmiron_desktop::dispatch(kTestRoutes, slow));
  auto fast = call("fast", json::object());
  ASSERT_TRUE(velmiron_desktop::dispatch(kTestRoutes, fast));
  EXPECT_EQ(replies->order(), std::vector<std::string>{"fast"});  // answered before dispatch returned
  g_release = true;
  ASSERT_TRUE(replies->wait_for(2));
  // After release the slow reply arrives second, even though it was dispatched first.
  EXPECT_EQ(replies->order(), (std::vector<std::string>{"fast", "slow"}));
  EXPECT_TRUE(g_on_worker);
  EXPECT_EQ(std::get<json>(replies->snapshot()[1].value), json("a"));
}

TEST_F(Dispatcher, AsynchronousArgumentErrorIsOneErrorReply) {
  // Released up front so the slow command does not wait and goes straight to its argument check.
  g_release = true;
  auto bad = call("slow", std::vector<std::uint8_t>{7});
  ASSERT_TRUE(velmiron_desktop::dispatch(kTestRoutes, bad));
  ASSERT_TRUE(replies->wait_for(1));
  // Running the loop a little longer gives a second, duplicate reply time to appear before the
  // count is checked.
  run.driver.run_until_idle(std::chrono::milliseconds(50));
  auto all = replies->snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].ok);
  EXPECT_EQ(
      std::get<json>(all[0].value),
      json("invalid args `id` for command `slow`: command slow expected a value for key id but the IPC call "
           "used a bytes payload"));
}

TEST_F(Dispatcher, AsynchronousCommandAfterThePoolEndedIsStillAnsweredOnce) {
  // Ends the async runtime's pool before dispatching to it.
  run.handle().async_runtime().shutdown();
  auto c = call("slow", json{{"id", "a"}});
  ASSERT_TRUE(velmiron_desktop::dispatch(kTestRoutes, c));
  // No wait here: the error reply must already be recorded when dispatch returns, since no worker
  // is left to answer later.
  auto all = replies->snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].ok);
}

}  // namespace

namespace {

TEST_F(Dispatcher, StartBrowserSignInRepliesNullOrTheErrorText) {
  // A successful start opens the browser once at the workspace's handoff page with a challenge,
  // and replies null.
  auto reply = served("start_browser_sign_in", json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(std::get<json>(reply.value), json(nullptr));
  ASSERT_EQ(run.driver.opener_calls().size(), 1u);
  EXPECT_TRUE(
      run.driver.opener_calls()[0].url.starts_with("https://work.example.com/desktop/handoff?challenge="));

  // Makes the driver's open_url fail with this text. The command's error reply must contain it,
  // and clear_failures keeps the failure from reaching the next step.
  run.driver.fail("open_url", "the browser is gone");
  reply = served("start_browser_sign_in", json::object());
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(std::get<json>(reply.value).is_string());
  EXPECT_NE(std::get<json>(reply.value).get<std::string>().find("the browser is gone"), std::string::npos);
  run.driver.clear_failures();

  // With the pending sign-in state poisoned, the command replies with a fixed message instead of
  // opening anything.
  platform::poison_for_testing(run.handle().state<sign_in::PendingSignIn>());
  reply = served("start_browser_sign_in", json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(std::get<json>(reply.value), json("sign-in is unavailable"));
}

}  // namespace
