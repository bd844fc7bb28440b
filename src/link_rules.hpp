// The link rules of the main window's guards: where an address a page tries to open belongs, and the
// workspace paths and addresses the main page is routed to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "support/url.hpp"

namespace main_window {

// Where an address a page tries to open belongs.
enum class Destination {
  kInApp,    // stays in the webview
  kSignIn,   // a sign-in page of the public site: the in-app sign-in page opens instead
  kBrowser,  // handed to the user's default handler
  kBlocked,  // not opened at all
};

// Classifies a parsed address against the workspace host and the public site's two hosts (settings, lower
// case). Scheme and host are compared whole and byte-exact: the parser has lower-cased them. The path is
// compared as the parser leaves it, without decoding percent escapes.
Destination destination(const support::Url& url, const config::Settings& settings);

// A workspace path: non-empty, beginning with "/" but not "//", free of backslashes. It may carry a query
// and a fragment.
bool is_workspace_path(std::string_view path);

// "https://" + workspace host + path, parsed; nothing for an invalid path or an address that does not parse.
std::optional<support::Url> workspace_url(std::string_view path, const config::Settings& settings);

// The text a new-window request on the workspace routes the main page to: the path, then "?" and the query
// when the address has one (even an empty one); the fragment is dropped.
std::string route_of(const support::Url& url);

}  // namespace main_window
