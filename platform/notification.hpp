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

// Called once, on the main thread, with the outcome of a shown notification.
using NotificationCallback = std::function<void(const NotificationOutcome&)>;

}  // namespace platform
