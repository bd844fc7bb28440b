#include "platform/main_thread.hpp"

namespace platform {

void MainThread::bind_to_current_thread() {
  std::lock_guard lock(mutex_);
  main_id_ = std::this_thread::get_id();
}

bool MainThread::is_current() const {
  std::lock_guard lock(mutex_);
  return main_id_ == std::this_thread::get_id();
}

void MainThread::set_waker(Waker waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

bool MainThread::run_or_post(Task task) {
  if (is_current()) {
    if (closed()) return false;
    task();
    return true;
  }
  return post(std::move(task));
}

bool MainThread::post(Task task) {
  return enqueue(Entry{std::move(task), {}});
}

bool MainThread::enqueue(Entry entry) {
  Waker waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(entry));
    ++generation_;
    waker = waker_;
  }
  nested_wake_.notify_all();
  if (waker) waker();
  return true;
}

void MainThread::run_until(const std::function<bool()>& done) {
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = generation_;
    }
    drain();
    if (done()) return;
    std::unique_lock lock(mutex_);
    nested_wake_.wait(lock, [&] { return generation_ != seen; });
  }
}

void MainThread::notify_waiting() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  nested_wake_.notify_all();
}

std::size_t MainThread::drain() {
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    budget = queue_.size();
  }
  std::size_t ran = 0;
  while (ran < budget) {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    entry.run();
    ++ran;
  }
  Waker waker;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) waker = waker_;
  }
  if (waker) waker();
  return ran;
}

bool MainThread::has_pending() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

void MainThread::close() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (auto& entry : dropped) {
    if (entry.cancel) entry.cancel();
  }
}

bool MainThread::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace platform
