// Configure step: reads the product settings as the program does and fails, naming each setting and the
// reader's message, when the program would refuse them at every start.
// Usage: vm_check_settings VM_APP_VERSION=<v> VM_WORKSPACE_HOST=<h> VM_PUBLIC_SITE_HOST=<h>
//                          VM_PUBLIC_SITE_WEB_HOST=<h>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/settings_check.hpp"

namespace {

struct Variable {
  std::string_view name;  // the CMake cache variable
  std::string_view setting;
  std::string config::Settings::*field;
};

constexpr Variable kVariables[] = {
    {"VM_APP_VERSION", "version", &config::Settings::version},
    {"VM_WORKSPACE_HOST", "workspace_host", &config::Settings::workspace_host},
    {"VM_PUBLIC_SITE_HOST", "public_site_host", &config::Settings::public_site_host},
    {"VM_PUBLIC_SITE_WEB_HOST", "public_site_web_host", &config::Settings::public_site_web_host},
};

}  // namespace

int main(int argc, char** argv) {
  config::Settings settings;
  bool given[std::size(kVariables)] = {};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    bool known = false;
    for (std::size_t v = 0; v < std::size(kVariables) && eq != std::string_view::npos; ++v) {
      if (arg.substr(0, eq) != kVariables[v].name) continue;
      settings.*kVariables[v].field = std::string(arg.substr(eq + 1));
      given[v] = known = true;
    }
    if (!known) {
      std::fprintf(stderr, "vm_check_settings: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  for (std::size_t v = 0; v < std::size(kVariables); ++v) {
    if (!given[v]) {
      std::fprintf(stderr, "vm_check_settings: %s is not given\n", kVariables[v].name.data());
      return 2;
    }
  }

  const auto problems = config::check_settings(settings);
  for (const config::SettingProblem& p : problems) {
    for (const Variable& v : kVariables) {
      if (v.setting != p.setting) continue;
      std::printf("%s \"%s\": %s\n", v.name.data(), (settings.*v.field).c_str(), p.message.c_str());
    }
  }
  return problems.empty() ? 0 : 1;
}
