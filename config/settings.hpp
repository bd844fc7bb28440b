// The product's settings: the values that stand in several places of the configuration and of the
// program's rules. The build fixes their defaults (CMake cache variables); tests build contexts with
// other values.
#pragma once

#include <string>

namespace config {

struct Settings {
  // Host of the workspace origin (https): the main window's address, the front-end location and the
  // grant's remote page pattern. Lower case.
  std::string workspace_host;
  // The public web site under its bare host (also the update server) and its web-prefixed host.
  std::string public_site_host;
  std::string public_site_web_host;
  // The URL scheme of deep links, as the deep-link receiver registers it.
  std::string deep_link_scheme;
  // Standard base64 of the two-line minisign public-key text that update packages are checked against.
  std::string update_pubkey;
  // The application's version, a semantic version.
  std::string version;

  // The values this build was configured with.
  static Settings defaults();

  // Reverse-domain identifier: the workspace host's labels in reverse order ("com.velmiron.app").
  std::string identifier() const;
  // "https://" + workspace host.
  std::string workspace_origin() const;
  // The update endpoint template on the public site's bare host; the placeholders stay literal.
  std::string update_endpoint() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace config
