/*
 * Exports a tray status item on the session bus: an org.kde.StatusNotifierItem object and a
 * com.canonical.dbusmenu object, both served from one StatusNotifier::State passed as user data to
 * every callback. create connects to the bus, registers both objects, owns a name unique per
 * process and item, and watches the watcher's name, registering with the watcher each time it
 * appears. The setters change State and emit change signals, the tooltip and layout ones coalesced
 * into one idle turn. Menu entries get bus numbers by key that outlive menu replacements;
 * GetLayout records which numbers a host may click by, and events map numbers back to entries,
 * calling handlers only after the reply.
 */
#include "platform/gtk/status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

namespace platform::gtk {

namespace {

// Object paths of the two exported objects; the Menu property hands the menu path to hosts.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Used both as the bus name and as the interface name when registering with the watcher.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Introspection data for the item; create registers only its first interface, and with no
// set-property handler every property stays read-only.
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

// Only the methods listed here reach on_menu_method; anything else gets UnknownMethod there.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/></method>
  <method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/></method>
  <method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/></method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// Atomic so that items created on different threads still get distinct suffixes; the first item
// gets 1, because create adds 1 to the value fetch_add returns.
std::atomic<int> g_item_counter{0};

// Bus strings must be UTF-8 without NUL: anything else is shown with replacement characters.
std::string bus_text(const std::string& text) {
  std::string out;
  // D-Bus strings cannot hold NUL, so the text is cut at the first one: "ab\0cd" goes on the bus
  // as "ab".
  const std::size_t nul = text.find('\0');
  // Invalid UTF-8 sequences become U+FFFD; the result is a new allocation, copied into `out` and
  // then freed.
  gchar* valid =
      g_utf8_make_valid(text.c_str(), static_cast<gssize>(nul == std::string::npos ? text.size() : nul));
  out = valid;
  g_free(valid);
  return out;
}

// One exported node: what a host sees of a menu entry.
struct Node {
  // A flattened view of one MenuEntry alternative, built fresh from the current menu on every
  // lookup.
  enum class Kind { kItem, kCheck, kSeparator, kSubmenu } kind = Kind::kItem;
  std::string id;  // handed back when it is activated
  std::string text;
  bool enabled = true;
  bool checked = false;
  // Points into the held Menu's own vector, so it stays valid only while `menu` keeps that Menu
  // alive.
  const std::vector<MenuEntry>* children = nullptr;
};

}  // namespace

// Owned by StatusNotifier through a unique_ptr; its address is the user data of both exported
// objects, the name watch and the idle sources.
struct StatusNotifier::State {
  std::string id;
  Handlers handlers;
  std::string tooltip;
  std::string title;
  std::optional<RgbaImage> icon;
  bool menu_on_primary = false;
  bool visible = true;
  // Makes the no-host message print once per item, however often the watcher leaves.
  bool said_no_watcher = false;

  GDBusConnection* bus = nullptr;
  std::string bus_name;
  // GLib ids, zero meaning not set; the destructor releases only the ones that are set, so a
  // partly built State from a failed create is torn down too.
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  guint menu_object_id = 0;

  std::shared_ptr<const Menu> menu;
  // Starts at 1 and rises by one on each set_menu; GetLayout and LayoutUpdated report it.
  guint32 revision = 1;
  // Bus numbers by item key (its id, and which of the items with that id it is), kept across menus.
  std::unordered_map<std::string, gint32> numbers;
  // The inverse of `numbers`; both maps are kept in step by number_of and trim_numbers.
  std::unordered_map<gint32, std::string> keys;
  // Starts at 1 because number 0 is the root in GetLayout and is never stored in `keys`.
  gint32 next_number = 1;
  // The numbers named by the layout last read (of revision `exported_revision`) and by the one read before
  // it: a host clicks in the layout it holds, which may be either until it has read the newest.
  std::unordered_set<gint32> exported_now;
  std::unordered_set<gint32> exported_before;
  // Starts at 0, below any revision, so the first exported call always shifts the sets.
  guint32 exported_revision = 0;
  // Change signals wait for the loop's next idle turn, so that many changes in one turn send one each.
  guint layout_idle = 0;
  guint tooltip_idle = 0;

