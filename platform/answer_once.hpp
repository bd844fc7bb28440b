// The one-shot answer behind InvokeResolver and SchemeResponder: whichever thread answers first sends,
// every later answer is refused. Internal to the platform library.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace platform::detail {

template <class Response>
class AnswerOnce {
 public:
  using Send = std::function<void(Response)>;
  explicit AnswerOnce(Send send) : send_(std::move(send)) {}

  // False when it had been answered already (nothing is sent then). The send runs without the lock.
  bool answer(Response response) {
    Send send;
    {
      std::lock_guard lock(mutex_);
      if (!send_) return false;
      send = std::move(send_);
      send_ = nullptr;
    }
    send(std::move(response));
    return true;
  }

  bool answered() const {
    std::lock_guard lock(mutex_);
    return !send_;
  }

 private:
  mutable std::mutex mutex_;
  Send send_;  // empty once answered
};

}  // namespace platform::detail
