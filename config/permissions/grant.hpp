// The resolved command grant: which command keys pages may call, from which windows and which pages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/permissions/records.hpp"
#include "support/glob.hpp"
#include "support/result.hpp"
#include "support/url_pattern.hpp"

namespace config {

// Admits pages that the shell counts as its own or the application's.
struct LocalPage {};
// Admits remote pages whose whole address matches the pattern. Copies share the compiled pattern.
struct RemotePage {
  std::string source;
  support::UrlPattern pattern;
};
using GrantContext = std::variant<LocalPage, RemotePage>;

struct CommandGrant {
  GrantContext context;
  std::vector<support::Glob> windows;   // window-label patterns
  std::vector<support::Glob> webviews;  // webview-label patterns
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
  friend bool operator==(const Scope&, const Scope&) = default;
};

using GrantMap = TextMap<std::vector<CommandGrant>>;

struct GrantTable {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, Scope> command_scopes;
  TextMap<Scope> global_scopes;  // by component name ("opener")
  bool has_app_manifest = false;
};

// The grant this application carries, resolved over `manifests` from its permission set: every command
// those permissions allow is a key (121 over the built-in manifests), each admitted from the windows
// "main", "incoming-call", "call-*" and "timer-*" for local pages and for remote pages on
// "https://<workspace_host>/*"; the scopes the permissions carry are their components' global scopes (the
// opener's address scope). Fails when the page pattern built from `workspace_host` does not compile (the
// error is the pattern compiler's) or when the set names what the manifests do not hold.
support::Result<GrantTable> build_grant_table(const ManifestTable& manifests,
                                              std::string_view workspace_host);

// The window-label patterns of every grant entry, in order.
inline constexpr std::string_view kGrantedWindowLabels[] = {"call-*", "incoming-call", "main", "timer-*"};

}  // namespace config