  // The idle sources are removed first because their callbacks get `this` and would otherwise run
  // on a destroyed State; the objects are unregistered before the last reference to the bus is
  // dropped.
  ~State() {
    if (layout_idle) g_source_remove(layout_idle);
    if (tooltip_idle) g_source_remove(tooltip_idle);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (object_id && bus) g_dbus_connection_unregister_object(bus, object_id);
    if (menu_object_id && bus) g_dbus_connection_unregister_object(bus, menu_object_id);
    if (bus) g_object_unref(bus);
  }

  // Predefined items take their id and label from handlers.predefined, or an empty id and label
  // when there is no such handler; any alternative not named here is exported as a submenu of its
  // `items`.
  Node node_of(const MenuEntry& entry) const {
    Node n;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, MenuItem>) {
            n = Node{Node::Kind::kItem, e.id, e.text, e.enabled, false, nullptr};
          } else if constexpr (std::is_same_v<E, CheckMenuItem>) {
            n = Node{Node::Kind::kCheck, e.id, e.text, e.enabled, e.checked, nullptr};
          } else if constexpr (std::is_same_v<E, MenuSeparator>) {
            n = Node{Node::Kind::kSeparator, {}, {}, true, false, nullptr};
          } else if constexpr (std::is_same_v<E, PredefinedMenuItem>) {
            auto [pid, ptext] =
                handlers.predefined ? handlers.predefined(e) : std::pair<std::string, std::string>{};
            n = Node{Node::Kind::kItem, std::move(pid), std::move(ptext), true, false, nullptr};
          } else {
            n = Node{Node::Kind::kSubmenu, e.id, e.text, e.enabled, false, &e.items};
          }
        },
        entry.value);
    return n;
  }

  // Key is the id (a fixed marker for separators) plus NUL plus how many earlier siblings in the
  // same list had that id; two items "open" in one list get "open\0" "0" and "open\0" "1". The
  // caller passes one `seen` map per list, so counts restart in each submenu.
  static std::string key_of(const Node& n, std::unordered_map<std::string, int>& seen) {
    std::string key = n.kind == Node::Kind::kSeparator ? std::string("\x01separator") : n.id;
    const int occurrence = seen[key]++;
    key += '\0';
    key += std::to_string(occurrence);
    return key;
  }

  // A known key keeps its number across menus; a new key takes the next number not still in
  // `keys`, wrapping to 1 before G_MAXINT32. Trace: next_number 5, with 5 in use, checks 5 then 6
  // and returns 6, leaving next_number at 7.
  gint32 number_of(const std::string& key) {
    auto it = numbers.find(key);
    if (it != numbers.end()) return it->second;
    do {
      if (next_number == G_MAXINT32) next_number = 1;
    } while (keys.contains(next_number++));
    const gint32 n = next_number - 1;
    numbers.emplace(key, n);
    keys[n] = key;
    return n;
  }

  // A host has read a layout naming `named`: it clicks by those numbers from now on, or by those of the
  // layout it read before, when the menu changed since.
  void exported(const std::vector<gint32>& named) {
    if (exported_revision != revision) {
      exported_before = std::move(exported_now);
      exported_now.clear();
      exported_revision = revision;
    }
    exported_now.insert(named.begin(), named.end());
    trim_numbers();
  }

  // Forgets the numbers that no layout a host may hold names, keeping the map in proportion to the menus
  // shown however many items came and went.
  void trim_numbers() {
    const std::size_t in_use = exported_now.size() + exported_before.size();
    if (numbers.size() <= 4 * in_use + 1024) return;
    for (auto it = keys.begin(); it != keys.end();) {
      if (exported_now.contains(it->first) || exported_before.contains(it->first)) {
        ++it;
      } else {
        numbers.erase(it->second);
        it = keys.erase(it);
      }
    }
  }

  // How many items have a bus number now (diagnostics and tests).
  std::size_t numbered() const { return numbers.size(); }

  // `names` limits the result to the listed properties, null or empty meaning all; a value not
  // wanted is sunk and freed, while wanted ones are taken over by the builder.
  GVariant* properties(const Node& n, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto wanted = [names](const char* name) {
      if (names == nullptr || g_variant_n_children(names) == 0) return true;
      for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const gchar* s = nullptr;
        g_variant_get_child(names, i, "&s", &s);
        if (g_strcmp0(s, name) == 0) return true;
      }
      return false;
    };
    auto add = [&](const char* name, GVariant* value) {
      if (wanted(name)) {
        g_variant_builder_add(&b, "{sv}", name, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    // Separators carry only their type; label, enabled and toggle properties are left out for
    // them.
    if (n.kind == Node::Kind::kSeparator) {
      add("type", g_variant_new_string("separator"));
      return g_variant_builder_end(&b);
    }
    // Underscores are doubled so they are shown literally rather than read as access-key markers.
    add("label", g_variant_new_string(escape_menu_label(bus_text(n.text)).c_str()));
    add("enabled", g_variant_new_boolean(n.enabled));
    add("visible", g_variant_new_boolean(TRUE));
    if (n.kind == Node::Kind::kCheck) {
      add("toggle-type", g_variant_new_string("checkmark"));
      add("toggle-state", g_variant_new_int32(n.checked ? 1 : 0));
    }
    if (n.kind == Node::Kind::kSubmenu) add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }

  // The layout of `entries` as children, `depth` levels down (-1: all).
  void children(const std::vector<MenuEntry>& entries, gint32 depth, GVariant* names, GVariantBuilder& out,
                std::vector<gint32>& named) {
    std::unordered_map<std::string, int> seen;
    for (const MenuEntry& entry : entries) {
      Node n = node_of(entry);
      g_variant_builder_add(&out, "v", layout(n, number_of(key_of(n, seen)), depth, names, named));
    }
  }

  // `depth` counts levels below this node, negative meaning all: depth 2 builds children with 1
  // and grandchildren with 0, which get no children of their own. Zero builds this node alone.
  GVariant* layout(const Node& n, gint32 number, gint32 depth, GVariant* names, std::vector<gint32>& named) {
    named.push_back(number);
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (n.children && depth != 0) children(*n.children, depth < 0 ? depth : depth - 1, names, kids, named);
    return g_variant_new("(i@a{sv}av)", number, properties(n, names), &kids);
  }

  // The root is always number 0 and has only children-display; it is not added to `named`, and
  // with no menu set it has no children.
  GVariant* root_layout(gint32 depth, GVariant* names, std::vector<gint32>& named) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (menu && depth != 0) children(menu->items, depth < 0 ? depth : depth - 1, names, kids, named);
    return g_variant_new("(i@a{sv}av)", 0, g_variant_builder_end(&props), &kids);
  }

  // The node whose bus number is `number` in the current menu, found by its key.
  std::optional<Node> find(gint32 number) const {
    auto key = keys.find(number);
    if (key == keys.end() || !menu) return std::nullopt;
    return find_in(menu->items, key->second);
  }
  // Depth-first, rebuilding keys the same way children does, and returns the first entry whose key
  // matches.
  std::optional<Node> find_in(const std::vector<MenuEntry>& entries, const std::string& key) const {
    std::unordered_map<std::string, int> seen;
    for (const MenuEntry& entry : entries) {
      Node n = node_of(entry);
      if (key_of(n, seen) == key) return n;
      if (n.children) {
        if (auto inner = find_in(*n.children, key)) return inner;
      }
    }
    return std::nullopt;
  }

  // At most one idle source per slot: later calls in the same turn are absorbed, and each callback
  // zeroes its slot so the next change schedules again.
  void schedule(guint& source, GSourceFunc fn) {
    if (source) return;
    source = g_idle_add(fn, this);
  }

  void emit(const char* signal, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }
  void emit_menu(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus, nullptr, kMenuPath, kMenuInterface, signal, args, nullptr);
  }

  // A pixmap is sent only when width and height are nonzero and the buffer holds exactly width ×
  // height × 4 bytes; otherwise the array is empty, which shows no icon.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (icon && icon->width && icon->height &&
        icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
      auto argb = rgba_to_argb_network(icon->rgba);
      // g_variant_new_fixed_array copies the bytes, so the local vector may go when this returns.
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
    if (p == "Title") return g_variant_new_string(bus_text(title).c_str());
    if (p == "Status") return g_variant_new_string(visible ? "Active" : "Passive");
    // No window is tied to the item, so 0 is reported.
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      // Only the tooltip's text field is filled; its icon name, pixmaps and title stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", empty, bus_text(tooltip).c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(menu_on_primary);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon-name properties: we only ever show pixmaps
  }

  void register_with_watcher() {
    // No reply callback is given, so a failed registration goes unreported; the name watch calls
    // this again whenever the watcher appears.
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);  // no watcher yet: we register again when one appears
  }
};

