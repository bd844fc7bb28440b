#include "platform/async.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <stdexcept>

namespace platform {

AsyncRuntime::AsyncRuntime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  work_.emplace(context_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

bool AsyncRuntime::is_worker() const {
  auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

bool AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
  }
  asio::post(context_, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      report_failure(std::current_exception());
    }
  });
  return true;
}

bool AsyncRuntime::spawn(asio::awaitable<void> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
  }
  asio::co_spawn(context_, std::move(task), [](std::exception_ptr e) {
    if (e) report_failure(e);
  });
  return true;
}

void AsyncRuntime::ensure_running() {
  std::lock_guard lock(mutex_);
  if (stopped_) throw std::runtime_error("the async run time has shut down");
}

void AsyncRuntime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  work_.reset();
  context_.stop();
  [[maybe_unused]] auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // The application is torn down on the main thread; a worker must never be the one to do it, since
    // it cannot join itself and the context it runs must outlive it.
    assert(t.get_id() != self && "the async run time shut down from one of its own workers");
    t.join();
  }
}

void AsyncRuntime::report_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "async task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "async task failed\n");
  }
}

}  // namespace platform
