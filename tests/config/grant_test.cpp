// The grant this application carries must be exactly what its permission set resolves to over the
// manifest table. The resolver here is the test's own.
#include "config/permissions/grant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config/permissions/manifests.hpp"

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Resolved {
  std::set<std::string> keys;
  std::set<std::string> denied_keys;
  std::vector<ScopeValue> scope;  // scope allow values, in resolution order
};

// Resolves a permission or group reference: "component:identifier", or a bare identifier of the
// application's manifest. Group members without a prefix belong to the group's own manifest.
void resolve(const ManifestTable& table, const std::string& component, const std::string& identifier,
             Resolved& out) {
  const PermissionManifest& m = table.at(component);
  if (const PermissionGroup* group = m.find_group(identifier)) {
    for (const std::string& member : group->members) {
      if (member.find(':') == std::string::npos) {
        resolve(table, component, member, out);
      } else {
        auto colon = member.rfind(':');
        resolve(table, member.substr(0, colon), member.substr(colon + 1), out);
      }
    }
    return;
  }
  const PermissionItem* item = m.find_permission(identifier);
  ASSERT_NE(item, nullptr) << component << ":" << identifier;
  for (const std::string& command : item->commands_allow) out.keys.insert(command_key(component, command));
  for (const std::string& command : item->commands_deny)
    out.denied_keys.insert(command_key(component, command));
  if (item->scope_allow)
    out.scope.insert(out.scope.end(), item->scope_allow->begin(), item->scope_allow->end());
}

Resolved resolve_application_permissions(const ManifestTable& table) {
  Resolved out;
  resolve(table, "core", "default", out);
  resolve(table, "core:window", "allow-start-dragging", out);
  resolve(table, "notification", "default", out);
  resolve(table, "opener", "default", out);
  for (const auto& [id, item] : table.at(std::string(kAppManifestName)).permissions) {
    if (id.rfind("allow-", 0) == 0) resolve(table, std::string(kAppManifestName), id, out);
  }
  return out;
}

// The members of `a` that `b` lacks: a short list where a whole-set comparison would print 121 keys.
std::vector<std::string> only_in(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

class GrantTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_grant_table("app.velmiron.com");
    ASSERT_TRUE(built.ok()) << built.error();
    grant_ = std::move(built).value();
  }
  GrantTable grant_;
};

TEST_F(GrantTableTest, KeysAreWhatThePermissionSetResolvesTo) {
  Resolved expected = resolve_application_permissions(build_manifest_table());
  std::set<std::string> keys;
  for (const auto& [key, entries] : grant_.allowed) keys.insert(key);
  EXPECT_THAT(only_in(expected.keys, keys), IsEmpty()) << "resolved but not granted";
  EXPECT_THAT(only_in(keys, expected.keys), IsEmpty()) << "granted but not resolved";
  std::set<std::string> denied;
  for (const auto& [key, entries] : grant_.denied) denied.insert(key);
  EXPECT_EQ(denied, expected.denied_keys);
  EXPECT_EQ(grant_.allowed.size(), 121u);
  EXPECT_EQ(grant_.allowed.begin()->first, "close_app_window");
  EXPECT_EQ(grant_.allowed.rbegin()->first, "start_browser_sign_in");
  EXPECT_TRUE(grant_.allowed.count("plugin:window|start_dragging"));

  ASSERT_EQ(grant_.global_scopes.size(), 1u);
  ASSERT_TRUE(grant_.global_scopes.count("opener"));
  EXPECT_EQ(grant_.global_scopes.at("opener").allow, expected.scope);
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
  auto built = build_grant_table("work.example.org");
  ASSERT_TRUE(built.ok()) << built.error();
  const auto& entries = built->allowed.at("notify");
  EXPECT_EQ(std::get<RemotePage>(entries[1].context).source, "https://work.example.org/*");
  EXPECT_TRUE(std::get<RemotePage>(entries[1].context).pattern.test("https://work.example.org/any/path?q#h"));
  EXPECT_FALSE(std::get<RemotePage>(entries[1].context).pattern.test("https://app.velmiron.com/"));
}

TEST(GrantTable, AHostThatCannotFormAPatternFails) {
  auto built = build_grant_table("bad host");
  ASSERT_FALSE(built.ok());
  EXPECT_FALSE(built.error().empty());
}

}  // namespace
}  // namespace config