namespace {

// Every method gets an empty reply, Scroll included, which has no handler here.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<StatusNotifier::State*>(data);
  std::string_view m = method;
  gint32 a = 0;
  gint32 b = 0;
  // Scroll takes (is), not (ii), so its arguments are not read; the other three methods take x and
  // y.
  if (m != "Scroll") g_variant_get(params, "(ii)", &a, &b);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Handlers run after the reply so a handler that blocks (or quits) does not stall the caller.
  if (m == "Activate" && s->handlers.activate) s->handlers.activate(a, b);
  if (m == "SecondaryActivate" && s->handlers.secondary_activate) s->handlers.secondary_activate(a, b);
  if (m == "ContextMenu" && s->handlers.context_menu) s->handlers.context_menu(a, b);
}

// The returned variant is floating; GDBus takes ownership of it for the reply.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer data) {
  return static_cast<StatusNotifier::State*>(data)->property(name);
}

// No set-property handler, so writes to the item's properties are refused by GDBus.
const GDBusInterfaceVTable kVTable = {on_method, on_get, nullptr, {}};

void on_menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<StatusNotifier::State*>(data);
  std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    // The @as form hands out a reference to the names array, dropped once the layout is built.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    std::vector<gint32> named;
    GVariant* layout = nullptr;
    // Parent 0 is the root; any other parent must name an entry of the current menu, or the call
    // fails with InvalidArgs.
    if (parent == 0) {
      layout = s->root_layout(depth, names, named);
    } else if (auto n = s->find(parent)) {
      layout = s->layout(*n, parent, depth, names, named);
    }
    g_variant_unref(names);
    if (!layout) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no menu item with this id");
      return;
    }
    // Only after the layout is built: the numbers it names must stay known while the host holds it.
    s->exported(named);
    // Reports the current revision, so a host can compare it with the one a LayoutUpdated signal
    // carried.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", s->revision, layout));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      // Ids that name no current entry are left out of the answer rather than failing the call.
      if (auto n = s->find(id)) g_variant_builder_add(&out, "(i@a{sv})", id, s->properties(*n, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (auto n = s->find(id)) {
      // Builds every property and looks up the one asked for; the lookup returns its own
      // reference, so the dictionary is sunk and freed here and the value is freed after the
      // reply.
      GVariant* props = s->properties(*n, nullptr);
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu item or property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
    return;
  }
  // Events: the reply goes first, so that a handler that blocks (or quits) does not stall the host.
  std::vector<std::string> activated;
  // Returns false only for a number naming no current entry, which becomes an error; a "clicked"
  // on an enabled plain or check item queues its id, and every other event is accepted and
  // ignored.
  auto take = [&](gint32 id, const gchar* event) {
    auto n = s->find(id);
    if (!n) return false;
    if (g_strcmp0(event, "clicked") == 0 && n->enabled &&
        (n->kind == Node::Kind::kItem || n->kind == Node::Kind::kCheck)) {
      activated.push_back(n->id);
    }
    return true;
  };
  if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The event data and timestamp are skipped by passing null for them.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!take(id, event)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no menu item with this id");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* payload = nullptr;
    guint32 stamp = 0;
    // g_variant_iter_loop frees the previous values on each turn; every unknown id goes into
    // idErrors while the other events still take effect.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &payload, &stamp)) {
      if (!take(id, event)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (m == "AboutToShow") {
    // Layouts are always built from the current menu when asked for, so no update is ever
    // requested.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
  // Handlers run after the reply; the ids are copies, so a handler that replaces the menu does not
  // affect the ids still to be handed out.
  for (const std::string& id : activated) {
    if (s->handlers.menu) s->handlers.menu(id);
  }
}

// Version 3 of the menu protocol; any other name, which leaves IconThemePath, gets an empty string
// array.
GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  std::string_view p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  return g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);  // IconThemePath
}

const GDBusInterfaceVTable kMenuVTable = {on_menu_method, on_menu_get, nullptr, {}};

}  // namespace

