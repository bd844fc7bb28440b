// System notifications through the desktop's notification service (org.freedesktop.Notifications on the
// session bus). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/notification.hpp"
#include "support/result.hpp"

using GDBusConnection = struct _GDBusConnection;

namespace platform::gtk {

class DesktopNotifications {
 public:
  // `app_name`: the name the service shows as the sender.
  static support::Result<std::unique_ptr<DesktopNotifications>> create(std::string app_name);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // The desktop entry (without ".desktop") that the service attributes the notifications to.
  void set_desktop_entry(std::string entry) { desktop_entry_ = std::move(entry); }

  // Sends Notify, once the service has said whether it reads markup in bodies (asked once per service;
  // notifications handed over meanwhile wait, in order). The service's answer reports the notification
  // delivered (a failed call: the outcome kNone); its "default" action is the click, another action an action
  // button, a dismissal by the user the close button; any other close, or the service leaving the bus, takes
  // it out of the list.
  void deliver(const Notification& notification, NotificationReports reports);
  bool listed(const std::string& id) const;
  void remove(const std::string& id);

  // The service's reports about one of its notifications.
  void action_invoked(unsigned service_id, const std::string& key);
  void closed(unsigned service_id, unsigned reason);
  // The service has left the bus: none of its notifications is listed any more.
  void service_vanished();

  struct Pending;

 private:
  DesktopNotifications() = default;
  struct Shown {
    unsigned service_id = 0;
    NotificationReports reports;
  };
  void forget(unsigned service_id);
  void ask_capabilities();
  void send(const Notification& notification, NotificationReports reports);

  enum class Capabilities { kUnknown, kAsking, kKnown };
  Capabilities capabilities_ = Capabilities::kUnknown;
  bool body_markup_ = false;
  struct Waiting {
    Notification notification;
    NotificationReports reports;
  };
  std::vector<Waiting> waiting_;

  std::string app_name_;
  std::string desktop_entry_;
  GDBusConnection* bus_ = nullptr;
  unsigned action_sub_ = 0;
  unsigned closed_sub_ = 0;
  unsigned name_watch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::string, Shown> shown_;          // listed notifications, by the caller's id
  std::map<unsigned, std::string> by_service_;  // the same, by the service's id
};

}  // namespace platform::gtk
