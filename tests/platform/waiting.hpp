// Bounded waits for the threading tests: a test that would hang reports a failure instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace platform_test {

// Waits for a count of events reported from other threads.
class Latch {
 public:
  explicit Latch(int count = 1) : count_(count) {}
  void count_down() {
    std::lock_guard lock(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }
  bool done() {
    std::lock_guard lock(m_);
    return count_ <= 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_;
};

// Ends the process with a message when it is still armed after the timeout: for code under test that
// blocks the test's own thread, where a deadlock could otherwise only hang the run.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : what_(std::move(what)), thread_([this, timeout] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, timeout, [&] { return disarmed_; })) {
            std::fprintf(stderr, "deadlock: %s\n", what_.c_str());
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex m_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace platform_test
