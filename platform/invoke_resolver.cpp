#include "platform/invoke_resolver.hpp"

#include "platform/answer_once.hpp"

namespace platform {

struct InvokeResolver::Shared : detail::AnswerOnce<InvokeResponse> {
  using AnswerOnce::AnswerOnce;
};

InvokeResolver::InvokeResolver(Send send) : shared_(std::make_shared<Shared>(std::move(send))) {}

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
  if (!shared_->answered()) shared_->answer(InvokeResponse::failure(kDroppedReplyError));
  shared_.reset();
}

bool InvokeResolver::respond(InvokeResponse response) {
  return shared_ && shared_->answer(std::move(response));
}

bool InvokeResolver::answered() const {
  return !shared_ || shared_->answered();
}

}  // namespace platform
