#include "platform/async.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using platform::AsyncRuntime;

// Waits for a count of events reported from other threads.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_;
};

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

}  // namespace
