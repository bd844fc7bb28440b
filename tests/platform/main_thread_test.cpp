#include "platform/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/platform/waiting.hpp"

namespace {

using platform::MainThread;

// A minimal loop on the test thread: drains whenever the queue wakes it, until `done` holds.
class Loop {
 public:
  explicit Loop(MainThread& main) : main_(main) {
    main_.bind_to_current_thread();
    main_.set_waker([this] {
      {
        std::lock_guard lock(m_);
        woken_ = true;
      }
      cv_.notify_all();
    });
  }
  template <class Done>
  bool run_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      main_.drain();
      if (done()) return true;
      std::unique_lock lock(m_);
      if (!cv_.wait_until(lock, deadline, [&] { return woken_; })) return done();
      woken_ = false;
    }
  }

 private:
  MainThread& main_;
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

TEST(MainThread, RequestsFromWorkersRunOnTheMainThreadInTheOrderMade) {
  MainThread main;
  Loop loop(main);
  const auto main_id = std::this_thread::get_id();
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 200;
  std::vector<std::vector<int>> seen(kWorkers);  // touched only on the main thread
  std::atomic<int> off_main{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        EXPECT_TRUE(main.run_or_post([&, w, i] {
          if (std::this_thread::get_id() != main_id) ++off_main;
          seen[w].push_back(i);
        }));
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_TRUE(loop.run_until([&] { return !main.has_pending(); }));
  EXPECT_EQ(off_main.load(), 0);
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<std::size_t>(kPerWorker));
    for (int i = 0; i < kPerWorker; ++i) EXPECT_EQ(seen[w][i], i);
  }
}

TEST(MainThread, OnTheMainThreadARequestRunsBeforeTheCallReturns) {
  MainThread main;
  main.bind_to_current_thread();
  bool ran = false;
  EXPECT_TRUE(main.run_or_post([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(main.has_pending());

  // The waiting variant also runs inline there, so it cannot deadlock on itself.
  auto r = main.call([] { return support::Result<int>(7); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);

  // post() always defers, for work that must come after the current callback.
  bool deferred = false;
  EXPECT_TRUE(main.post([&] { deferred = true; }));
  EXPECT_FALSE(deferred);
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_TRUE(deferred);
}

TEST(MainThread, TheWaitingVariantGivesTheResultComputedOnTheMainThread) {
  MainThread main;
  Loop loop(main);
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> done{false};
  support::Result<std::thread::id> where = support::Error("not run");
  support::Result<void> failure;
  std::thread worker([&] {
    where = main.call([] { return support::Result<std::thread::id>(std::this_thread::get_id()); });
    failure = main.call([]() -> support::Result<void> { return support::Error("refused"); });
    main.post([&] { done = true; });
  });
  ASSERT_TRUE(loop.run_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(*where, main_id);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error(), "refused");
}

TEST(MainThread, ClosingReleasesWaitersAndRefusesLaterRequests) {
  MainThread main;
  main.bind_to_current_thread();
  support::Result<int> result = 0;
  std::thread worker([&] { result = main.call([] { return support::Result<int>(1); }); });
  // Wait until the worker's request is in the queue, then end the loop without running it.
  while (!main.has_pending()) std::this_thread::yield();
  main.close();
  worker.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), platform::kLoopEndedError);

  EXPECT_FALSE(main.post([] {}));
  EXPECT_FALSE(main.run_or_post([] { FAIL() << "ran after the loop ended"; }));
  auto late = main.call([] { return support::Result<int>(2); });
  EXPECT_TRUE(late.ok()) << "on the main thread the call still runs inline";
  std::thread other([&] { EXPECT_FALSE(main.call([] { return support::Result<int>(3); }).ok()); });
  other.join();
}

TEST(MainThread, DrainRunsWhatWasQueuedAndLeavesLaterTasksForTheNextTurn) {
  MainThread main;
  main.bind_to_current_thread();
  int wakes = 0;
  main.set_waker([&] { ++wakes; });
  std::vector<int> order;
  main.post([&] {
    order.push_back(1);
    main.post([&] { order.push_back(3); });
  });
  main.post([&] { order.push_back(2); });
  EXPECT_EQ(main.drain(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(main.has_pending());
  EXPECT_GE(wakes, 3) << "the task left over wakes the loop again";
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThread, AWaiterIsReleasedWhenItsTaskFailsAndTheFailureGoesOnOnTheMainThread) {
  MainThread main;
  main.bind_to_current_thread();
  platform_test::Latch released;
  support::Result<int> result = 0;
  std::thread worker([&] {
    result = main.call([]() -> support::Result<int> { throw std::runtime_error("holder failed"); });
    released.count_down();
  });
  while (!main.has_pending()) std::this_thread::yield();
  EXPECT_THROW(main.drain(), std::runtime_error);
  ASSERT_TRUE(released.wait()) << "the caller still waits for a task that has failed";
  worker.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), platform::kMainThreadTaskFailedError);
}

}  // namespace
