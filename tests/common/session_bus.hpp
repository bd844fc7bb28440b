// A test's own connection to the session bus.
#pragma once

#include <gio/gio.h>

namespace test_common {

// A connection apart from the process's shared one, so that what arrives on it (answers, signals) is
// dispatched where the test asks, not where the application subscribed. Nothing when the bus cannot be
// reached; the caller unrefs it.
inline GDBusConnection* private_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return conn;
}

}  // namespace test_common
