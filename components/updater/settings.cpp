#include "components/updater/settings.hpp"

#include "components/updater/json_text.hpp"

namespace updater {

namespace {

using support::Error;
using support::Result;

Result<Settings> read(const nlohmann::json& section) {
  if (!section.is_object()) return Error(json_text::invalid_type(section, "an object"));
  Settings settings;

  auto flag = [&](const char* name, bool& out) -> Result<void> {
    auto it = section.find(name);
    if (it == section.end()) return {};
    if (!it->is_boolean()) return Error(json_text::invalid_type(*it, "a boolean"));
    out = it->get<bool>();
    return {};
  };
  if (auto r = flag("dangerousInsecureTransportProtocol", settings.dangerous_insecure_transport_protocol); !r)
    return Error(r.error());
  if (auto r = flag("dangerousAcceptInvalidCerts", settings.dangerous_accept_invalid_certs); !r)
    return Error(r.error());
  if (auto r = flag("dangerousAcceptInvalidHostnames", settings.dangerous_accept_invalid_hostnames); !r)
    return Error(r.error());

  if (auto it = section.find("endpoints"); it != section.end()) {
    if (!it->is_array()) return Error(json_text::invalid_type(*it, "a list of URLs"));
    for (const auto& entry : *it) {
      if (!entry.is_string()) return Error(json_text::invalid_type(entry, "a URL string"));
      auto url = support::Url::parse(entry.get_ref<const std::string&>());
      if (!url) return Error(json_text::invalid_value("endpoints", url.error()));
      if (!settings.dangerous_insecure_transport_protocol && url->scheme() != "https")
        return Error(std::string(kInsecureEndpoint));
      settings.endpoints.push_back(std::move(url).value());
    }
  }

  auto pubkey = section.find("pubkey");
  if (pubkey == section.end()) return Error(json_text::missing_field("pubkey"));
  if (!pubkey->is_string()) return Error(json_text::invalid_type(*pubkey, "a string"));
  settings.pubkey = pubkey->get<std::string>();

  if (auto it = section.find("windows"); it != section.end() && !it->is_null()) {
    if (!it->is_object()) return Error(json_text::invalid_type(*it, "an object"));
    WindowsSettings windows;
    if (auto mode = it->find("installMode"); mode != it->end()) {
      if (!mode->is_string()) return Error(json_text::invalid_type(*mode, "a string"));
      const auto& text = mode->get_ref<const std::string&>();
      if (text != "basicUi" && text != "quiet" && text != "passive")
        return Error("unknown variant " + json_text::quote(text) +
                     " for `installMode`, expected one of `basicUi`, `quiet`, `passive`");
      windows.install_mode = text;
    }
    if (auto args = it->find("installerArgs"); args != it->end()) {
      if (!args->is_array()) return Error(json_text::invalid_type(*args, "a list of strings"));
      for (const auto& arg : *args) {
        if (!arg.is_string()) return Error(json_text::invalid_type(arg, "a string"));
        windows.installer_args.push_back(arg.get<std::string>());
      }
    }
    settings.windows = std::move(windows);
  }
  return settings;
}

}  // namespace

Result<Settings> read_settings(const nlohmann::json& section) {
  auto settings = read(section);
  if (!settings) return Error("invalid `updater` settings: " + settings.error());
  return settings;
}

}  // namespace updater
