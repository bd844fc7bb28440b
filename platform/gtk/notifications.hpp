// System notifications through the desktop's notification service (org.freedesktop.Notifications on the
// session bus). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/notification.hpp"
#include "support/result.hpp"

using GDBusConnection = struct _GDBusConnection;

namespace platform::gtk {

class DesktopNotifications {
 public:
  // How long a notification may go without the service confirming it before it counts as not delivered.
  static constexpr unsigned kDeliveryTimeoutMs = 2000;

  static support::Result<std::unique_ptr<DesktopNotifications>> create(std::string app_name);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Shows the notification. `done`, when given, runs once on the main thread with the outcome: a click on
  // the notification (the service's "default" action), another action, the user's dismissal, or none
  // (expired, closed otherwise, or not confirmed in time).
  void show(const Notification& notification, NotificationCallback done);

  // The service's report about one of its notifications.
  void finish(unsigned service_id, NotificationOutcome outcome);

  struct Pending;

 private:
  DesktopNotifications() = default;

  std::string app_name_;
  GDBusConnection* bus_ = nullptr;
  unsigned action_sub_ = 0;
  unsigned closed_sub_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<unsigned, NotificationCallback> waiting_;  // by the service's id
};

}  // namespace platform::gtk
