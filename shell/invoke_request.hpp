// One page call as it arrives over either path, before the access check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/invoke_resolver.hpp"
#include "platform/webview_config.hpp"
#include "support/url.hpp"

namespace shell {

using Bytes = std::vector<std::uint8_t>;

struct InvokeRequest {
  std::string cmd;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  // The caller: the Origin of a scheme request, the frame address of a script message. A parser that had
  // to parse it anyway gives `page` instead.
  std::string url;
  std::shared_ptr<const support::Url> page;
  platform::InvokeBody body;
  platform::Headers headers;
  std::string invoke_key;
  // A small JSON body's storage once the body has been read: the reply can be written into it.
  Bytes reply_room;
  // The parser compared the key with the launch's and it matched; `invoke_key` is left empty then.
  bool key_matched = false;
};

}  // namespace shell
