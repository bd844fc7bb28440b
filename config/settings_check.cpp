#include "config/settings_check.hpp"

#include "support/semver.hpp"
#include "support/url.hpp"

namespace config {

namespace {

void check_host(std::string_view setting, const std::string& host, std::vector<SettingProblem>& problems) {
  auto url = support::Url::parse("https://" + host + "/");
  if (!url) {
    problems.push_back({setting, url.error()});
  } else if (url->host() != host) {
    problems.push_back({setting, "the URL parser reads it as the host \"" + std::string(url->host()) + "\""});
  }
}

}  // namespace

std::vector<SettingProblem> check_settings(const Settings& settings) {
  std::vector<SettingProblem> problems;
  if (auto version = support::semver::parse(settings.version); !version) {
    problems.push_back({"version", version.error()});
  }
  check_host("workspace_host", settings.workspace_host, problems);
  check_host("public_site_host", settings.public_site_host, problems);
  check_host("public_site_web_host", settings.public_site_web_host, problems);
  return problems;
}

}  // namespace config
