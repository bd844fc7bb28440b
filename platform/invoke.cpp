#include "platform/invoke.hpp"

#include <mutex>

namespace platform {

struct InvokeResolver::Shared {
  std::mutex mutex;
  Send send;  // empty once answered
};

InvokeResolver::InvokeResolver(Send send) : shared_(std::make_shared<Shared>()) {
  shared_->send = std::move(send);
}

InvokeResolver& InvokeResolver::operator=(InvokeResolver&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

InvokeResolver::~InvokeResolver() {
  release();
}

void InvokeResolver::release() {
  if (!shared_) return;
  respond(InvokeResponse::failure(kDroppedReplyError));
  shared_.reset();
}

bool InvokeResolver::respond(InvokeResponse response) {
  if (!shared_) return false;
  Send send;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->send) return false;
    send = std::move(shared_->send);
    shared_->send = nullptr;
  }
  send(std::move(response));
  return true;
}

bool InvokeResolver::answered() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return !shared_->send;
}

}  // namespace platform
