#include "config/settings.hpp"

#include <string_view>

#include "config/settings_defaults.hpp"

namespace config {

Settings Settings::defaults() {
  return Settings{
      .workspace_host = std::string(defaults::kWorkspaceHost),
      .public_site_host = std::string(defaults::kPublicSiteHost),
      .public_site_web_host = std::string(defaults::kPublicSiteWebHost),
      .deep_link_scheme = std::string(defaults::kDeepLinkScheme),
      .update_pubkey = std::string(defaults::kUpdatePubkey),
      .version = std::string(defaults::kVersion),
  };
}

std::string Settings::identifier() const {
  std::string id;
  id.reserve(workspace_host.size());
  std::string_view rest = workspace_host;
  while (!rest.empty()) {
    auto dot = rest.rfind('.');
    std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    if (!id.empty()) id.push_back('.');
    id.append(label);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(0, dot);
  }
  return id;
}

std::string Settings::workspace_origin() const {
  return "https://" + workspace_host;
}

std::string Settings::update_endpoint() const {
  return "https://" + public_site_host + "/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}";
}

}  // namespace config
