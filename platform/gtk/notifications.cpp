#include "platform/gtk/notifications.hpp"

#include <gio/gio.h>

#include <optional>
#include <utility>

#include "support/xml.hpp"

namespace platform::gtk {

namespace {
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The action of a click on the notification itself.
constexpr const char* kDefaultAction = "default";
// The title of the dismissal that the service reports as "dismissed by the user".
constexpr const char* kCloseTitle = "Close";

// NotificationClosed reasons of the notification service.
constexpr guint32 kDismissedByUser = 2;

// The bus carries only valid UTF-8; what the page sent is made so rather than refused.
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
               gpointer data) {
  auto* self = static_cast<DesktopNotifications*>(data);
  std::string_view name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    self->action_invoked(id, key);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self->closed(id, reason);
  }
}
}  // namespace

// One notification between the hand-over and the service's answer to Notify.
struct DesktopNotifications::Pending {
  DesktopNotifications* owner;
  std::weak_ptr<bool> alive;
  std::string id;
  NotificationReports reports;
};

support::Result<std::unique_ptr<DesktopNotifications>> DesktopNotifications::create(std::string app_name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    support::Error e("the session bus is not available: " + std::string(error->message));
    g_error_free(error);
    return e;
  }
  std::unique_ptr<DesktopNotifications> self(new DesktopNotifications());
  self->app_name_ = std::move(app_name);
  self->bus_ = bus;
  // Reports count only from the notification service itself (the owner of its name), not from any peer.
  self->action_sub_ =
      g_dbus_connection_signal_subscribe(bus, kName, kName, "ActionInvoked", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self.get(), nullptr);
  self->closed_sub_ =
      g_dbus_connection_signal_subscribe(bus, kName, kName, "NotificationClosed", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self.get(), nullptr);
  self->name_watch_ = g_bus_watch_name_on_connection(
      bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<DesktopNotifications*>(data)->service_vanished();
      },
      self.get(), nullptr);
  return self;
}

DesktopNotifications::~DesktopNotifications() {
  *alive_ = false;
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  if (action_sub_) g_dbus_connection_signal_unsubscribe(bus_, action_sub_);
  if (closed_sub_) g_dbus_connection_signal_unsubscribe(bus_, closed_sub_);
  if (bus_) g_object_unref(bus_);
}

void DesktopNotifications::deliver(const Notification& n, NotificationReports reports) {
  if (capabilities_ == Capabilities::kKnown) {
    send(n, std::move(reports));
    return;
  }
  waiting_.push_back({n, std::move(reports)});
  if (capabilities_ == Capabilities::kUnknown) ask_capabilities();
}

void DesktopNotifications::ask_capabilities() {
  capabilities_ = Capabilities::kAsking;
  struct Asking {
    DesktopNotifications* owner;
    std::weak_ptr<bool> alive;
  };
  g_dbus_connection_call(
      bus_, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asking> a(static_cast<Asking*>(data));
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        bool markup = false;
        if (value) {
          GVariantIter* caps = nullptr;
          g_variant_get(value, "(as)", &caps);
          const gchar* cap = nullptr;
          while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
          g_variant_iter_free(caps);
          g_variant_unref(value);
        } else {
          // No answer: plain text, which is what a service that does not say it reads markup shows.
          g_error_free(error);
        }
        if (a->alive.expired()) return;
        DesktopNotifications& self = *a->owner;
        self.capabilities_ = Capabilities::kKnown;
        self.body_markup_ = markup;
        auto waiting = std::move(self.waiting_);
        self.waiting_.clear();
        for (auto& w : waiting) self.send(w.notification, std::move(w.reports));
      },
      new Asking{this, alive_});
}

void DesktopNotifications::send(const Notification& n, NotificationReports reports) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // A "default" action makes the notification itself clickable.
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!desktop_entry_.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(valid_utf8(desktop_entry_).c_str()));
  }
  if (n.sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(valid_utf8(*n.sound).c_str()));
  }
  // The summary is plain text to every service (those that style it quote it themselves); the body is
  // markup to a service that says so, and quoted for it, so that the page's text shows as it is.
  std::string body = valid_utf8(n.body.value_or(""));
  if (body_markup_) body = support::xml_escape(body);
  GVariant* args = g_variant_new("(susssasa{sv}i)", valid_utf8(app_name_).c_str(), 0u, "",
                                 valid_utf8(n.title).c_str(), body.c_str(), &actions, &hints, -1);

  auto* pending = new Pending{this, alive_, n.id, std::move(reports)};
  g_dbus_connection_call(
      bus_, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::optional<guint32> service_id;
        if (value) {
          guint32 v = 0;
          g_variant_get(value, "(u)", &v);
          service_id = v;
          g_variant_unref(value);
        } else {
          g_error_free(error);
        }
        if (p->alive.expired()) return;
        if (!service_id) {
          // No service, or it refused: the send failed.
          if (p->reports.outcome) p->reports.outcome(NotificationOutcome{});
          return;
        }
        DesktopNotifications& self = *p->owner;
        self.forget(*service_id);  // a service that reuses an id has closed the earlier notification
        self.shown_.erase(p->id);
        self.by_service_[*service_id] = p->id;
        auto delivered = std::move(p->reports.delivered);
        self.shown_[p->id] = Shown{*service_id, std::move(p->reports)};
        if (delivered) delivered();
      },
      pending);
}

bool DesktopNotifications::listed(const std::string& id) const {
  return shown_.contains(id);
}

void DesktopNotifications::remove(const std::string& id) {
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  const unsigned service_id = it->second.service_id;
  forget(service_id);
  g_dbus_connection_call(bus_, kName, kPath, kName, "CloseNotification", g_variant_new("(u)", service_id),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void DesktopNotifications::forget(unsigned service_id) {
  auto it = by_service_.find(service_id);
  if (it == by_service_.end()) return;
  shown_.erase(it->second);
  by_service_.erase(it);
}

void DesktopNotifications::action_invoked(unsigned service_id, const std::string& key) {
  auto it = by_service_.find(service_id);
  if (it == by_service_.end()) return;
  auto& shown = shown_.at(it->second);
  auto report = std::move(shown.reports.outcome);
  shown.reports.outcome = nullptr;
  if (!report) return;
  // The only action offered besides the click is none; a service that reports another key names it.
  if (key == kDefaultAction) {
    report({NotificationOutcome::Kind::kClick, {}});
  } else {
    report({NotificationOutcome::Kind::kActionButton, key});
  }
}

void DesktopNotifications::closed(unsigned service_id, unsigned reason) {
  auto it = by_service_.find(service_id);
  if (it == by_service_.end()) return;
  std::function<void(const NotificationOutcome&)> report;
  if (reason == kDismissedByUser) report = std::move(shown_.at(it->second).reports.outcome);
  // Expired, closed by the program, or for another reason: it leaves the list, and the waiting caller sees
  // that on its next look.
  forget(service_id);
  if (report) report({NotificationOutcome::Kind::kCloseButton, kCloseTitle});
}

void DesktopNotifications::service_vanished() {
  shown_.clear();
  by_service_.clear();
  // The next service may read bodies differently; a question still out is answered by the one that left.
  if (capabilities_ == Capabilities::kKnown) capabilities_ = Capabilities::kUnknown;
}

}  // namespace platform::gtk
