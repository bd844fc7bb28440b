// What can be asked of a webview: load a page, evaluate script, reload, print.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "support/url.hpp"

namespace platform {

namespace request {
struct Navigate {
  static constexpr std::string_view kName = "navigate";
  support::Url url;
};
// Evaluates script in the webview's main frame; its result is not returned.
struct EvalScript {
  static constexpr std::string_view kName = "eval";
  std::string script;
};
struct Reload {
  static constexpr std::string_view kName = "reload";
};
struct Print {
  static constexpr std::string_view kName = "print";
};
}  // namespace request

using WebviewRequest = std::variant<request::Navigate, request::EvalScript, request::Reload, request::Print>;

inline std::string_view request_name(const WebviewRequest& r) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kName; }, r);
}

}  // namespace platform
