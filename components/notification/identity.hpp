// Under which application identity a system that attributes notifications by the process's main bundle
// shows them. Such a system is asked for the main bundle's identifier; the answer is the configured one
// when its application registry knows an application by it, and a fallback it certainly knows otherwise,
// so that the notifications still appear (as that application's). The desktop's notification service
// needs no such answer: there the identifier travels with each notification as its desktop entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace notification {

inline constexpr std::string_view kFallbackIdentity = "com.apple.Terminal";

// Whether the system's application registry knows an application with this identifier.
using AppRegistry = std::function<bool(std::string_view identifier)>;

// The answer to "what is the main bundle's identifier?" once the identity is set to `configured`.
std::string main_bundle_identifier(std::string_view configured, const AppRegistry& registry);

}  // namespace notification
