#include "shell/channel.hpp"

#include <charconv>

#include "shell/page_scripts.hpp"

namespace shell {

std::uint32_t ChannelStore::hold(platform::InvokeBody message) {
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_++;
  held_.insert_or_assign(id, std::move(message));
  return id;
}

std::optional<platform::InvokeBody> ChannelStore::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  platform::InvokeBody out = std::move(it->second);
  held_.erase(it);
  return out;
}

std::size_t ChannelStore::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

Channel::Channel(std::uint32_t id, platform::Webview webview, std::shared_ptr<ChannelStore> store)
    : id_(id),
      webview_(std::move(webview)),
      store_(std::move(store)),
      index_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

support::Result<Channel> Channel::parse(const nlohmann::json& value, platform::Webview webview,
                                        std::shared_ptr<ChannelStore> store) {
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    if (text.starts_with(kChannelPrefix)) {
      std::string_view digits = text.substr(kChannelPrefix.size());
      std::uint32_t id = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        return Channel(id, std::move(webview), std::move(store));
      }
    }
  }
  std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
  return support::Error("invalid channel value `" + shown +
                        "`, expected a string in the `__CHANNEL__:ID` format");
}

support::Result<void> Channel::deliver(std::string message_source) const {
  std::uint32_t index = index_->fetch_add(1);
  return webview_.eval("window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id_) +
                       ", {message: " + message_source + ", index: " + std::to_string(index) + "})");
}

support::Result<void> Channel::deliver_held(platform::InvokeBody message) const {
  std::uint32_t index = index_->fetch_add(1);
  std::uint32_t held = store_->hold(std::move(message));
  return webview_.eval(
      "window.__SHELL_INTERNALS__.invoke('plugin:__SHELL_CHANNEL__|fetch', null, {headers: "
      "{'Shell-Channel-Id': '" +
      std::to_string(held) + "'}}).then(function (response) { window.__SHELL_INTERNALS__.runCallback(" +
      std::to_string(id_) + ", {message: response, index: " + std::to_string(index) + "}) })");
}

support::Result<void> Channel::send(const nlohmann::json& message) const {
  std::string text;
  try {
    text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return support::Error(e.what());
  }
  if (text.size() > kMaxInlineJson) return deliver_held(message);
  scripts::escape_line_separators(text);
  return deliver(std::move(text));
}

support::Result<void> Channel::send_bytes(const Bytes& message) const {
  if (message.size() > kMaxInlineBytes) return deliver_held(message);
  std::string source = "new Uint8Array([";
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i > 0) source += ',';
    source += std::to_string(message[i]);
  }
  source += "]).buffer";
  return deliver(std::move(source));
}

support::Result<void> Channel::close() const {
  std::uint32_t index = index_->fetch_add(1);
  return webview_.eval("window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id_) +
                       ", {end: true, index: " + std::to_string(index) + "})");
}

bool fetch_channel_message(ChannelStore& store, platform::Invoke& call) {
  if (call.command != "fetch") return false;
  auto header = platform::find_header(call.headers, "Shell-Channel-Id");
  if (!header) {
    call.resolver.reject("missing Shell-Channel-Id header");
    return true;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), id);
  std::optional<platform::InvokeBody> message;
  if (ec == std::errc() && end == header->data() + header->size()) message = store.take(id);
  if (!message) {
    call.resolver.reject("no channel message " + std::string(*header));
    return true;
  }
  if (auto* bytes = std::get_if<Bytes>(&*message)) {
    call.resolver.resolve_bytes(std::move(*bytes));
  } else {
    call.resolver.resolve(std::move(std::get<nlohmann::json>(*message)));
  }
  return true;
}

}  // namespace shell
