// The async run time: a multi-threaded pool for work that must not hold up the main thread (asynchronous
// page commands, socket listeners, update checks). Plain callables and Asio coroutines both run on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/main_thread.hpp"

namespace platform {

// The text of the failure a block_on caller gets when the pool shuts down before its operation ended.
inline constexpr const char* kAsyncShutDownError = "the async run time has shut down";

class AsyncRuntime {
 public:
  // `threads` 0 picks the machine's concurrency, at least two and at most kMaxDefaultThreads.
  static constexpr unsigned kMaxDefaultThreads = 4;
  explicit AsyncRuntime(unsigned threads = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  // Whether the calling thread is one of the pool's workers.
  bool is_worker() const;
  std::size_t thread_count() const { return worker_ids_.size(); }

  // Names the main thread, before any task runs; `main` must outlive the pool's workers. A block_on made
  // there keeps running the main thread's queued requests while it waits, so an operation that needs the
  // main thread completes instead of waiting for it forever.
  void bind_main_thread(MainThread& main);

  // Runs the task on a worker and does not wait for it. A task that throws is reported on standard error
  // and the pool carries on. False when the pool has shut down (the task is dropped).
  bool spawn(std::function<void()> task);
  bool spawn(asio::awaitable<void> task);

  // Runs an operation on the pool and blocks the calling thread until it completes; an exception thrown
  // by the operation is rethrown here, and a pool that shuts down first throws std::runtime_error
  // (kAsyncShutDownError). Called on a worker, the callable runs there at once (a worker waiting for the
  // pool could wait for itself). An awaitable must not be blocked on from a worker of a one-thread pool.
  template <class F>
  auto block_on(F&& fn) -> std::invoke_result_t<F&>;
  template <class T>
  T block_on(asio::awaitable<T> op);

  // Runs `fn` on a thread of its own, outside the pool, and resumes the awaiting coroutine on the pool
  // with its result (an exception it throws is rethrown there), so that a long wait inside it (a network
  // transfer) holds no worker. `fn` gets a stop token that shutdown() asks to stop, and must end soon
  // after it is; its coroutine is then not resumed. A thread that cannot be created throws
  // std::system_error in the coroutine. `fn` is taken (moved from) when the wait starts; pass a named
  // object, never a temporary made in the co_await expression (see off_pool's body).
  template <class T>
  asio::awaitable<T> off_pool(std::function<T(std::stop_token)>& fn);

  // Stops the workers and joins them, then asks the threads of off_pool() to stop and joins them; queued
  // and suspended work is dropped (and what it holds released). Idempotent.
  void shutdown();

 private:
  // The one answer of a block_on, waited for by its caller.
  template <class T>
  struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Value> value;
    std::exception_ptr failure;
    bool settled = false;
    MainThread* waiting_main = nullptr;  // the main thread, when it is the one that waits

    void settle(std::optional<Value> v, std::exception_ptr e) {
      {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
        value = std::move(v);
        failure = std::move(e);
      }
      cv.notify_all();
      if (waiting_main) waiting_main->notify_waiting();
    }
    bool ready() {
      std::lock_guard lock(mutex);
      return settled;
    }
    T take() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return settled; });
      if (failure) {
        // Moved out, so that the caller is the last holder of the exception object.
        std::exception_ptr e = std::move(failure);
        failure = nullptr;
        lock.unlock();
        std::rethrow_exception(e);
      }
      if constexpr (!std::is_void_v<T>) return std::move(*value);
    }
  };
  // Owned by the work handed to the pool. Dropped unanswered (the pool shut down first), it says so.
  template <class T>
  struct Answer {
    std::shared_ptr<Outcome<T>> outcome;
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
      if (outcome->ready()) return;
      // Made before the hand-off, so that no temporary here still shares the message with the caller's
      // exception once the caller has it.
      std::exception_ptr failure = std::make_exception_ptr(std::runtime_error(kAsyncShutDownError));
      outcome->settle(std::nullopt, std::move(failure));
    }
  };
  template <class T>
  std::shared_ptr<Answer<T>> make_answer(std::shared_ptr<Outcome<T>>& outcome);
  template <class T>
  static T wait(Outcome<T>& outcome);

  // An io_context whose pending work can be dropped once no worker runs it any more.
  class Context : public asio::io_context {
   public:
    void drop_pending() { shutdown(); }
  };

  // Starts the coroutine from a handler of its own. co_spawn made on a worker runs the coroutine at once,
  // on the calling thread, up to its first wait: here that would be with mutex_ held. Called with it held.
  template <class T, class Handler>
  void start(asio::awaitable<T> op, Handler on_done) {
    asio::post(context_, [this, op = std::move(op), on_done = std::move(on_done)]() mutable {
      asio::co_spawn(context_, std::move(op), std::move(on_done));
    });
  }

  // One thread of off_pool(); `done` is set once it no longer touches the pool.
  struct Blocking {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  template <class T, class Handler>
  void start_blocking(std::function<T(std::stop_token)> fn, Handler handler);
  // Joins the threads of off_pool() that have ended. Called with mutex_ held.
  void reap_blocking();

  static void report_failure(std::exception_ptr failure);
  // Throws when the pool has shut down. Called with mutex_ held.
  void ensure_running() const;
  MainThread* waiting_main() const;

  Context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> worker_ids_;  // fixed at construction; joined threads no longer tell theirs
  std::atomic<MainThread*> main_{nullptr};
  mutable std::mutex mutex_;  // held while work is handed to the context, so none arrives after shutdown
  bool stopped_ = false;
  std::vector<Blocking> blocking_;                // guarded by mutex_
  std::vector<std::shared_ptr<void>> abandoned_;  // completions that came after shutdown; guarded by mutex_
};

