// Many calls and events through the real bridge on the headless backend: every call answered exactly
// once, calls in flight together answered in full, and events from several threads delivered to each
// window exactly once and in the order each thread sent them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "bridge_fixture.hpp"

namespace {

using nlohmann::json;
using shell_test::BridgeApp;

TEST(Load, AThousandCallsInFlightAreEachAnsweredOnce) {
  BridgeApp app;
  app.open("main");
  constexpr int kCalls = 1000;
  // show_incoming_call answers from a worker thread after a while: all of them are in flight at once.
  std::vector<platform::headless::SchemeTicket> tickets;
  for (int i = 0; i < kCalls; ++i) {
    auto r = app.request("show_incoming_call", {{"n", i}});
    r.headers[3].value = std::to_string(i);  // Shell-Callback
    auto ticket = app.driver().send_scheme_request("main", "ipc", std::move(r));
    ASSERT_TRUE(ticket.ok());
    tickets.push_back(*ticket);
  }
  ASSERT_TRUE(app.driver().run_until(
      [&] {
        for (auto t : tickets) {
          if (!app.driver().scheme_response(t)) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  std::set<platform::headless::SchemeTicket> seen;
  for (auto t : tickets) {
    auto response = app.driver().scheme_response(t);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(shell_test::text(response->body), "\"from a worker\"");
    EXPECT_FALSE(app.driver().scheme_response_dropped(t));
    EXPECT_TRUE(seen.insert(t).second);
  }
  EXPECT_EQ(app.app_calls.size(), static_cast<std::size_t>(kCalls));
}

TEST(Load, AHundredThousandCallsInTurn) {
  BridgeApp app;
  app.open("main");
  constexpr int kCalls = 100000;
  for (int i = 0; i < kCalls; ++i) {
    // show_main_window echoes its arguments: each answer is the one of its own call.
    auto reply = app.call("main", "show_main_window", {{"i", i}});
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->shell_response, "ok") << i;
    ASSERT_EQ(reply->body, "{\"i\":" + std::to_string(i) + "}") << i;
  }
  EXPECT_EQ(app.app_calls.size(), static_cast<std::size_t>(kCalls));
}

TEST(Load, AnEventStormFromFourThreadsToFourWindows) {
  BridgeApp app;
  const std::vector<std::string> labels = {"main", "call-1", "timer-2", "incoming-call"};
  for (const auto& label : labels) {
    if (label != "main") app.open(label);
  }
  app.open("main");
  for (const auto& label : labels) {
    auto reply =
        app.call(label, "plugin:event|listen",
                 {{"event", "storm"}, {"target", {{"kind", "AnyLabel"}, {"label", label}}}, {"handler", 5}});
    ASSERT_TRUE(reply && reply->shell_response == "ok") << label << ": " << (reply ? reply->body : "none");
  }
  std::map<std::string, std::size_t> from;
  for (const auto& label : labels) from[label] = app.evaluated(label).size();

  constexpr int kThreads = 4;
  constexpr int kPerThread = 25000;  // each to one window in turn
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string& label = labels[static_cast<std::size_t>(i % 4)];
        if (!app.handle().events().emit_to(platform::EventTarget::any_label(label), "storm",
                                           {{"t", t}, {"i", i}}))
          ++failures;
      }
    });
  }
  const std::size_t per_window = kThreads * kPerThread / labels.size();
  auto delivered = [&](const std::string& label) {
    std::size_t n = 0;
    const auto& scripts = app.evaluated(label);
    for (std::size_t i = from[label]; i < scripts.size(); ++i) {
      if (scripts[i].find("fn({event: 'storm'") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(app.driver().run_until(
      [&] {
        for (const auto& label : labels) {
          if (delivered(label) < per_window) return false;
        }
        return true;
      },
      std::chrono::seconds(120)));
  for (auto& thread : threads) thread.join();
  app.driver().run_until_idle();
  EXPECT_EQ(failures, 0);

  for (std::size_t w = 0; w < labels.size(); ++w) {
    const std::string& label = labels[w];
    const auto& scripts = app.evaluated(label);
    std::vector<int> next(kThreads, static_cast<int>(w));  // thread t sends this window i = w, w + 4, ...
    std::size_t count = 0;
    for (std::size_t i = from[label]; i < scripts.size(); ++i) {
      const std::string& s = scripts[i];
      const std::string mark = "payload: ";
      auto at = s.find("fn({event: 'storm', payload: ");
      if (at == std::string::npos) continue;
      at = s.find(mark, at) + mark.size();
      const json payload = json::parse(s.substr(at, s.find("}, [", at) - at));
      const int t = payload.at("t").get<int>();
      ASSERT_EQ(payload.at("i").get<int>(), next[static_cast<std::size_t>(t)]) << label << " thread " << t;
      next[static_cast<std::size_t>(t)] += 4;
      ++count;
    }
    EXPECT_EQ(count, per_window) << label << ": each event exactly once";
  }
}

}  // namespace
