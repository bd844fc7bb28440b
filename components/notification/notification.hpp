// The notification component: system notifications for the program and its pages.
//
//   notification::component()   register once with the application (it answers the pages' Notification
//                               commands and keeps the state below for the application's life).
//   notification::show(app, {title, body, sound})
//                               shows a notification without waiting for the user: for the pages' plain
//                               notifications and the program's own notices (updates). A click on it does
//                               nothing. The title falls back to the product name.
//   notification::send(app, title, body, on_outcome)
//                               shows a notification and reports what the user did with it.
//
// Every notification gets an identifier of its own (a random version-4 UUID). A waiting notification is
// looked at every half second on the main loop: one the system never reported delivered within two
// seconds, or one the user removed from the system's list, ends with the outcome none. No thread waits
// for a notification: the outcome arrives as a call on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/notification.hpp"
#include "support/result.hpp"

namespace notification {

// The reply of a second identity setting.
inline constexpr std::string_view kAlreadySet = "already set";
// A waiting notification is looked at this often.
inline constexpr std::chrono::milliseconds kCheckPeriod{500};
// A notification the system has not reported delivered for longer than this ends with the outcome none.
inline constexpr std::chrono::milliseconds kDeliveryTimeout{2000};

// The component, with the page commands "notify" ({options}: null once handed over), "request_permission"
// ("granted") and "is_permission_granted" (true).
platform::Component component();

// Sets the identity under which notifications appear. The first call in the application decides; later
// calls change nothing and fail with kAlreadySet.
support::Result<void> set_identity(const platform::AppHandle& app, std::string identifier);

using Outcome = platform::NotificationOutcome;
// Called once, on the main thread, with the application: the outcome, or why the notification could not be
// sent.
using OutcomeHandler = std::function<void(const platform::AppHandle&, const support::Result<Outcome>&)>;

// Delivers a notification with `title` and `body` (nothing else) at once and calls `on_outcome` when the
// outcome is known. Any thread.
void send(const platform::AppHandle& app, std::string title, std::string body, OutcomeHandler on_outcome);

struct ShowOptions {
  std::optional<std::string> title;  // none: the product name
  std::optional<std::string> body;
  std::optional<std::string> sound;  // the name of a system sound
};

// Sets the identity to the configured identifier, then hands the delivery to a worker of the async run
// time and returns at once. Fails only when the component is not registered or the run time has ended.
support::Result<void> show(const platform::AppHandle& app, ShowOptions options);

// How many notifications are being delivered or waited for now.
std::size_t in_flight(const platform::AppHandle& app);

}  // namespace notification
