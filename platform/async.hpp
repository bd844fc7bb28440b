// The async run time: a multi-threaded pool for work that must not hold up the main thread (asynchronous
// page commands, socket listeners, update checks). Plain callables and Asio coroutines both run on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

class AsyncRuntime {
 public:
  // `threads` 0 picks the machine's concurrency (at least two).
  explicit AsyncRuntime(unsigned threads = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  // Whether the calling thread is one of the pool's workers.
  bool is_worker() const;
  std::size_t thread_count() const { return threads_.size(); }

  // Runs the task on a worker and does not wait for it. A task that throws is reported on standard error
  // and the pool carries on. False when the pool has shut down (the task is dropped).
  bool spawn(std::function<void()> task);
  bool spawn(asio::awaitable<void> task);

  // Runs an operation on the pool and blocks the calling thread until it completes; an exception thrown
  // by the operation is rethrown here. Must not be called on a worker of a one-thread pool.
  template <class F>
  auto block_on(F&& fn) -> std::invoke_result_t<F&>;
  template <class T>
  T block_on(asio::awaitable<T> op);

  // Stops the workers and joins them; queued tasks are dropped. Idempotent.
  void shutdown();

 private:
  static void report_failure(std::exception_ptr failure);
  // Throws when the pool has shut down: block_on would otherwise wait forever.
  void ensure_running();

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  bool stopped_ = false;
};

template <class F>
auto AsyncRuntime::block_on(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  ensure_running();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  asio::post(context_, [promise, work] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*work)();
        promise->set_value();
      } else {
        promise->set_value((*work)());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

template <class T>
T AsyncRuntime::block_on(asio::awaitable<T> op) {
  ensure_running();
  // Shared, so that an operation dropped by a shutting-down pool breaks the promise instead of hanging.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(context_, std::move(op), [promise](std::exception_ptr e) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value();
      }
    });
  } else {
    asio::co_spawn(context_, std::move(op), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
  }
  return future.get();
}

}  // namespace platform
