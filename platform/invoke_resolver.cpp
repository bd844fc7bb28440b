#include "platform/invoke_resolver.hpp"

namespace platform {

InvokeResolver::InvokeResolver(InvokeResolver&& other) noexcept
    : send_(std::move(other.send_)), answered_(other.answered_.exchange(true, std::memory_order_acq_rel)) {}

InvokeResolver& InvokeResolver::operator=(InvokeResolver&& other) noexcept {
  if (this != &other) {
    release();
    send_ = std::move(other.send_);
    answered_.store(other.answered_.exchange(true, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

InvokeResolver::~InvokeResolver() {
  release();
}

void InvokeResolver::release() {
  if (!answered()) respond(InvokeResponse::failure(kDroppedReplyError));
  send_ = nullptr;
}

bool InvokeResolver::respond(InvokeResponse response) {
  if (answered_.exchange(true, std::memory_order_acq_rel)) return false;
  Send send = std::move(send_);
  send(std::move(response));
  return true;
}

}  // namespace platform
