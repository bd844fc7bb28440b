#include "config/permissions/command_key.hpp"

#include "config/permissions/records.hpp"

namespace config {

CommandKey CommandKey::of_manifest(std::string_view manifest, std::string_view command) noexcept {
  if (manifest == kAppManifestName) return application(command);
  constexpr std::string_view kCorePrefix = "core:";
  if (manifest.starts_with(kCorePrefix)) manifest.remove_prefix(kCorePrefix.size());
  return component_command(manifest, command);
}

CommandKey CommandKey::parse(std::string_view key) noexcept {
  if (!key.starts_with(kComponentPrefix)) return application(key);
  std::string_view rest = key.substr(kComponentPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return component_command(rest, {});
  return component_command(rest.substr(0, bar), rest.substr(bar + 1));
}

std::string CommandKey::text() const {
  if (!of_component) return std::string(command);
  std::string key;
  key.reserve(kComponentPrefix.size() + component.size() + 1 + command.size());
  key.append(kComponentPrefix).append(component).append("|").append(command);
  return key;
}

}  // namespace config
