#include "platform/invoke_resolver.hpp"

namespace platform {

// A move happens on the thread that owns both objects (never while another thread answers), and `send_`
// moves with the flag without any ordering of its own: plain loads and stores suffice, and a call's
// answer travels through several moves.
InvokeResolver::InvokeResolver(InvokeResolver&& other) noexcept
    : send_(std::move(other.send_)), answered_(other.answered_.load(std::memory_order_relaxed)) {
  other.answered_.store(true, std::memory_order_relaxed);
}

InvokeResolver& InvokeResolver::operator=(InvokeResolver&& other) noexcept {
  if (this != &other) {
    release();
    send_ = std::move(other.send_);
    answered_.store(other.answered_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.answered_.store(true, std::memory_order_relaxed);
  }
  return *this;
}

InvokeResolver::~InvokeResolver() {
  release();
}

// Runs in the destructor and the move assignment, which must not throw: a dropped call's answer that cannot
// be made or sent (no memory left for it) is given up rather than ending the process.
void InvokeResolver::release() noexcept {
  try {
    if (!answered()) respond(InvokeResponse::failure(kDroppedReplyError));
  } catch (...) {
  }
  send_ = nullptr;
}

// The send runs where it stands (no move on the way, which would move whatever it owns) and is released
// once it returns.
bool InvokeResolver::respond(InvokeResponse response) {
  if (answered_.exchange(true, std::memory_order_acq_rel)) return false;
  send_(std::move(response));
  send_ = nullptr;
  return true;
}

}  // namespace platform
