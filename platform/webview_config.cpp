#include "platform/webview_config.hpp"

#include "platform/window_settings.hpp"

namespace platform {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (detail::equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> find_header(const SchemeResponse& response, std::string_view name) {
  for (const auto& h : response.constant_headers) {
    if (detail::equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return find_header(response.headers, name);
}

// A move happens on the thread that owns both objects (never while another thread answers), and `send_`
// moves with the flag without any ordering of its own: plain loads and stores suffice, and a call's
// answer travels through several moves.
SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept
    : send_(std::move(other.send_)), answered_(other.answered_.load(std::memory_order_relaxed)) {
  other.answered_.store(true, std::memory_order_relaxed);
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    release();
    send_ = std::move(other.send_);
    answered_.store(other.answered_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.answered_.store(true, std::memory_order_relaxed);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  release();
}

void SchemeResponder::release() {
  if (!answered()) {
    static constexpr ConstantHeader kPlainText[] = {{"Content-Type", "text/plain"}};
    SchemeResponse dropped;
    dropped.status = 500;
    dropped.constant_headers = kPlainText;
    const std::string_view text = "the request was dropped without an answer";
    dropped.body.assign(text.begin(), text.end());
    respond(std::move(dropped));
  }
  send_ = nullptr;
}

// The send runs where it stands and is released once it returns.
bool SchemeResponder::respond(SchemeResponse response) {
  if (answered_.exchange(true, std::memory_order_acq_rel)) return false;
  send_(std::move(response));
  send_ = nullptr;
  return true;
}

}  // namespace platform