// Each failure returns an error with GLib's message; the partly built State is then destroyed,
// unregistering whatever was already exported.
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
  GDBusNodeInfo* menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  state->menu_object_id = g_dbus_connection_register_object(state->bus, kMenuPath, menu_info->interfaces[0],
                                                            &kMenuVTable, state.get(), nullptr, &error);
  g_dbus_node_info_unref(menu_info);
  if (!state->menu_object_id) {
    support::Error e("cannot export the status item's menu: " + std::string(error->message));
    g_error_free(error);
    return e;
  }
  // The name the protocol suggests: unique per process and per item.
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(g_item_counter.fetch_add(1) + 1);
  // No ownership callbacks, so failing to get the name goes unreported.
  state->owner_id = g_bus_own_name_on_connection(
      state->bus, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  state->watch_id = g_bus_watch_name_on_connection(
      state->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Runs on every appearance of the watcher, so the item registers again after a watcher
        // restart.
        static_cast<State*>(data)->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Without a host the item shows nowhere, and nothing else tells the user why; said once.
        auto* s = static_cast<State*>(data);
        if (s->said_no_watcher) return;
        s->said_no_watcher = true;
        std::fprintf(stderr,
                     "tray: no status-notifier host on the session bus (%s); the status item shows once one "
                     "starts\n",
                     kWatcherName);
        std::fflush(stderr);
      },
      state.get(), nullptr);
  // The State keeps its address when the unique_ptr moves, so the pointers registered above stay
  // valid for the StatusNotifier's lifetime.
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
std::size_t StatusNotifier::numbered_items() const {
  return state_->numbered();
}

