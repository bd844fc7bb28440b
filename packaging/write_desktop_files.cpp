// Writes the desktop entry and the D-Bus service file from the built-in configuration, so that the name,
// identifier and URL scheme the desktop registers are the program's own:
//   write_desktop_files <executable path> <desktop entry file> <D-Bus service file>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/built_in_config.hpp"
#include "config/settings.hpp"

namespace {

std::vector<std::string> schemes_of(const config::BuiltInConfig& config) {
  std::vector<std::string> schemes;
  auto section = config.plugins.find("deep-link");
  if (section == config.plugins.end()) return schemes;
  const auto& value = section->second;
  if (!value.contains("desktop") || !value["desktop"].contains("schemes")) return schemes;
  for (const auto& scheme : value["desktop"]["schemes"]) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

// An argument with reserved characters goes in double quotes, with the four characters that are special
// inside them escaped; both the desktop entry's Exec key and the bus's service files read it so.
std::string quoted_argument(const std::string& argument) {
  if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The desktop entry's string escapes apply on top of the Exec quoting, and a literal "%" is doubled.
std::string exec_argument(const std::string& argument) {
  std::string escaped;
  for (char c : quoted_argument(argument)) {
    if (c == '\\' || c == '%') escaped += c;
    escaped += c;
  }
  return escaped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <executable path> <desktop entry> <D-Bus service file>\n", argv[0]);
    return 2;
  }
  auto config = config::build_built_in_config(config::Settings::defaults());
  if (!config) {
    std::fprintf(stderr, "building the configuration failed: %s\n", config.error().c_str());
    return 1;
  }
  const std::string executable = argv[1];
  const std::string name = config->product_name.value_or("Velmiron");
  const std::string& identifier = config->identifier;
  std::string mime_types;
  for (const std::string& scheme : schemes_of(*config)) mime_types += "x-scheme-handler/" + scheme + ";";
  std::string wm_class = executable.substr(executable.rfind('/') + 1);

  std::ofstream entry(argv[2], std::ios::binary | std::ios::trunc);
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.4\n"
        << "Name=" << name << "\n"
        << "Comment=The " << name << " workspace on the desktop\n"
        << "Exec=" << exec_argument(executable) << " %u\n"
        << "Icon=" << identifier << "\n"
        << "Terminal=false\n"
        << "Categories=Office;ProjectManagement;\n"
        << "MimeType=" << mime_types << "\n"
        << "StartupWMClass=" << wm_class << "\n"
        << "StartupNotify=true\n"
        // Launchers that know it call the running application over the session bus (starting it through
        // the service file first); the Exec line serves the others.
        << "DBusActivatable=true\n";
  std::ofstream service(argv[3], std::ios::binary | std::ios::trunc);
  service << "[D-BUS Service]\n"
          << "Name=" << identifier << "\n"
          << "Exec=" << quoted_argument(executable) << "\n";
  return entry && service ? 0 : 1;
}