template <class T, class Handler>
void AsyncRuntime::start_blocking(std::function<T(std::stop_token)> fn, Handler handler) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  // Shared, so that a completion that arrives after shutdown can be kept type-erased and released by
  // shutdown() itself: releasing it ends the coroutine, and what that holds must not go on this thread.
  auto completion = std::make_shared<Handler>(std::move(handler));
  auto deliver = [this, completion](std::exception_ptr failure, std::optional<Value> value) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      abandoned_.push_back(completion);
      return;
    }
    asio::post(context_, [completion, failure = std::move(failure), value = std::move(value)]() mutable {
      std::move (*completion)(std::move(failure), std::move(value));
    });
  };
  std::lock_guard lock(mutex_);
  if (stopped_) {
    abandoned_.push_back(completion);
    return;
  }
  reap_blocking();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([fn = std::move(fn), deliver, done](std::stop_token stop) mutable {
      std::exception_ptr failure;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<T>) {
          fn(stop);
          value.emplace(true);
        } else {
          value.emplace(fn(stop));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      deliver(std::move(failure), std::move(value));
      done->store(true, std::memory_order_release);
    });
    blocking_.push_back(Blocking{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    asio::post(context_, [completion, failure = std::current_exception()]() mutable {
      std::move (*completion)(std::move(failure), std::optional<Value>());
    });
  }
}

template <class T>
asio::awaitable<T> AsyncRuntime::off_pool(std::function<T(std::stop_token)>& fn) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  // The initiation holds only pointers: GCC 12 destroys the temporaries of a co_await operand twice, so
  // nothing that owns memory may be one (the function is taken from the caller's named object instead).
  std::optional<Value> value = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                             void(std::exception_ptr, std::optional<Value>)>(
      [this, work = &fn](auto handler) { start_blocking<T>(std::move(*work), std::move(handler)); },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

template <class T>
std::shared_ptr<AsyncRuntime::Answer<T>> AsyncRuntime::make_answer(std::shared_ptr<Outcome<T>>& outcome) {
  outcome = std::make_shared<Outcome<T>>();
  outcome->waiting_main = waiting_main();
  auto answer = std::make_shared<Answer<T>>();
  answer->outcome = outcome;
  return answer;
}

template <class T>
T AsyncRuntime::wait(Outcome<T>& outcome) {
  if (outcome.waiting_main) outcome.waiting_main->run_until([&] { return outcome.ready(); });
  return outcome.take();
}

template <class F>
auto AsyncRuntime::block_on(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (is_worker()) return fn();
  std::shared_ptr<Outcome<R>> outcome;
  auto answer = make_answer(outcome);
  {
    std::lock_guard lock(mutex_);
    ensure_running();
    asio::post(context_, [answer = std::move(answer), work = std::decay_t<F>(std::forward<F>(fn))]() mutable {
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          answer->outcome->settle(true, nullptr);
        } else {
          answer->outcome->settle(work(), nullptr);
        }
        return;
      } catch (...) {
        failure = std::current_exception();
      }
      // Handed over once the handler is done with it, so that the caller is its last holder.
      answer->outcome->settle(std::nullopt, std::move(failure));
    });
  }
  return wait(*outcome);
}

template <class T>
T AsyncRuntime::block_on(asio::awaitable<T> op) {
  std::shared_ptr<Outcome<T>> outcome;
  auto answer = make_answer(outcome);
  {
    std::lock_guard lock(mutex_);
    ensure_running();
    if constexpr (std::is_void_v<T>) {
      start(std::move(op), [answer = std::move(answer)](std::exception_ptr e) {
        answer->outcome->settle(e ? std::nullopt : std::optional<bool>(true), std::move(e));
      });
    } else {
      start(std::move(op), [answer = std::move(answer)](std::exception_ptr e, T value) {
        answer->outcome->settle(e ? std::nullopt : std::optional<T>(std::move(value)), std::move(e));
      });
    }
  }
  return wait(*outcome);
}

}  // namespace platform
