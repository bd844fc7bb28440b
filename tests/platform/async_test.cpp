#include "platform/async.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "tests/platform/waiting.hpp"

namespace {

using platform::AsyncRuntime;

using platform_test::Latch;
using platform_test::Watchdog;

TEST(AsyncRuntime, SpawnedTasksRunDetachedOnSeveralWorkers) {
  AsyncRuntime pool(4);
  EXPECT_EQ(pool.thread_count(), 4u);
  const auto caller = std::this_thread::get_id();
  constexpr int kTasks = 64;
  Latch latch(kTasks);
  std::atomic<int> on_caller{0};
  std::atomic<int> on_workers{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      if (std::this_thread::get_id() == caller) ++on_caller;
      if (pool.is_worker()) ++on_workers;
      latch.count_down();
    }));
  }
  ASSERT_TRUE(latch.wait());
  EXPECT_EQ(on_caller.load(), 0);
  EXPECT_EQ(on_workers.load(), kTasks);
  EXPECT_FALSE(pool.is_worker());
}

TEST(AsyncRuntime, BlockOnGivesTheResultOrTheFailure) {
  AsyncRuntime pool(2);
  EXPECT_EQ(pool.block_on([&] { return pool.is_worker() ? 42 : -1; }), 42);
  EXPECT_THROW(pool.block_on([]() -> int { throw std::runtime_error("op failed"); }), std::runtime_error);

  auto op = [](asio::any_io_executor ex) -> asio::awaitable<int> {
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
  };
  EXPECT_EQ(pool.block_on(op(pool.executor())), 7);
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("coroutine failed");
    co_return;
  };
  EXPECT_THROW(pool.block_on(failing()), std::runtime_error);
}

TEST(AsyncRuntime, AFailingTaskDoesNotStopThePool) {
  AsyncRuntime pool(1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("boom"); }));
  Latch latch(1);
  ASSERT_TRUE(pool.spawn([&] { latch.count_down(); }));
  EXPECT_TRUE(latch.wait());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "async task failed: boom\n");
}

TEST(AsyncRuntime, AfterShutdownNothingMoreRuns) {
  AsyncRuntime pool(2);
  pool.shutdown();
  pool.shutdown();
  EXPECT_FALSE(pool.spawn([] { FAIL() << "ran after shutdown"; }));
  EXPECT_THROW(pool.block_on([] { return 1; }), std::runtime_error);
}

// A coroutine that parks on a timer which never fires before the test ends, keeping `keep` alive.
asio::awaitable<void> park(asio::any_io_executor ex, std::shared_ptr<int> keep, Latch* parked) {
  asio::steady_timer timer(ex, std::chrono::hours(1));
  if (parked) parked->count_down();
  co_await timer.async_wait(asio::use_awaitable);
  (void)keep;
}

asio::awaitable<int> park_then_answer(asio::any_io_executor ex, Latch* parked) {
  co_await park(ex, nullptr, parked);
  co_return 1;
}

asio::awaitable<void> wait_on(asio::steady_timer& timer, Latch* waiting) {
  waiting->count_down();
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncRuntime, ShutdownReleasesWhatPendingWorkHolds) {
  AsyncRuntime pool(2);
  auto kept = std::make_shared<int>(0);
  std::weak_ptr<int> watch = kept;
  Latch parked;
  ASSERT_TRUE(pool.spawn(park(pool.executor(), std::move(kept), &parked)));
  ASSERT_TRUE(parked.wait());
  // An I/O object that lives outside the pool's work (a listener's socket in its state) and outlasts it.
  auto outside = std::make_unique<asio::steady_timer>(pool.executor(), std::chrono::hours(1));
  Latch waiting;
  ASSERT_TRUE(pool.spawn(wait_on(*outside, &waiting)));
  ASSERT_TRUE(waiting.wait());
  pool.shutdown();
  // A task that never ends (a listener, say) may hold what owns the pool; it must not outlive the
  // shutdown, or the two keep each other alive.
  EXPECT_TRUE(watch.expired());
  outside.reset();  // after the shutdown, before the pool goes: still safe
}

