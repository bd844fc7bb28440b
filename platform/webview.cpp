#include "platform/webview.hpp"

#include <mutex>

namespace platform {

namespace {
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct SchemeResponder::Shared {
  std::mutex mutex;
  Send send;  // empty once answered
};

SchemeResponder::SchemeResponder(Send send) : shared_(std::make_shared<Shared>()) {
  shared_->send = std::move(send);
}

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
  SchemeResponse dropped;
  dropped.status = 500;
  dropped.headers.push_back({"Content-Type", "text/plain"});
  const std::string_view text = "the request was dropped without an answer";
  dropped.body.assign(text.begin(), text.end());
  respond(std::move(dropped));
  shared_.reset();
}

bool SchemeResponder::respond(SchemeResponse response) {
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

bool SchemeResponder::answered() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return !shared_->send;
}

}  // namespace platform
