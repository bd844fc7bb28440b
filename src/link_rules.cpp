#include "src/link_rules.hpp"

#include <array>
#include <utility>

namespace main_window {

namespace {

// Public-site pages that open the in-app sign-in page instead, in the order they are tested.
constexpr std::array<std::string_view, 5> kSignInPaths = {"/login", "/register", "/verify-otp",
                                                          "/forgot-password", "/reset-password"};
constexpr std::string_view kLocalePrefix = "/fr";

bool is_sign_in_path(std::string_view path) {
  if (path.size() < 3) return false;
  if (path.starts_with(kLocalePrefix)) {
    if (path.size() == kLocalePrefix.size()) return false;
    // Only a whole "/fr" segment is a locale: /fred and /fr-ca/login are tested unchanged.
    if (path[kLocalePrefix.size()] == '/') path.remove_prefix(kLocalePrefix.size());
  }
  for (std::string_view sign_in : kSignInPaths) {
    if (path == sign_in) return true;
    if (path.size() > sign_in.size() && path.starts_with(sign_in) && path[sign_in.size()] == '/') return true;
  }
  return false;
}

}  // namespace

Destination destination(const support::Url& url, const config::Settings& settings) {
  std::string_view scheme = url.scheme();
  if (scheme.empty()) return Destination::kBlocked;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return Destination::kInApp;
  if (scheme == "http" || scheme == "mailto" || scheme == "tel") return Destination::kBrowser;
  if (scheme != "https") return Destination::kBlocked;
  // Port and user information are not looked at.
  std::string_view host = url.hostname();
  if (host == settings.workspace_host) return Destination::kInApp;
  if (host != settings.public_site_web_host && host != settings.public_site_host)
    return Destination::kBrowser;
  return is_sign_in_path(url.pathname()) ? Destination::kSignIn : Destination::kBrowser;
}

bool is_workspace_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.starts_with("//")) return false;
  return path.find('\\') == std::string_view::npos;
}

std::optional<support::Url> workspace_url(std::string_view path, const config::Settings& settings) {
  if (!is_workspace_path(path)) return std::nullopt;
  std::string text = "https://";
  text.append(settings.workspace_host).append(path);
  auto url = support::Url::parse(text);
  if (!url) return std::nullopt;
  return std::move(url).value();
}

std::string route_of(const support::Url& url) {
  std::string route(url.pathname());
  if (auto query = url.query()) route.append("?").append(*query);
  return route;
}

}  // namespace main_window
