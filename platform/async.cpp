#include "platform/async.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <stdexcept>

namespace platform {

AsyncRuntime::AsyncRuntime(unsigned threads) {
  // The pool's work is a few commands that mostly wait for the main thread, a listener and the odd update
  // check: past four workers, more would only hold memory (a stack and a malloc arena each).
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxDefaultThreads);
  work_.emplace(context_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
    worker_ids_.push_back(threads_.back().get_id());
  }
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

bool AsyncRuntime::is_worker() const {
  auto self = std::this_thread::get_id();
  return std::find(worker_ids_.begin(), worker_ids_.end(), self) != worker_ids_.end();
}

void AsyncRuntime::bind_main_thread(MainThread& main) {
  main_.store(&main, std::memory_order_release);
}

MainThread* AsyncRuntime::waiting_main() const {
  MainThread* main = main_.load(std::memory_order_acquire);
  return main && main->is_current() ? main : nullptr;
}

bool AsyncRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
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
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  start(std::move(task), [](std::exception_ptr e) {
    if (e) report_failure(e);
  });
  return true;
}

void AsyncRuntime::ensure_running() const {
  if (stopped_) throw std::runtime_error(kAsyncShutDownError);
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
  // No worker resumes a coroutine any more: the threads of off_pool() are asked to stop and joined, and the
  // completions they left are released here, on this thread.
  std::vector<Blocking> blocking;
  {
    std::lock_guard lock(mutex_);
    blocking.swap(blocking_);
  }
  for (auto& b : blocking) b.thread.request_stop();
  for (auto& b : blocking) b.thread.join();
  std::vector<std::shared_ptr<void>> abandoned;
  {
    std::lock_guard lock(mutex_);
    abandoned.swap(abandoned_);
  }
  abandoned.clear();
  // Now that no worker runs them, drop the handlers still queued and the coroutines still suspended: what
  // they hold (application handles, sockets, the completions of block_on callers) is released here and
  // not only when the context itself goes, which a task holding what owns the pool would never let happen.
  context_.drop_pending();
}

void AsyncRuntime::reap_blocking() {
  std::erase_if(blocking_, [](Blocking& b) {
    if (!b.done->load(std::memory_order_acquire)) return false;
    b.thread.join();
    return true;
  });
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
