#include "platform/gtk/notifications.hpp"

#include <gio/gio.h>

#include <optional>
#include <utility>

namespace platform::gtk {

namespace {
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// NotificationClosed reasons of the notification service.
constexpr guint32 kDismissedByUser = 2;
}  // namespace

// One notification between the hand-over and the service's answer to Notify. The Notify reply and the
// delivery timeout each hold a reference; whichever comes first decides.
struct DesktopNotifications::Pending {
  DesktopNotifications* owner;
  std::weak_ptr<bool> alive;
  NotificationCallback done;
  bool settled = false;

  // `service_id`: the notification the service now shows; nullopt: not delivered.
  void settle(std::optional<guint32> service_id) {
    if (settled) return;
    settled = true;
    if (alive.expired() || !done) return;
    if (service_id) {
      owner->waiting_[*service_id] = std::move(done);
    } else {
      done(NotificationOutcome{});
    }
  }
};

namespace {
void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
               gpointer data);
}  // namespace

support::Result<std::unique_ptr<DesktopNotifications>> DesktopNotifications::create(std::string app_name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    support::Error e("the session bus is not available: " + std::string(error->message));
    g_error_free(error);
    return e;
  }
  std::unique_ptr<DesktopNotifications> self(new DesktopNotifications());
  // Reports count only from the notification service itself (the owner of its name), not from any peer.
  self->app_name_ = std::move(app_name);
  self->bus_ = bus;
  self->action_sub_ =
      g_dbus_connection_signal_subscribe(bus, kName, kName, "ActionInvoked", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self.get(), nullptr);
  self->closed_sub_ =
      g_dbus_connection_signal_subscribe(bus, kName, kName, "NotificationClosed", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self.get(), nullptr);
  return self;
}

DesktopNotifications::~DesktopNotifications() {
  *alive_ = false;
  if (action_sub_) g_dbus_connection_signal_unsubscribe(bus_, action_sub_);
  if (closed_sub_) g_dbus_connection_signal_unsubscribe(bus_, closed_sub_);
  if (bus_) g_object_unref(bus_);
}

void DesktopNotifications::show(const Notification& n, NotificationCallback done) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // A "default" action makes the notification itself clickable.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.sound) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.sound->c_str()));
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", n.title.c_str(),
                                 n.body.value_or("").c_str(), &actions, &hints, -1);

  using Ref = std::shared_ptr<Pending>;
  auto pending = std::make_shared<Pending>(Pending{this, alive_, std::move(done)});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kDeliveryTimeoutMs,
      [](gpointer data) -> gboolean {
        (*static_cast<Ref*>(data))->settle(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      new Ref(pending), [](gpointer data) { delete static_cast<Ref*>(data); });
  g_dbus_connection_call(
      bus_, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::optional<guint32> id;
        if (value) {
          guint32 v = 0;
          g_variant_get(value, "(u)", &v);
          id = v;
          g_variant_unref(value);
        } else {
          g_error_free(error);  // a failed send counts as an outcome without a click
        }
        (*ref)->settle(id);
      },
      new Ref(pending));
}

void DesktopNotifications::finish(unsigned service_id, NotificationOutcome outcome) {
  auto it = waiting_.find(service_id);
  if (it == waiting_.end()) return;
  auto done = std::move(it->second);
  waiting_.erase(it);
  if (done) done(outcome);
}

namespace {
void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
               gpointer data) {
  auto* self = static_cast<DesktopNotifications*>(data);
  std::string_view name = signal;
  if (name == "ActionInvoked") {
    guint32 id = 0;
    const char* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    std::string k = key ? key : "";
    if (k == "default") {
      self->finish(id, {NotificationOutcome::Kind::kClick, {}});
    } else {
      self->finish(id, {NotificationOutcome::Kind::kActionButton, k});
    }
  } else if (name == "NotificationClosed") {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    // After an action the service also reports the close; the outcome is decided by then.
    if (reason == kDismissedByUser) {
      self->finish(id, {NotificationOutcome::Kind::kCloseButton, "Close"});
    } else {
      self->finish(id, {});
    }
  }
}

}  // namespace

}  // namespace platform::gtk
