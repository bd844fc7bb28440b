// The main-thread rule: a request made on the main thread runs at once, before the call returns, and gives
// the backend's answer; made on any other thread it is queued for the event loop, in the order made.
// Queued fire-and-forget requests (window and webview requests) then only tell whether they were queued,
// while builds, queries, menu, status-item, notification and opener requests make the caller wait for the
// answer. The queue lives here, once, so that every backend keeps the same order; a backend only has to
// wake its loop and call drain() there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace platform {

using Task = std::function<void()>;

// The text of the error a caller gets when the loop is gone before its request ran.
inline constexpr const char* kLoopEndedError = "the event loop has ended";
// The text of the error a waiting caller gets when its task failed with an exception on the main thread.
inline constexpr const char* kMainThreadTaskFailedError = "the request failed on the main thread";

class MainThread {
 public:
  using Waker = std::function<void()>;

  MainThread() = default;
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Makes the calling thread the main thread.
  void bind_to_current_thread();
  bool is_current() const;
  // Called (from any thread, without locks held) whenever a task was queued and the loop should drain.
  void set_waker(Waker waker);

  // At once on the main thread; otherwise queued. False when the loop has ended (the task is dropped).
  bool run_or_post(Task task);
  // Always queued, also from the main thread: for work that must come after the current callback.
  bool post(Task task);

  // Runs `fn` on the main thread and gives its result: at once when called there, otherwise queued in
  // order with the other requests while the caller waits. `fn` returns a support::Result. Never call this
  // from a thread the main thread may be waiting for.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F&>;

  // Runs the tasks that were queued when it was called (later ones wake the loop again). Main thread only.
  // A task's exception propagates; the tasks after it stay queued.
  std::size_t drain();
  bool has_pending() const;

  // Main thread only: a nested loop for a main thread that must wait for other threads without stopping
  // their requests. Runs queued tasks as they arrive until done() holds; done() is asked after each turn
  // and whenever notify_waiting() is called (from any thread) after what it looks at changed.
  void run_until(const std::function<bool()>& done);
  void notify_waiting();

  // Ends the queue: pending waiters get kLoopEndedError, pending tasks are dropped, later posts fail.
  void close();
  bool closed() const;

 private:
  struct Entry {
    Task run;
    std::function<void()> cancel;  // tells a waiting caller that its task will never run
  };
  bool enqueue(Entry entry);

  mutable std::mutex mutex_;
  std::condition_variable nested_wake_;
  std::uint64_t generation_ = 0;  // counts enqueues and notify_waiting() calls, for run_until
  std::deque<Entry> queue_;
  bool closed_ = false;
  std::thread::id main_id_;
  Waker waker_;
};

template <class F>
auto MainThread::call(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (is_current()) return fn();
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  auto finish = [shared](R value) {
    {
      std::lock_guard lock(shared->m);
      if (shared->result) return;
      shared->result.emplace(std::move(value));
    }
    shared->cv.notify_all();
  };
  auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  Entry entry{[work, finish] {
                try {
                  finish((*work)());
                } catch (...) {
                  // The caller must not wait for an answer that will never come; the failure itself
                  // belongs to the main thread (a failed holder, a fault), so it goes on there.
                  finish(R(support::Error(kMainThreadTaskFailedError)));
                  throw;
                }
              },
              [finish] { finish(R(support::Error(kLoopEndedError))); }};
  if (!enqueue(std::move(entry))) return R(support::Error(kLoopEndedError));
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->result.has_value(); });
  return std::move(*shared->result);
}

}  // namespace platform
