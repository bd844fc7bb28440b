// The pieces of a page command as the window shell hands it to a command handler: the arguments, the
// resolver that answers the call, and the scopes the grant attached. The call record itself (with the
// calling webview) is platform::Invoke in platform/command.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "support/move_function.hpp"

namespace platform {

// A page sends either a JSON value or raw bytes.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct InvokeResponse {
  bool ok = true;
  InvokeBody value;  // the success value, or the error value (normally a JSON string)

  static InvokeResponse success(nlohmann::json v) { return {true, std::move(v)}; }
  static InvokeResponse success_bytes(std::vector<std::uint8_t> v) { return {true, std::move(v)}; }
  static InvokeResponse failure(nlohmann::json error) { return {false, std::move(error)}; }
};

// The error value a call gets when its handler dropped the resolver without answering.
inline constexpr const char* kDroppedReplyError = "the command ended without a reply";

// Answers one page call, exactly once, from any thread. Move it out of the call only when taking the call;
// a resolver dropped unanswered answers with kDroppedReplyError so that no page promise hangs.
//
// Whoever answers first sends; `send` runs once, on the answering thread, and is released there. Moving a
// resolver while another thread answers through it is not allowed (as with any object), nor is a `send`
// that destroys the resolver it runs in.
class InvokeResolver {
 public:
  // Room for a reply that owns the scheme responder it answers through, and storage for its body.
  using Send = support::MoveFunction<void(InvokeResponse), 20 * sizeof(void*)>;
  explicit InvokeResolver(Send&& send) noexcept : send_(std::move(send)), answered_(!send_) {}
  InvokeResolver(InvokeResolver&& other) noexcept;
  InvokeResolver& operator=(InvokeResolver&&) noexcept;
  InvokeResolver(const InvokeResolver&) = delete;
  InvokeResolver& operator=(const InvokeResolver&) = delete;
  ~InvokeResolver();

  // Each gives false when the call had been answered already (nothing is sent then).
  bool respond(InvokeResponse response);
  bool resolve(nlohmann::json value) { return respond(InvokeResponse::success(std::move(value))); }
  bool resolve_bytes(std::vector<std::uint8_t> bytes) {
    return respond(InvokeResponse::success_bytes(std::move(bytes)));
  }
  bool reject(nlohmann::json error) { return respond(InvokeResponse::failure(std::move(error))); }
  bool answered() const { return answered_.load(std::memory_order_acquire); }

 private:
  void release() noexcept;
  Send send_;  // given up by the answer
  std::atomic<bool> answered_;
};

// The scope values the grant attached to the command, as JSON.
struct CommandScopes {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

}  // namespace platform
