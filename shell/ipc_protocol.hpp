// The two ways a call reaches the native side and its answer goes back: requests to the ipc scheme, and
// fallback script messages. Parsing is strict; every failure has the text the page is shown.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview_config.hpp"
#include "shell/invoke_request.hpp"
#include "support/result.hpp"

namespace shell::ipc {

// Over the JSON text length of this, a fallback reply goes through JSON.parse instead of a literal.
inline constexpr std::size_t kMaxLiteralReply = 10240;

// The last Origin parsed: a page calls from one origin over and over. Thread-safe.
class OriginCache {
 public:
  // Nullptr when the text is no URL.
  std::shared_ptr<const support::Url> parse(std::string_view origin);

 private:
  std::mutex mutex_;
  std::string text_;
  std::shared_ptr<const support::Url> url_;
};

// Longer request bodies are refused with kBodyTooLarge.
inline constexpr std::size_t kMaxBody = platform::kMaxSchemeRequestBody;
inline constexpr std::string_view kBodyTooLarge = "request body larger than 64 MiB";

// A POST to the ipc scheme as a call; its headers and body move into the call. The error is the text of
// the 500 reply. JSON text nested deeper than json::kMaxJsonDepth is refused.
//
// With `launch_key`, a call that carries another key is going to be dropped: its JSON body is checked
// (the same errors) but not built, and the call comes back with a null body and no headers. A call that
// carries the launch key comes back with `key_matched` and no copy of the key.
support::Result<InvokeRequest> parse_request(platform::SchemeRequest request, OriginCache* origins = nullptr,
                                             std::optional<std::string_view> launch_key = std::nullopt);
// The same, into `call` (a new one), which holds what was read so far when the request is refused.
support::Result<void> parse_request(platform::SchemeRequest request, InvokeRequest& call,
                                    OriginCache* origins, std::optional<std::string_view> launch_key);

// A JSON body whose storage is at most this large is kept for the reply (InvokeRequest::reply_room).
inline constexpr std::size_t kMaxReplyRoom = 4096;

// The replies of the ipc scheme. A JSON answer is written into `room`, storage the reply may take over (the
// request body's); bytes are copied as they are.
platform::SchemeResponse reply(const platform::InvokeResponse& response, Bytes room = {});
platform::SchemeResponse server_error(std::string_view message);  // 500, text/plain
platform::SchemeResponse options_reply();
platform::SchemeResponse method_not_allowed();

// A fallback script message as a call; the error is the parser's message, shown on the page's console.
support::Result<InvokeRequest> parse_fallback(std::string_view message, std::string_view frame_url);

// The script that shows a fallback message's parse failure on the page's console.
std::string console_error_script(std::string_view message);

// The script that hands an answer to the page's callback (success) or error callback (failure).
std::string fallback_reply_script(const platform::InvokeResponse& response, std::uint32_t callback,
                                  std::uint32_t error);

}  // namespace shell::ipc
