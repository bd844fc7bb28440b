// Permission records: what each component publishes about its page commands, and the table of all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

// A scope value: text, list or map with text keys. nlohmann::json keeps object keys in byte order.
using ScopeValue = nlohmann::json;

enum class TargetPlatform { kMacOS, kWindows, kLinux, kAndroid, kIOS };

struct PermissionItem {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<TargetPlatform>> platforms;  // absent: every platform
  std::optional<std::uint64_t> number;                   // positive when present; no permission here sets it

  friend bool operator==(const PermissionItem&, const PermissionItem&) = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Bare identifiers name permissions of the same manifest; "component:identifier" names another's.
  std::vector<std::string> members;

  friend bool operator==(const PermissionGroup&, const PermissionGroup&) = default;
};

// Ordered maps with text keys compare byte by byte; std::less<> lets lookups take a string_view.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  TextMap<PermissionItem> permissions;  // key == item identifier
  TextMap<PermissionGroup> groups;
  std::optional<nlohmann::json> global_scope_schema;

  const PermissionItem* find_permission(std::string_view identifier) const;
  // "default" finds the default group; other identifiers look in `groups`.
  const PermissionGroup* find_group(std::string_view identifier) const;

  friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

using ManifestTable = TextMap<PermissionManifest>;

// The application's own manifest, whose permissions are named without a component prefix.
inline constexpr std::string_view kAppManifestName = "__app-acl__";

// "allow-" or "deny-" followed by the command with each "_" turned into "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// A permission or group named from outside its manifest: "core:window:allow-start-dragging" splits at the
// last colon into component "core:window" and identifier "allow-start-dragging". A name without a colon
// belongs to the application's manifest.
struct QualifiedName {
  std::string_view component;
  std::string_view identifier;
};
QualifiedName split_qualified_name(std::string_view name) noexcept;

}  // namespace config
