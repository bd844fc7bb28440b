// The shell's own origin, "shell://localhost/": the application's pages are served from it, and pages on
// it count as the shell's own.
#pragma once

#include <string>
#include <string_view>

#include "support/url.hpp"

namespace platform {

inline constexpr std::string_view kLocalScheme = "shell";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "shell://localhost/";

// The address of the application's page at `path`, leading slashes dropped: "index.html" and
// "/index.html" are both "shell://localhost/index.html".
inline std::string local_page_address(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string address(kLocalOrigin);
  address.append(path);
  return address;
}

inline bool is_local_origin(const support::Url& page) noexcept {
  return page.scheme() == kLocalScheme && page.hostname() == kLocalHost;
}

}  // namespace platform