// Unchanged text sends nothing; several changes in one turn send one NewToolTip, and hosts then
// read the latest text.
void StatusNotifier::set_tooltip(std::string text) {
  if (text == state_->tooltip) return;
  state_->tooltip = std::move(text);
  state_->schedule(state_->tooltip_idle, [](gpointer data) -> gboolean {
    auto* s = static_cast<State*>(data);
    s->tooltip_idle = 0;
    s->emit("NewToolTip");
    return G_SOURCE_REMOVE;
  });
}

// Emitted at once on every call, changed or not, unlike the tooltip.
void StatusNotifier::set_title(std::string text) {
  state_->title = std::move(text);
  state_->emit("NewTitle");
}

void StatusNotifier::set_icon(std::optional<RgbaImage> icon) {
  state_->icon = std::move(icon);
  state_->emit("NewIcon");
}

// No signal is sent; hosts see the value on their next read of ItemIsMenu.
void StatusNotifier::set_menu_on_primary(bool on) {
  state_->menu_on_primary = on;
}

// Visible maps to Active and hidden to Passive, the same strings the Status property reports.
void StatusNotifier::set_visible(bool visible) {
  state_->visible = visible;
  state_->emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

// Each call raises the revision, but the idle signal reports the revision when it runs: three
// calls in one turn send a single LayoutUpdated with the revision three higher, and parent 0, the
// whole menu.
void StatusNotifier::set_menu(std::shared_ptr<const Menu> menu) {
  state_->menu = std::move(menu);
  ++state_->revision;
  state_->schedule(state_->layout_idle, [](gpointer data) -> gboolean {
    auto* s = static_cast<State*>(data);
    s->layout_idle = 0;
    s->emit_menu("LayoutUpdated", g_variant_new("(ui)", s->revision, 0));
    return G_SOURCE_REMOVE;
  });
}

// Reorders each pixel from R,G,B,A to A,R,G,B: {10,20,30,255} becomes {255,10,20,30}. Bytes past
// the last whole pixel stay zero.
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

// Doubles each underscore: "a_b" becomes "a__b"; the text is otherwise unchanged.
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
