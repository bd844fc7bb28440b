// One page call as it arrives over either path, before the access check.
#pragma once

#include <cstdint>
#include <string>

#include "platform/invoke.hpp"
#include "platform/webview.hpp"

namespace shell {

using Bytes = std::vector<std::uint8_t>;

struct InvokeRequest {
  std::string cmd;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  std::string url;  // the caller: the Origin of a scheme request, the frame address of a script message
  platform::InvokeBody body;
  platform::Headers headers;
  std::string invoke_key;
};

}  // namespace shell
