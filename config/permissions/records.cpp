#include "config/permissions/records.hpp"

namespace config {

namespace {

std::string prefixed_identifier(std::string_view prefix, std::string_view command) {
  std::string id;
  id.reserve(prefix.size() + command.size());
  id.append(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

}  // namespace

const PermissionItem* PermissionManifest::find_permission(std::string_view identifier) const {
  auto it = permissions.find(identifier);
  return it == permissions.end() ? nullptr : &it->second;
}

const PermissionGroup* PermissionManifest::find_group(std::string_view identifier) const {
  if (identifier == "default") return default_group ? &*default_group : nullptr;
  auto it = groups.find(identifier);
  return it == groups.end() ? nullptr : &it->second;
}

std::string allow_identifier(std::string_view command) {
  return prefixed_identifier("allow-", command);
}

std::string deny_identifier(std::string_view command) {
  return prefixed_identifier("deny-", command);
}

QualifiedName split_qualified_name(std::string_view name) noexcept {
  auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return {kAppManifestName, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

}  // namespace config
