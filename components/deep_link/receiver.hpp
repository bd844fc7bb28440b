// The deep-link receiver: takes the URLs of the application's scheme that the system hands over, sends
// each delivery to every listener as the app event "deep-link://new-url" and keeps the latest one for a
// later query. Deliveries happen on the main thread, in the order the system made them.
//
// On this desktop the system's hand-over is the freedesktop Application interface on the session bus
// (session_bus.hpp): the desktop entry is D-Bus activatable, so launchers call Open on the running
// application (starting it first when needed); its Exec line is the fallback for launchers that only run
// it, and such a launch hands its URLs to the running instance over the bus and ends with status 0 before
// any other component's start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "support/result.hpp"

namespace deep_link_receiver {

inline constexpr std::string_view kComponentName = "deep-link";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

struct Options {
  // Receive over the session bus; off, deliveries come only from the window system (the headless one's
  // driver plays it in tests).
  bool session_bus = true;
  // The process's arguments, the program first; the system's own when unset.
  std::function<std::vector<std::string>()> arguments;
  // Main thread: the desktop asked the running application to come forward without a URL (a launcher
  // that activates it over the bus).
  std::function<void(const platform::AppHandle&)> on_activate;
};

platform::Component component(Options options = {});

// Sends "deep-link://new-url" with the URLs (a JSON array of strings) to every listener of the event, then
// calls every delivery listener with them, then replaces the kept list. Main thread.
void deliver(const platform::AppHandle& app, const std::vector<std::string>& urls);

// A later launch reached this process through the single-instance guard with these arguments (the program
// first). Where this process has no session bus, that launch could not hand its URLs over on the bus:
// they are delivered from here instead (main thread). With the bus, its URLs came that way; nothing.
void launch_handed_over(const platform::AppHandle& app, const std::vector<std::string>& arguments);

// A native listener of the system's deliveries only: a page's own emit of the app event never reaches it.
// Called on the main thread, for the life of the process.
using DeliveryListener = std::function<void(const std::vector<std::string>&)>;
support::Result<void> listen_deliveries(const platform::AppHandle& app, DeliveryListener listener);

// The most recent delivery, nothing before the first; an error when no receiver is registered.
support::Result<std::optional<std::vector<std::string>>> kept_urls(const platform::AppHandle& app);

// The arguments after the program's own that are URLs of one of the schemes (compared without case, as
// the URL parser lower-cases schemes), in order.
std::vector<std::string> scheme_urls(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& schemes);

}  // namespace deep_link_receiver
