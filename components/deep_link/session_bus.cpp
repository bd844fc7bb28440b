#include "components/deep_link/session_bus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

namespace deep_link_receiver {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.Application'>
    <method name='Activate'>
      <arg type='a{sv}' name='platform_data' direction='in'/>
    </method>
    <method name='Open'>
      <arg type='as' name='uris' direction='in'/>
      <arg type='a{sv}' name='platform_data' direction='in'/>
    </method>
    <method name='ActivateAction'>
      <arg type='s' name='action_name' direction='in'/>
      <arg type='av' name='parameter' direction='in'/>
      <arg type='a{sv}' name='platform_data' direction='in'/>
    </method>
  </interface>
</node>)";

// Reply values of the bus's RequestName.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

// A private connection: the name goes with it when it closes, and nothing else on the process's shared
// connection depends on this thread's context.
support::Result<GDBusConnection*> connect_private() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return support::Error("no session bus: " + take_message(error));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return support::Error("cannot connect to the session bus: " + take_message(error));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// Whether the caller runs as this process's user, asked of the bus itself (it knows each peer's
// credentials from the socket).
bool caller_is_this_user(GDBusConnection* connection, const char* sender) {
  if (sender == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid == static_cast<guint32>(getuid());
}

}  // namespace

std::string object_path_of(std::string_view identifier) {
  std::string path = "/";
  for (char c : identifier) path += c == '.' ? '/' : (c == '-' ? '_' : c);
  return path;
}

struct SessionBusService::Impl {
  std::string identifier;
  BusHandlers handlers;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::thread thread;

  static void method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (!caller_is_this_user(connection, sender)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "only this user's own session may open addresses here");
      return;
    }
    const std::string_view name = method;
    if (name == "Open") {
      std::vector<std::string> uris;
      GVariantIter* iter = nullptr;
      g_variant_get(parameters, "(as@a{sv})", &iter, nullptr);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
      if (self->handlers.open) self->handlers.open(std::move(uris));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Activate") {
      if (self->handlers.activate) self->handlers.activate();
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "the application has no actions");
    }
  }

  // On the service's thread, with its context as the thread's default.
  support::Result<void> serve() {
    auto connected = connect_private();
    if (!connected) return support::Error(connected.error());
    connection = *connected;

    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return support::Error(take_message(error));
    static const GDBusInterfaceVTable vtable = {&Impl::method_call, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(connection, object_path_of(identifier).c_str(),
                                                     node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration == 0) return support::Error("cannot export the application: " + take_message(error));

    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", identifier.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!reply) return support::Error("cannot own the name " + identifier + ": " + take_message(error));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != kPrimaryOwner && answer != kAlreadyOwner)
      return support::Error("the name " + identifier + " belongs to another connection");
    return support::ok();
  }

  void close() {
    if (connection) {
      if (registration) g_dbus_connection_unregister_object(connection, registration);
      // Released before the connection closes, so that a launch right after this one finds no owner.
      GVariant* released = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", identifier.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (released) g_variant_unref(released);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
  }

  ~Impl() {
    // Through the loop's own context, so that a quit asked before the loop runs is not lost.
    if (loop && thread.joinable()) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
    }
    if (thread.joinable()) thread.join();
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

SessionBusService::SessionBusService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionBusService::~SessionBusService() = default;

support::Result<std::unique_ptr<SessionBusService>> SessionBusService::start(std::string identifier,
                                                                             BusHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->identifier = std::move(identifier);
  impl->handlers = std::move(handlers);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);

  std::promise<support::Result<void>> started;
  auto ready = started.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &started] {
    g_main_context_push_thread_default(raw->context);
    auto served = raw->serve();
    const bool ok = served.ok();
    started.set_value(std::move(served));  // `started` is not touched after this
    if (ok) g_main_loop_run(raw->loop);
    raw->close();
    g_main_context_pop_thread_default(raw->context);
  });
  auto outcome = ready.get();
  if (!outcome) return support::Error(outcome.error());  // the thread has ended or is ending; ~Impl joins
  return std::unique_ptr<SessionBusService>(new SessionBusService(std::move(impl)));
}

support::Result<HandOver> hand_over(std::string_view identifier, const std::vector<std::string>& uris) {
  auto connected = connect_private();
  if (!connected) return support::Error(connected.error());
  GDBusConnection* connection = *connected;

  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const std::string& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  const std::string name(identifier);
  GError* error = nullptr;
  // No bus activation: a name without owner means that no instance runs, and this process becomes it.
  GVariant* reply =
      g_dbus_connection_call_sync(connection, name.c_str(), object_path_of(identifier).c_str(), kInterface,
                                  "Open", g_variant_new("(asa{sv})", &list, &platform_data), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  support::Result<HandOver> outcome = HandOver::kDelivered;
  if (reply) {
    g_variant_unref(reply);
  } else {
    const bool no_owner = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (no_owner) {
      g_error_free(error);
      outcome = HandOver::kNoOwner;
    } else {
      outcome = support::Error("the running application did not take the addresses: " + take_message(error));
    }
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return outcome;
}

}  // namespace deep_link_receiver
