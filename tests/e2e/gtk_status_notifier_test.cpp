// The status item's menu as a tray host reads it and clicks in it, over a whole day of menus (run by
// run-e2e --exec, on a private session bus): the host reads a layout, the page sends new menus, and the
// host clicks by the numbers of the layout it holds.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/status_notifier.hpp"
#include "tests/common/session_bus.hpp"

namespace {

using platform::gtk::StatusNotifier;

// A host's own connection to the bus. Its calls are made asynchronously and the loop of this thread turns
// until the answer is in, so that the item (exported on the same loop) answers them.
class Host {
 public:
  explicit Host(std::string name) : name_(std::move(name)) {
    conn_ = test_common::private_session_connection();
  }
  ~Host() {
    if (conn_) g_object_unref(conn_);
  }
  bool connected() const { return conn_ != nullptr; }

  struct Reply {
    GVariant* value = nullptr;  // owned
    std::string error;
    ~Reply() {
      if (value) g_variant_unref(value);
    }
  };

  std::unique_ptr<Reply> call(const char* method, GVariant* args, const char* type) {
    auto reply = std::make_unique<Reply>();
    bool done = false;
    struct Pending {
      Reply* reply;
      bool* done;
    };
    g_dbus_connection_call(
        conn_, name_.c_str(), "/MenuBar", "com.canonical.dbusmenu", method, args,
        type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!p->reply->value) {
            p->reply->error = error ? error->message : "failed";
            if (error) g_error_free(error);
          }
          *p->done = true;
          delete p;
        },
        new Pending{reply.get(), &done});
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return reply;
  }

  // The whole layout, as label -> number (labels are unique in the menus below).
  std::map<std::string, gint32> layout() {
    std::map<std::string, gint32> out;
    auto r =
        call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r->value) return out;
    GVariant* root = g_variant_get_child_value(r->value, 1);
    walk(root, out);
    g_variant_unref(root);
    return out;
  }

  // Empty on success, else the error the item answered.
  std::string click(gint32 number) {
    auto r = call("Event", g_variant_new("(isvu)", number, "clicked", g_variant_new_string(""), 0u), nullptr);
    return r->error;
  }

 private:
  static void walk(GVariant* node, std::map<std::string, gint32>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* kids = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &kids);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out[label] = id;
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
      GVariant* boxed = g_variant_get_child_value(kids, i);
      GVariant* child = g_variant_get_variant(boxed);
      walk(child, out);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(kids);
  }

  std::string name_;
  GDBusConnection* conn_ = nullptr;
};

platform::MenuItem item(std::string id, std::string text) {
  platform::MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  return m;
}

// The tray's shape: an open item, a projects submenu of `projects` new ids from `first`, and quit.
std::shared_ptr<const platform::Menu> menu_with_projects(int first, int projects) {
  auto menu = std::make_shared<platform::Menu>();
  menu->append(item("open", "Open"));
  std::vector<platform::MenuEntry> entries;
  for (int i = first; i < first + projects; ++i) {
    entries.emplace_back(item("project:" + std::to_string(i), "Project " + std::to_string(i)));
  }
  menu->append(platform::Submenu{"projects", "Recent projects", true, std::move(entries)});
  menu->append(item("quit", "Quit"));
  return menu;
}

struct Item {
  std::unique_ptr<StatusNotifier> notifier;
  std::vector<std::string> activated;
};

std::unique_ptr<Item> make_item() {
  auto out = std::make_unique<Item>();
  StatusNotifier::Handlers handlers;
  Item* raw = out.get();
  handlers.menu = [raw](const std::string& id) { raw->activated.push_back(id); };
  auto created = StatusNotifier::create("day-tray", std::move(handlers));
  if (!created) {
    ADD_FAILURE() << created.error();
    return nullptr;
  }
  out->notifier = std::move(created).value();
  return out;
}

TEST(StatusNotifierMenu, AHostClicksInTheLayoutItHoldsAllDay) {
  auto tray = make_item();
  ASSERT_TRUE(tray);
  Host host(tray->notifier->bus_name());
  ASSERT_TRUE(host.connected());
  // A page that sends 40 new projects, 31 times over: after each, the host reads the menu and the user
  // chooses in it.
  for (int round = 0; round < 31; ++round) {
    SCOPED_TRACE("menu " + std::to_string(round + 1));
    tray->notifier->set_menu(menu_with_projects(round * 40, 40));
    auto numbers = host.layout();
    ASSERT_EQ(numbers.size(), 43u);
    tray->activated.clear();
    for (const char* label : {"Open", "Quit"}) {
      EXPECT_EQ(host.click(numbers.at(label)), "") << label;
    }
    const std::string project = "Project " + std::to_string(round * 40 + 39);
    EXPECT_EQ(host.click(numbers.at(project)), "");
    EXPECT_EQ(tray->activated,
              (std::vector<std::string>{"open", "quit", "project:" + std::to_string(round * 40 + 39)}));
  }
}

TEST(StatusNotifierMenu, TheLayoutReadBeforeTheNewestStaysValid) {
  auto tray = make_item();
  ASSERT_TRUE(tray);
  Host host(tray->notifier->bus_name());
  // Menus come, each read by a host, until the map of numbers sheds what it no longer needs while the host
  // reads one: that layout is the one the host holds.
  std::map<std::string, gint32> held;
  int round = 0;
  for (std::size_t before = 0; round < 1000; ++round) {
    tray->notifier->set_menu(menu_with_projects(round * 40, 40));
    held = host.layout();
    if (tray->notifier->numbered_items() < before) break;
    before = tray->notifier->numbered_items();
  }
  ASSERT_LT(round, 1000) << "the numbers were never trimmed";
  const std::string last_held = "Project " + std::to_string(round * 40 + 39);
  ++round;
  tray->notifier->set_menu(menu_with_projects(round * 40, 40));
  // The newest menu has not been read yet: the host clicks in the layout it holds. Its open item is in the
  // new menu too, so the click reaches it; a project that the new menu no longer has reaches nothing.
  tray->activated.clear();
  EXPECT_EQ(host.click(held.at("Open")), "");
  EXPECT_NE(host.click(held.at(last_held)), "");
  EXPECT_EQ(tray->activated, (std::vector<std::string>{"open"}));
  // Read now; a click from the layout before it (the one the host held a moment ago) still lands.
  auto newest = host.layout();
  EXPECT_EQ(host.click(held.at("Quit")), "");
  const int newest_project = round * 40 + 39;
  EXPECT_EQ(host.click(newest.at("Project " + std::to_string(newest_project))), "");
  EXPECT_EQ(tray->activated,
            (std::vector<std::string>{"open", "quit", "project:" + std::to_string(newest_project)}));
  // A number that no layout ever named is unknown.
  EXPECT_NE(host.click(987654), "");
}

TEST(StatusNotifierMenu, NumbersStayBoundedOverAHundredThousandIds) {
  auto tray = make_item();
  ASSERT_TRUE(tray);
  Host host(tray->notifier->bus_name());
  std::size_t most = 0;
  for (int round = 0; round < 2500; ++round) {  // 40 new ids each: 100,000 in all
    tray->notifier->set_menu(menu_with_projects(round * 40, 40));
    auto numbers = host.layout();
    ASSERT_EQ(numbers.size(), 43u) << "menu " << round + 1;
    most = std::max(most, tray->notifier->numbered_items());
  }
  // Two layouts of 43 items may be held; the rest goes once it outgrows them by a margin.
  EXPECT_LE(most, 4u * 2 * 43 + 1024 + 43);
  EXPECT_GE(tray->notifier->numbered_items(), 43u);
}

}  // namespace
