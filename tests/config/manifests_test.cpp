#include "config/permissions/manifests.hpp"

#include "config/permissions/command_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> keys_of(const ManifestTable& table) {
  std::vector<std::string> keys;
  for (const auto& [name, manifest] : table) keys.push_back(name);
  return keys;
}

class ManifestTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table_ = new ManifestTable(build_manifest_table()); }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }
  static const PermissionManifest& manifest(const std::string& name) { return table_->at(name); }
  static const ManifestTable* table_;
};
const ManifestTable* ManifestTableTest::table_ = nullptr;

TEST_F(ManifestTableTest, HoldsTheSeventeenComponentsInByteOrder) {
  EXPECT_THAT(keys_of(*table_),
              ElementsAre("__app-acl__", "autostart", "core", "core:app", "core:event", "core:image",
                          "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                          "core:window", "deep-link", "notification", "opener", "updater", "window-state"));
}

TEST_F(ManifestTableTest, PermissionAndDefaultGroupCounts) {
  struct Expected {
    const char* name;
    std::size_t permissions;
    int default_members;  // -1: no default group
  };
  const Expected expected[] = {
      {"__app-acl__", 20, -1},  {"autostart", 6, 3},      {"core", 0, 9},          {"core:app", 30, 8},
      {"core:event", 8, 4},     {"core:image", 10, 5},    {"core:menu", 44, 22},   {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 24, 12},    {"core:webview", 36, 4}, {"core:window", 156, 28},
      {"deep-link", 8, 1},      {"notification", 32, 16}, {"opener", 7, 3},        {"updater", 8, 4},
      {"window-state", 6, 3},
  };
  std::size_t total = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const PermissionManifest& m = manifest(e.name);
    EXPECT_EQ(m.permissions.size(), e.permissions);
    total += m.permissions.size();
    if (e.default_members < 0) {
      EXPECT_FALSE(m.default_group.has_value());
    } else {
      ASSERT_TRUE(m.default_group.has_value());
      EXPECT_EQ(m.default_group->members.size(), static_cast<std::size_t>(e.default_members));
    }
  }
  EXPECT_EQ(total, 413u);
}

// Every permission but the opener's address scope allows or denies exactly the command its identifier
// names, and carries nothing else; every command has both halves of the pair.
TEST_F(ManifestTableTest, EveryPermissionHasTheStandardShape) {
  std::size_t checked = 0;
  for (const auto& [component, m] : *table_) {
    std::set<std::string> allowed, denied;
    for (const auto& [key, item] : m.permissions) {
      SCOPED_TRACE(component + " " + key);
      EXPECT_EQ(key, item.identifier);
      if (component == "opener" && key == "allow-default-urls") continue;
      ++checked;
      EXPECT_FALSE(item.description.has_value());
      EXPECT_FALSE(item.scope_allow.has_value());
      EXPECT_FALSE(item.scope_deny.has_value());
      EXPECT_FALSE(item.platforms.has_value());
      EXPECT_FALSE(item.number.has_value());
      const bool is_allow = key.rfind("allow-", 0) == 0;
      const bool is_deny = key.rfind("deny-", 0) == 0;
      ASSERT_TRUE(is_allow || is_deny);
      const auto& named = is_allow ? item.commands_allow : item.commands_deny;
      const auto& other = is_allow ? item.commands_deny : item.commands_allow;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      const std::string& command = named.front();
      EXPECT_EQ(command.find('-'), std::string::npos) << "command names use underscores";
      EXPECT_EQ(key, is_allow ? allow_identifier(command) : deny_identifier(command));
      (is_allow ? allowed : denied).insert(command);
    }
    EXPECT_EQ(allowed, denied) << component;
    EXPECT_TRUE(m.groups.empty()) << component;
    EXPECT_FALSE(m.global_scope_schema.has_value()) << component;
  }
  EXPECT_EQ(checked, 412u);
}

TEST_F(ManifestTableTest, IdentifiersKeepHyphensWhereCommandsHaveUnderscores) {
  EXPECT_EQ(allow_identifier("start_browser_sign_in"), "allow-start-browser-sign-in");
  EXPECT_EQ(deny_identifier("set_visible_on_all_workspaces"), "deny-set-visible-on-all-workspaces");
  const PermissionManifest& app = manifest("__app-acl__");
  const PermissionItem* sign_in = app.find_permission("allow-start-browser-sign-in");
  ASSERT_NE(sign_in, nullptr);
  EXPECT_THAT(sign_in->commands_allow, ElementsAre("start_browser_sign_in"));
  EXPECT_EQ(app.find_permission("allow-start_browser_sign_in"), nullptr);
  EXPECT_EQ(app.find_permission("allow-version"), nullptr);  // belongs to core:app
  EXPECT_NE(manifest("core:app").find_permission("allow-version"), nullptr);
  EXPECT_EQ(manifest("core:window").find_permission("core:window:allow-start-dragging"), nullptr);
  EXPECT_NE(manifest("core:window").find_permission("allow-start-dragging"), nullptr);
}

TEST_F(ManifestTableTest, ApplicationManifestCoversTheTenPageCommands) {
  std::vector<std::string> commands;
  for (const auto& [key, item] : manifest("__app-acl__").permissions) {
    if (!item.commands_allow.empty()) commands.push_back(item.commands_allow.front());
  }
  EXPECT_THAT(commands, ElementsAre("close_app_window", "close_current_window", "close_incoming_call",
                                    "notify", "open_app_window", "set_tray_menu", "set_unread_count",
                                    "show_incoming_call", "show_main_window", "start_browser_sign_in"));
}

// Walking a manifest gives every allow- permission (in command order) before every deny- one.
TEST_F(ManifestTableTest, WalkOrderIsByteOrderOfIdentifiers) {
  for (const auto& [component, m] : *table_) {
    SCOPED_TRACE(component);
    std::vector<std::string> ids;
    std::vector<std::string> allow_commands, deny_commands;
    for (const auto& [key, item] : m.permissions) {
      ids.push_back(key);
      if (!item.commands_allow.empty()) allow_commands.push_back(item.commands_allow.front());
      if (!item.commands_deny.empty()) deny_commands.push_back(item.commands_deny.front());
    }
    auto first_deny = std::find_if(ids.begin(), ids.end(), [](const std::string& s) { return s[0] == 'd'; });
    EXPECT_TRUE(
        std::all_of(first_deny, ids.end(), [](const std::string& s) { return s.rfind("deny-", 0) == 0; }));
    // Turning "_" into "-" moves no command: allow- permissions walk in the commands' own byte order.
    EXPECT_TRUE(std::is_sorted(allow_commands.begin(), allow_commands.end()));
    EXPECT_EQ(allow_commands, deny_commands);
  }
  const auto nth = [](const PermissionManifest& m, std::size_t n) {
    return std::next(m.permissions.begin(), n)->first;
  };
  const PermissionManifest& window = manifest("core:window");
  EXPECT_EQ(nth(window, 0), "allow-activity-name");
  EXPECT_EQ(nth(window, 77), "allow-unminimize");
  EXPECT_EQ(nth(window, 78), "deny-activity-name");
  EXPECT_EQ(nth(window, 155), "deny-unminimize");
  const PermissionManifest& menu = manifest("core:menu");
  EXPECT_EQ(nth(menu, 7), "allow-new");
  EXPECT_EQ(nth(menu, 15), "allow-set-as-window-menu");
  EXPECT_EQ(nth(menu, 16), "allow-set-as-windows-menu-for-nsapp");
  EXPECT_EQ(nth(manifest("core:event"), 1), "allow-emit-to");
  EXPECT_EQ(nth(manifest("core:tray"), 1), "allow-new");
  EXPECT_EQ(nth(manifest("core:webview"), 18), "deny-clear-all-browsing-data");
  EXPECT_EQ(nth(manifest("opener"), 0), "allow-default-urls");
  EXPECT_EQ(nth(manifest("notification"), 0), "allow-batch");
}

// Default groups keep their own member order, written here by the commands they allow.
TEST_F(ManifestTableTest, DefaultGroupsKeepTheirOwnOrder) {
  struct Group {
    const char* component;
    const char* commands;
  };
  const Group groups[] = {
      {"autostart", "enable disable is_enabled"},
      {"core:app",
       "version name shell_version identifier bundle_type register_listener remove_listener "
       "supports_multiple_windows"},
      {"core:event", "listen unlisten emit emit_to"},
      {"core:image", "new from_bytes from_path rgba size"},
      {"core:menu",
       "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
       "set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
       "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
      {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
      {"core:resources", "close"},
      {"core:tray",
       "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible "
       "set_temp_dir_path set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click"},
      {"core:webview", "get_all_webviews webview_position webview_size internal_toggle_devtools"},
      {"core:window",
       "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
       "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable "
       "is_minimizable is_closable is_visible is_enabled title current_monitor primary_monitor "
       "monitor_from_point available_monitors cursor_position theme is_always_on_top activity_name "
       "scene_identifier internal_toggle_maximize"},
      {"deep-link", "get_current"},
      {"notification",
       "is_permission_granted request_permission notify register_action_types register_listener "
       "cancel get_pending remove_active get_active check_permissions show batch list_channels "
       "delete_channel create_channel permission_state"},
      {"updater", "check download install download_and_install"},
      {"window-state", "filename restore_state save_window_state"},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.component);
    const PermissionManifest& m = manifest(g.component);
    ASSERT_TRUE(m.default_group.has_value());
    EXPECT_EQ(m.default_group->identifier, "default");
    EXPECT_EQ(m.default_group->description, "");
    std::vector<std::string> expected;
    for (const std::string& c : words(g.commands)) expected.push_back(allow_identifier(c));
    EXPECT_THAT(m.default_group->members, ElementsAreArray(expected));
    for (const std::string& member : m.default_group->members) {
      EXPECT_NE(m.find_permission(member), nullptr) << member;
    }
  }
  EXPECT_THAT(manifest("opener").default_group->members,
              ElementsAre("allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"));
  EXPECT_THAT(manifest("core").default_group->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
}

TEST_F(ManifestTableTest, CoreSetNamesTheDefaultGroupsOfOtherComponents) {
  EXPECT_TRUE(manifest("core").permissions.empty());
  for (const std::string& member : manifest("core").default_group->members) {
    QualifiedName name = split_qualified_name(member);
    ASSERT_TRUE(table_->count(std::string(name.component))) << member;
    EXPECT_NE(table_->at(std::string(name.component)).find_group(name.identifier), nullptr) << member;
  }
}

TEST_F(ManifestTableTest, OnlyDefaultGroupsExist) {
  for (const auto& [component, m] : *table_) {
    EXPECT_EQ(m.find_group("other"), nullptr) << component;
    EXPECT_EQ(m.find_group("default") != nullptr, component != "__app-acl__") << component;
  }
}

TEST_F(ManifestTableTest, OpenerAddressScopeIsTheOneDeparture) {
  const PermissionItem* urls = manifest("opener").find_permission("allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_TRUE(urls->commands_allow.empty());
  EXPECT_TRUE(urls->commands_deny.empty());
  ASSERT_TRUE(urls->scope_allow.has_value());
  EXPECT_EQ(nlohmann::json(*urls->scope_allow),
            nlohmann::json::parse(
                R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(urls->scope_deny.has_value()) << "absent, not an empty list";
  EXPECT_FALSE(urls->description.has_value());
  EXPECT_FALSE(urls->platforms.has_value());
  EXPECT_FALSE(urls->number.has_value());
  EXPECT_EQ(opener_url_scope(), *urls->scope_allow);
}

// Commands the grant leaves out must still exist in their manifests, spelt as the shell names them.
TEST_F(ManifestTableTest, UngrantedCommandsAreStillPresent) {
  const std::pair<const char*, const char*> present[] = {
      {"core:window", "close"},
      {"core:window", "destroy"},
      {"core:window", "set_title"},
      {"core:window", "set_size_constraints"},
      {"core:window", "toggle_maximize"},
      {"core:window", "start_dragging"},
      {"core:webview", "set_webview_zoom"},
      {"core:webview", "print"},
      {"core:webview", "reparent"},
      {"opener", "open_path"},
      {"deep-link", "unregister"},
      {"core:app", "app_hide"},
      {"core:app", "set_dock_visibility"},
      {"updater", "download_and_install"},
      {"window-state", "save_window_state"},
  };
  for (const auto& [component, command] : present) {
    EXPECT_NE(manifest(component).find_permission(allow_identifier(command)), nullptr)
        << component << " " << command;
  }
  std::size_t setters = 0;
  for (const auto& [key, item] : manifest("core:window").permissions) {
    if (key.rfind("allow-set-", 0) == 0) ++setters;
  }
  EXPECT_EQ(setters, 36u);
  std::size_t longest = 0;
  for (const auto& [key, item] : manifest("core:window").permissions) longest = std::max(longest, key.size());
  EXPECT_EQ(longest, std::string("allow-set-visible-on-all-workspaces").size());
}

TEST(QualifiedNames, SplitAtTheLastColon) {
  struct Case {
    const char* name;
    const char* component;
    const char* identifier;
  };
  const Case cases[] = {
      {"core:window:allow-start-dragging", "core:window", "allow-start-dragging"},
      {"notification:default", "notification", "default"},
      {"allow-notify", "__app-acl__", "allow-notify"},
  };
  for (const Case& c : cases) {
    QualifiedName q = split_qualified_name(c.name);
    EXPECT_EQ(q.component, c.component);
    EXPECT_EQ(q.identifier, c.identifier);
  }
}

TEST(CommandKeys, DropTheCorePrefix) {
  EXPECT_EQ(CommandKey::of_manifest("core:window", "start_dragging").text(), "plugin:window|start_dragging");
  EXPECT_EQ(CommandKey::of_manifest("notification", "notify").text(), "plugin:notification|notify");
  EXPECT_EQ(CommandKey::of_manifest("__app-acl__", "notify").text(), "notify");
}

// What the bridge reads of a key, and that writing it out gives the same text back.
TEST(CommandKeys, ParseAndWriteOut) {
  struct Case {
    const char* key;
    bool of_component;
    const char* component;
    const char* command;
  };
  const Case cases[] = {
      {"notify", false, "", "notify"},
      {"plugin:window|start_dragging", true, "window", "start_dragging"},
      {"plugin:__SHELL_CHANNEL__|fetch", true, "__SHELL_CHANNEL__", "fetch"},
      {"plugin:window", true, "window", ""},   // no command: the component answers "not found"
      {"plugin:|notify", true, "", "notify"},  // an empty component is still not the application
      {"plugin:a|b|c", true, "a", "b|c"},      // the first bar ends the component
      {"Plugin:window|title", false, "", "Plugin:window|title"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const CommandKey key = CommandKey::parse(c.key);
    EXPECT_EQ(key.of_component, c.of_component);
    EXPECT_EQ(key.component, c.component);
    EXPECT_EQ(key.command, c.command);
    if (std::string_view(c.key) != "plugin:window") {
      EXPECT_EQ(key.text(), c.key);
    }
  }
  EXPECT_EQ(CommandKey::parse("plugin:window").text(), "plugin:window|");
}

}  // namespace
}  // namespace config
