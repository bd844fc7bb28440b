// Channels: a component streams messages to a page callback that the page registered and passed as
// "__CHANNEL__:<id>". Small messages go inline; larger ones wait natively until the page fetches them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "shell/invoke_request.hpp"
#include "support/result.hpp"

namespace shell {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// The component that serves channel messages too large to go inline.
inline constexpr std::string_view kChannelComponent = "__SHELL_CHANNEL__";
inline constexpr std::string_view kChannelFetch = "plugin:__SHELL_CHANNEL__|fetch";
// Inline limits: JSON text up to this many bytes, bytes below that many.
inline constexpr std::size_t kMaxInlineJson = 8191;
inline constexpr std::size_t kMaxInlineBytes = 1023;

// The messages waiting to be fetched, by number.
class ChannelStore {
 public:
  std::uint32_t hold(platform::InvokeBody message);
  std::optional<platform::InvokeBody> take(std::uint32_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, platform::InvokeBody> held_;
  std::uint32_t next_ = 1;
};

class Channel {
 public:
  // From a page argument; any other form is refused with the text the page receives.
  static support::Result<Channel> parse(const nlohmann::json& value, platform::Webview webview,
                                        std::shared_ptr<ChannelStore> store);

  std::uint32_t id() const { return id_; }
  support::Result<void> send(const nlohmann::json& message) const;
  support::Result<void> send_bytes(const Bytes& message) const;
  // Tells the page that nothing follows.
  support::Result<void> close() const;

 private:
  Channel(std::uint32_t id, platform::Webview webview, std::shared_ptr<ChannelStore> store);
  support::Result<void> deliver(std::string message_source) const;
  support::Result<void> deliver_held(platform::InvokeBody message) const;

  std::uint32_t id_;
  platform::Webview webview_;
  std::shared_ptr<ChannelStore> store_;
  std::shared_ptr<std::atomic<std::uint32_t>> index_;
};

// "plugin:__SHELL_CHANNEL__|fetch": hands out the held message named by the header Shell-Channel-Id.
bool fetch_channel_message(ChannelStore& store, platform::Invoke& call);

}  // namespace shell
