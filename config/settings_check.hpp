// The product settings read as every start of the program reads them, so that a build whose settings the
// program would refuse (or read as other values) fails when it is configured instead of at each start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace config {

struct SettingProblem {
  // The setting's field in `Settings` ("version", "workspace_host", ...).
  std::string_view setting;
  std::string message;
};

// The version through the semver reader; each host as the URL parser reads it in the https addresses the
// program makes of it (refused, or read as another host: "0x7f.1" is 127.0.0.1 to the parser, but the grant
// would still name "0x7f.1"). Empty when the program can start with these settings.
std::vector<SettingProblem> check_settings(const Settings& settings);

}  // namespace config
