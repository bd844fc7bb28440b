// The updater's settings: the "updater" section of the configuration's plugin settings, read when the
// component is registered.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/url.hpp"

namespace updater {

// Installer settings of Windows builds; read and kept, used by no build of this program.
struct WindowsSettings {
  std::string install_mode = "passive";  // "basicUi", "quiet" or "passive"
  std::vector<std::string> installer_args;
};

struct Settings {
  // The endpoint templates as parsed URLs, tried in order. May be empty here; creating an updater refuses
  // that.
  std::vector<support::Url> endpoints;
  // Standard base64 of the minisign public-key text; decoded only when a package is verified.
  std::string pubkey;
  std::optional<WindowsSettings> windows;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Reads the section. Errors name the section and the reason:
//   "invalid `updater` settings: missing field `pubkey`"
//   "invalid `updater` settings: The configured updater endpoint must use a secure protocol like `https`."
// Members with other names are ignored.
support::Result<Settings> read_settings(const nlohmann::json& section);

}  // namespace updater
