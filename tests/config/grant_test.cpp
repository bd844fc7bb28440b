// The grant this application carries, resolved from its permission set over the manifests, must be
// exactly the documented one.
#include "config/permissions/grant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "config/permissions/manifests.hpp"

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The granted keys, written out family by family as the grant is documented: the application's bare
// commands, then each component's commands under "plugin:<component>|".
std::set<std::string> documented_keys() {
  struct Family {
    const char* component;  // "" for the application
    const char* commands;
  };
  const Family families[] = {
      {"",
       "close_app_window close_current_window close_incoming_call notify open_app_window set_tray_menu "
       "set_unread_count show_incoming_call show_main_window start_browser_sign_in"},
      {"app",
       "bundle_type identifier name register_listener remove_listener shell_version "
       "supports_multiple_windows "
       "version"},
      {"event", "emit emit_to listen unlisten"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
       "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
       "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
      {"notification",
       "batch cancel check_permissions create_channel delete_channel get_active get_pending "
       "is_permission_granted list_channels notify permission_state register_action_types register_listener "
       "remove_active request_permission show"},
      {"opener", "open_url reveal_item_in_dir"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"resources", "close"},
      {"tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
      {"webview", "get_all_webviews internal_toggle_devtools print webview_position webview_size"},
      {"window",
       "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
       "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
       "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
       "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier "
       "start_dragging theme title"},
  };
  std::set<std::string> keys;
  for (const Family& f : families) {
    std::istringstream words(f.commands);
    for (std::string command; words >> command;) {
      keys.insert(*f.component ? "plugin:" + std::string(f.component) + "|" + command : command);
    }
  }
  return keys;
}

// The members of `a` that `b` lacks: a short list where a whole-set comparison would print 122 keys.
std::vector<std::string> only_in(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

class GrantTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_grant_table(build_manifest_table(), "app.velmiron.com");
    ASSERT_TRUE(built.ok()) << built.error();
    grant_ = std::move(built).value();
  }
  GrantTable grant_;
};

TEST_F(GrantTableTest, KeysAreTheDocumentedOnes) {
  const std::set<std::string> expected = documented_keys();
  std::set<std::string> keys;
  for (const auto& [key, entries] : grant_.allowed) keys.insert(key);
  EXPECT_THAT(only_in(expected, keys), IsEmpty()) << "documented but not granted";
  EXPECT_THAT(only_in(keys, expected), IsEmpty()) << "granted but not documented";
  EXPECT_TRUE(grant_.denied.empty());
  EXPECT_EQ(grant_.allowed.size(), 122u);
  EXPECT_EQ(grant_.allowed.begin()->first, "close_app_window");
  EXPECT_EQ(grant_.allowed.rbegin()->first, "start_browser_sign_in");
  EXPECT_TRUE(grant_.allowed.count("plugin:window|start_dragging"));

  ASSERT_EQ(grant_.global_scopes.size(), 1u);
  ASSERT_TRUE(grant_.global_scopes.count("opener"));
  EXPECT_EQ(grant_.global_scopes.at("opener").allow,
            ScopeValue::parse(
                R"([{"url": "mailto:*"}, {"url": "tel:*"}, {"url": "http://*"}, {"url": "https://*"}])")
                .get<std::vector<ScopeValue>>());
  EXPECT_TRUE(grant_.global_scopes.at("opener").deny.empty());
}

TEST_F(GrantTableTest, EveryKeyHasALocalAndARemoteEntry) {
  for (const auto& [key, entries] : grant_.allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<LocalPage>(entries[0].context));
    ASSERT_TRUE(std::holds_alternative<RemotePage>(entries[1].context));
    EXPECT_EQ(std::get<RemotePage>(entries[1].context).source, "https://app.velmiron.com/*");
    for (const CommandGrant& entry : entries) {
      std::vector<std::string> windows;
      for (const support::Glob& g : entry.windows) windows.push_back(g.source());
      EXPECT_THAT(windows, ElementsAre("call-*", "incoming-call", "main", "timer-*"));
      EXPECT_TRUE(entry.webviews.empty());
      EXPECT_FALSE(entry.scope_id.has_value());
    }
  }
  EXPECT_TRUE(grant_.denied.empty());
  EXPECT_TRUE(grant_.command_scopes.empty());
  EXPECT_TRUE(grant_.has_app_manifest);
}

TEST(GrantTable, PagePatternFollowsTheWorkspaceHost) {
  auto built = build_grant_table(build_manifest_table(), "work.example.org");
  ASSERT_TRUE(built.ok()) << built.error();
  const auto& entries = built->allowed.at("notify");
  EXPECT_EQ(std::get<RemotePage>(entries[1].context).source, "https://work.example.org/*");
  EXPECT_TRUE(std::get<RemotePage>(entries[1].context).pattern.test("https://work.example.org/any/path?q#h"));
  EXPECT_FALSE(std::get<RemotePage>(entries[1].context).pattern.test("https://app.velmiron.com/"));
}

TEST(GrantTable, AHostThatCannotFormAPatternFails) {
  auto built = build_grant_table(build_manifest_table(), "bad host");
  ASSERT_FALSE(built.ok());
  EXPECT_FALSE(built.error().empty());
}

// The grant is the manifests' resolution: a permission added to a granted group brings its command along.
TEST(GrantTable, FollowsTheManifests) {
  ManifestTable manifests = build_manifest_table();
  manifests.at("core:app").default_group->members.push_back("allow-app-hide");
  manifests.at("core:app").default_group->members.push_back("deny-version");
  auto built = build_grant_table(manifests, "app.velmiron.com");
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->allowed.size(), 123u);
  EXPECT_TRUE(built->allowed.count("plugin:app|app_hide"));
  ASSERT_EQ(built->denied.size(), 1u);
  EXPECT_EQ(built->denied.begin()->first, "plugin:app|version");
  EXPECT_EQ(built->denied.begin()->second.size(), 2u);
}

TEST(GrantTable, ASetTheManifestsDoNotResolveFails) {
  struct Case {
    const char* what;
    void (*mutate)(ManifestTable&);
    const char* unresolved;
  };
  const Case cases[] = {
      {"a component is missing", [](ManifestTable& m) { m.erase("opener"); }, "opener:default"},
      {"a permission is missing",
       [](ManifestTable& m) { m.at("core:window").permissions.erase("allow-start-dragging"); },
       "core:window:allow-start-dragging"},
      {"a group member names nothing",
       [](ManifestTable& m) { m.at("core:event").default_group->members.push_back("allow-nothing"); },
       "core:event:allow-nothing"},
      {"groups name each other",
       [](ManifestTable& m) { m.at("core").default_group->members.push_back("core:default"); }, "loop"},
      {"no application manifest", [](ManifestTable& m) { m.erase(std::string(kAppManifestName)); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestTable manifests = build_manifest_table();
    c.mutate(manifests);
    auto built = build_grant_table(manifests, "app.velmiron.com");
    ASSERT_FALSE(built.ok());
    if (c.unresolved) {
      EXPECT_NE(built.error().find(c.unresolved), std::string::npos) << built.error();
    }
  }
}

}  // namespace
}  // namespace config
