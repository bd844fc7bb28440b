#include "config/permissions/grant.hpp"

#include <set>
#include <utility>

#include "config/permissions/command_key.hpp"

namespace config {

namespace {

// The application's permission set, resolved over the manifests: the core set, window dragging, printing
// (the page's print() goes to the webview's print command), the notification and opener defaults, and
// every allow- permission of the application's own manifest.
constexpr std::string_view kGrantedPermissions[] = {
    "core:default",   "core:window:allow-start-dragging", "core:webview:allow-print", "notification:default",
    "opener:default",
};
constexpr std::string_view kAllowPrefix = "allow-";

// Nesting deeper than this is a loop among groups; the manifests nest two levels.
constexpr int kMaxGroupDepth = 8;

// What the set resolves to: command keys by the text pages send, and scopes by component.
struct Resolution {
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
  TextMap<Scope> scopes;
};

support::Error unresolved(std::string_view component, std::string_view identifier) {
  std::string text = "the grant names ";
  text.append(component).append(":").append(identifier).append(", which the manifests do not resolve");
  return support::Error(std::move(text));
}

support::Result<void> resolve(const ManifestTable& manifests, std::string_view component,
                              std::string_view identifier, int depth, Resolution& out) {
  auto manifest = manifests.find(component);
  if (manifest == manifests.end()) return unresolved(component, identifier);
  if (depth > kMaxGroupDepth) return support::Error("the grant's permission groups nest in a loop");
  if (const PermissionGroup* group = manifest->second.find_group(identifier)) {
    for (const std::string& member : group->members) {
      // A bare member belongs to the group's own manifest.
      QualifiedName name = member.find(':') == std::string::npos ? QualifiedName{component, member}
                                                                 : split_qualified_name(member);
      if (auto r = resolve(manifests, name.component, name.identifier, depth + 1, out); !r) return r;
    }
    return {};
  }
  const PermissionItem* item = manifest->second.find_permission(identifier);
  if (item == nullptr) return unresolved(component, identifier);
  for (const std::string& command : item->commands_allow)
    out.allowed.insert(CommandKey::of_manifest(component, command).text());
  for (const std::string& command : item->commands_deny)
    out.denied.insert(CommandKey::of_manifest(component, command).text());
  if (item->scope_allow || item->scope_deny) {
    Scope& scope = out.scopes[std::string(CommandKey::of_manifest(component, {}).component)];
    if (item->scope_allow)
      scope.allow.insert(scope.allow.end(), item->scope_allow->begin(), item->scope_allow->end());
    if (item->scope_deny)
      scope.deny.insert(scope.deny.end(), item->scope_deny->begin(), item->scope_deny->end());
  }
  return {};
}

support::Result<Resolution> resolve_granted_permissions(const ManifestTable& manifests) {
  Resolution out;
  for (std::string_view name : kGrantedPermissions) {
    QualifiedName q = split_qualified_name(name);
    if (auto r = resolve(manifests, q.component, q.identifier, 0, out); !r) return support::Error(r.error());
  }
  auto app = manifests.find(kAppManifestName);
  if (app == manifests.end()) return support::Error("the grant needs the application's manifest");
  for (const auto& [identifier, item] : app->second.permissions) {
    if (!identifier.starts_with(kAllowPrefix)) continue;
    if (auto r = resolve(manifests, kAppManifestName, identifier, 0, out); !r)
      return support::Error(r.error());
  }
  return out;
}

std::vector<support::Glob> granted_windows() {
  std::vector<support::Glob> globs;
  globs.reserve(std::size(kGrantedWindowLabels));
  for (std::string_view label : kGrantedWindowLabels) globs.push_back(support::Glob::compile(label));
  return globs;
}

}  // namespace

support::Result<GrantTable> build_grant_table(const ManifestTable& manifests,
                                              std::string_view workspace_host) {
  auto resolved = resolve_granted_permissions(manifests);
  if (!resolved) return support::Error(resolved.error());

  std::string page_pattern = "https://";
  page_pattern.append(workspace_host).append("/*");

  // The page pattern is the same text for every key: compiled once, its compiled form shared by every
  // key's remote entry (a URL pattern's copies share it), which saves a compiled pattern per key in memory
  // and at start-up. Every entry owns its window-label patterns. Nothing is compiled when a call is checked.
  auto compiled = support::compile_widened_url_pattern(page_pattern);
  if (!compiled) return support::Error(compiled.error());
  const RemotePage remote_page{page_pattern, std::move(compiled).value()};
  auto entries = [&] {
    std::vector<CommandGrant> out;
    out.reserve(2);
    out.push_back(CommandGrant{LocalPage{}, granted_windows(), {}, std::nullopt});
    out.push_back(CommandGrant{remote_page, granted_windows(), {}, std::nullopt});
    return out;
  };

  GrantTable grant;
  for (auto [keys, map] :
       {std::pair{&resolved->allowed, &grant.allowed}, std::pair{&resolved->denied, &grant.denied}}) {
    for (const std::string& key : *keys) map->emplace_hint(map->end(), key, entries());
  }
  grant.global_scopes = std::move(resolved->scopes);
  grant.has_app_manifest = true;
  return grant;
}

}  // namespace config
