#include "platform/gtk/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace platform::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

std::atomic<int> g_item_counter{0};

}  // namespace

struct StatusNotifier::State {
  std::string id;
  Handlers handlers;
  std::string tooltip;
  std::string title;
  std::optional<RgbaImage> icon;
  bool menu_on_primary = false;
  bool visible = true;

  GDBusConnection* bus = nullptr;
  std::string bus_name;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;

  ~State() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (object_id && bus) g_dbus_connection_unregister_object(bus, object_id);
    if (menu_server) g_object_unref(menu_server);
    if (bus) g_object_unref(bus);
  }

  void emit(const char* signal, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (icon && icon->width && icon->height &&
        icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
      auto argb = rgba_to_argb_network(icon->rgba);
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(icon->width),
                            static_cast<gint32>(icon->height), bytes);
    }
    return g_variant_builder_end(&b);
  }

  GVariant* property(const char* name) const {
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(id.c_str());
    if (p == "Title") return g_variant_new_string(title.c_str());
    if (p == "Status") return g_variant_new_string(visible ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      return g_variant_new("(s@a(iiay)ss)", "", empty, tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(menu_on_primary);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon-name properties: we only ever show pixmaps
  }

  void register_with_watcher() {
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);  // no watcher yet: we register again when one appears
  }
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<StatusNotifier::State*>(data);
  std::string_view m = method;
  gint32 a = 0;
  gint32 b = 0;
  if (m != "Scroll") g_variant_get(params, "(ii)", &a, &b);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Handlers run after the reply so a handler that blocks (or quits) does not stall the caller.
  if (m == "Activate" && s->handlers.activate) s->handlers.activate(a, b);
  if (m == "SecondaryActivate" && s->handlers.secondary_activate) s->handlers.secondary_activate(a, b);
  if (m == "ContextMenu" && s->handlers.context_menu) s->handlers.context_menu(a, b);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer data) {
  return static_cast<StatusNotifier::State*>(data)->property(name);
}

const GDBusInterfaceVTable kVTable = {on_method, on_get, nullptr, {}};

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* s = static_cast<StatusNotifier::State*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vm-item-id"));
  if (id && s->handlers.menu) s->handlers.menu(id);
}

DbusmenuMenuitem* make_item(const MenuNode& node, StatusNotifier::State* s) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (node.kind == MenuNode::Kind::kSeparator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, escape_menu_label(node.text).c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, node.enabled);
  g_object_set_data_full(G_OBJECT(item), "vm-item-id", g_strdup(node.id.c_str()), g_free);
  if (node.kind == MenuNode::Kind::kCheck) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(
        item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        node.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  if (node.kind == MenuNode::Kind::kSubmenu) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const auto& child : node.children) {
      DbusmenuMenuitem* c = make_item(child, s);
      dbusmenu_menuitem_child_append(item, c);
      g_object_unref(c);
    }
  } else {
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), s);
  }
  return item;
}

}  // namespace

support::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::create(std::string id, Handlers handlers) {
  auto state = std::make_unique<State>();
  state->id = std::move(id);
  state->handlers = std::move(handlers);
  GError* error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state->bus) {
    support::Error e("the session bus is not available: " + std::string(error->message));
    g_error_free(error);
    return e;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  state->object_id = g_dbus_connection_register_object(state->bus, kItemPath, info->interfaces[0], &kVTable,
                                                       state.get(), nullptr, &error);
  g_dbus_node_info_unref(info);
  if (!state->object_id) {
    support::Error e("cannot export the status item: " + std::string(error->message));
    g_error_free(error);
    return e;
  }
  state->menu_server = dbusmenu_server_new(kMenuPath);
  // The name the protocol suggests: unique per process and per item.
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(g_item_counter.fetch_add(1) + 1);
  state->owner_id = g_bus_own_name_on_connection(
      state->bus, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  state->watch_id = g_bus_watch_name_on_connection(
      state->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<State*>(data)->register_with_watcher();
      },
      nullptr, state.get(), nullptr);
  return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(state)));
}

StatusNotifier::StatusNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusNotifier::~StatusNotifier() = default;

const std::string& StatusNotifier::id() const {
  return state_->id;
}
std::string StatusNotifier::bus_name() const {
  return state_->bus_name;
}

void StatusNotifier::set_tooltip(std::string text) {
  state_->tooltip = std::move(text);
  state_->emit("NewToolTip");
}

void StatusNotifier::set_title(std::string text) {
  state_->title = std::move(text);
  state_->emit("NewTitle");
}

void StatusNotifier::set_icon(std::optional<RgbaImage> icon) {
  state_->icon = std::move(icon);
  state_->emit("NewIcon");
}

void StatusNotifier::set_menu_on_primary(bool on) {
  state_->menu_on_primary = on;
}

void StatusNotifier::set_visible(bool visible) {
  state_->visible = visible;
  state_->emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

void StatusNotifier::set_menu(std::vector<MenuNode> items) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& node : items) {
    DbusmenuMenuitem* c = make_item(node, state_.get());
    dbusmenu_menuitem_child_append(root, c);
    g_object_unref(c);
  }
  dbusmenu_server_set_root(state_->menu_server, root);  // emits the layout update
  g_object_unref(root);
}

std::vector<std::uint8_t> rgba_to_argb_network(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

std::string escape_menu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace platform::gtk
