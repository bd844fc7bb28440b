// Deep links: the URLs of the application's own scheme that the system hands over, either at launch or
// while the application runs. Two kinds act: the sign-in callback (auth/callback?code=...) and the open
// link (open?path=...); every other URL of the scheme only brings the main window forward.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "support/url.hpp"

namespace deep_link {

// Installs the listener for the receiver's URL event, then handles the URLs the application was launched
// with. Main thread, once, in the setup step; never fails.
void setup(const platform::AppHandle& app);

// Applies the rules to one URL (main thread). Comparisons are byte-exact.
void handle_url(const platform::AppHandle& app, const support::Url& url);

// The decoded value of the first query pair named `key` (an empty value counts), else nothing.
std::optional<std::string> query_value(const support::Url& url, std::string_view key);

}  // namespace deep_link