TEST(AsyncRuntime, ACallerBlockedOnAnOperationThatWillNeverEndIsReleasedAtShutdown) {
  AsyncRuntime pool(2);
  Latch parked;
  Latch released;
  std::string failure;
  std::thread caller([&] {
    try {
      pool.block_on(park_then_answer(pool.executor(), &parked));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    released.count_down();
  });
  ASSERT_TRUE(parked.wait());
  pool.shutdown();
  ASSERT_TRUE(released.wait()) << "the caller still waits for an operation that was dropped";
  caller.join();
  EXPECT_EQ(failure, "the async run time has shut down");
}

asio::awaitable<void> spawn_at_once(AsyncRuntime* pool, Latch* done) {
  EXPECT_TRUE(pool->spawn([done] { done->count_down(); }));
  co_return;
}

asio::awaitable<int> block_at_once(AsyncRuntime* pool) {
  co_return pool->block_on([] { return 2; });
}

TEST(AsyncRuntime, CoroutinesStartedFromAWorkerMayUseThePoolAtOnce) {
  Watchdog watchdog("a coroutine started from a worker that uses the pool before it first waits");
  AsyncRuntime pool(2);
  Latch done(2);
  std::atomic<int> got{0};
  ASSERT_TRUE(pool.spawn([&] {
    EXPECT_TRUE(pool.spawn(spawn_at_once(&pool, &done)));
    got = pool.block_on(block_at_once(&pool));
    done.count_down();
  }));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(got.load(), 2);
}

TEST(AsyncRuntime, BlockOnFromAWorkerDoesNotWaitForItself) {
  Watchdog watchdog("block_on from the only worker");
  AsyncRuntime pool(1);
  Latch done;
  std::atomic<int> got{0};
  ASSERT_TRUE(pool.spawn([&] {
    got = pool.block_on([&] { return pool.is_worker() ? 5 : -1; });
    done.count_down();
  }));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(got.load(), 5);
}

// Coroutine parameters, not lambda captures: the coroutine outlives the expression that starts it.
asio::awaitable<void> wait_until_stopped(AsyncRuntime* pool, Latch* waiting, std::atomic<int>* stopped,
                                         std::atomic<int>* resumed) {
  std::function<void(std::stop_token)> wait = [waiting, stopped](std::stop_token stop) {
    waiting->count_down();
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++*stopped;
  };
  co_await pool->off_pool(wait);
  ++*resumed;
}

// Work that waits off the pool: the workers stay free meanwhile, the coroutine resumes with the result or
// the failure, and at shutdown the work is asked to stop and joined, and its coroutine never resumes.
TEST(AsyncRuntime, WaitsOffThePoolHoldNoWorkerAndStopAtShutdown) {
  AsyncRuntime pool(2);
  auto value = [&pool]() -> asio::awaitable<int> {
    std::function<int(std::stop_token)> five = [](std::stop_token) { return 5; };
    co_return co_await pool.off_pool(five);
  };
  EXPECT_EQ(pool.block_on(value()), 5);
  auto failing = [&pool]() -> asio::awaitable<void> {
    std::function<void(std::stop_token)> fail = [](std::stop_token) {
      throw std::runtime_error("wait failed");
    };
    co_await pool.off_pool(fail);
  };
  EXPECT_THROW(pool.block_on(failing()), std::runtime_error);

  // More waits than workers, each until it is told to stop.
  constexpr int kWaits = 6;
  Latch waiting(kWaits);
  std::atomic<int> resumed{0};
  std::atomic<int> stopped{0};
  for (int i = 0; i < kWaits; ++i)
    ASSERT_TRUE(pool.spawn(wait_until_stopped(&pool, &waiting, &stopped, &resumed)));
  ASSERT_TRUE(waiting.wait());
  EXPECT_EQ(pool.block_on([] { return 3; }), 3);  // the workers are free

  Watchdog watchdog("shutdown waited for work off the pool");
  const auto started = std::chrono::steady_clock::now();
  pool.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(stopped.load(), kWaits);
  EXPECT_EQ(resumed.load(), 0);
}

}  // namespace
