// Writes the portable bundle's Info.plist from the built-in configuration, so that its identity and
// version are the program's own: write_info_plist <executable name> <output file>.
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "config/built_in_config.hpp"
#include "config/settings.hpp"

namespace {

int write_info_plist(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <executable name> <output file>\n", argv[0]);
    return 2;
  }
  auto config = config::build_built_in_config(config::Settings::defaults());
  if (!config) {
    std::fprintf(stderr, "building the configuration failed: %s\n", config.error().c_str());
    return 1;
  }
  const std::string name = config->product_name.value_or("Velmiron");
  const std::string version = config->version.value_or("0.0.0");
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(argv[1]));
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(config->identifier.c_str()));
  plist_dict_set_item(dict, "CFBundleName", plist_new_string(name.c_str()));
  plist_dict_set_item(dict, "CFBundlePackageType", plist_new_string("APPL"));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  plist_dict_set_item(dict, "CFBundleVersion", plist_new_string(version.c_str()));
  // The URL schemes the system hands to the application: those of the configuration's deep-link section.
  plist_t schemes = plist_new_array();
  if (auto section = config->plugins.find("deep-link"); section != config->plugins.end()) {
    const auto& value = section->second;
    if (value.contains("desktop") && value["desktop"].contains("schemes")) {
      for (const auto& scheme : value["desktop"]["schemes"]) {
        if (scheme.is_string())
          plist_array_append_item(schemes, plist_new_string(scheme.get<std::string>().c_str()));
      }
    }
  }
  plist_t url_type = plist_new_dict();
  plist_dict_set_item(url_type, "CFBundleURLName", plist_new_string(config->identifier.c_str()));
  plist_dict_set_item(url_type, "CFBundleURLSchemes", schemes);
  plist_t url_types = plist_new_array();
  plist_array_append_item(url_types, url_type);
  plist_dict_set_item(dict, "CFBundleURLTypes", url_types);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  plist_free(dict);
  if (xml == nullptr) return 1;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(xml, length);
  std::free(xml);
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return write_info_plist(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_info_plist: %s\n", e.what());
    return 1;
  }
}
