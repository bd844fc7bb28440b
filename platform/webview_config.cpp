#include "platform/webview_config.hpp"

#include "platform/answer_once.hpp"
#include "platform/window_settings.hpp"

namespace platform {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (detail::equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct SchemeResponder::Shared : detail::AnswerOnce<SchemeResponse> {
  using AnswerOnce::AnswerOnce;
};

SchemeResponder::SchemeResponder(Send send) : shared_(std::make_shared<Shared>(std::move(send))) {}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  release();
}

void SchemeResponder::release() {
  if (!shared_) return;
  if (!shared_->answered()) {
    SchemeResponse dropped;
    dropped.status = 500;
    dropped.headers.push_back({"Content-Type", "text/plain"});
    const std::string_view text = "the request was dropped without an answer";
    dropped.body.assign(text.begin(), text.end());
    shared_->answer(std::move(dropped));
  }
  shared_.reset();
}

bool SchemeResponder::respond(SchemeResponse response) {
  return shared_ && shared_->answer(std::move(response));
}

bool SchemeResponder::answered() const {
  return !shared_ || shared_->answered();
}

}  // namespace platform
