// System notifications: what is shown and how the user answered.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

struct Notification {
  std::string id;  // the caller's identifier; the system's reports about it carry it
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> sound;  // the name of a system sound
};

struct NotificationOutcome {
  enum class Kind {
    kClick,         // the notification itself
    kActionButton,  // text: the chosen action's title
    kReply,         // text: the reply
    kCloseButton,   // text: the close button's title
    kNone,          // dismissed, expired, never delivered, or any other activation
  };
  Kind kind = Kind::kNone;
  std::string text;
  friend bool operator==(const NotificationOutcome&, const NotificationOutcome&) = default;
};

// What the system reports about one notification it was handed, each on the main thread and at most once.
// Either may never come: a system that does not confirm a notification never reports it delivered, and one
// the user never touches has no outcome.
struct NotificationReports {
  // The system now lists it among its delivered notifications.
  std::function<void()> delivered;
  // The user acted on it (an activation or a dismissed alert), or the system could not take it (kNone).
  std::function<void(const NotificationOutcome&)> outcome;
};

}  // namespace platform
