// Updater settings, platform values, the endpoint template and the newer-than rule.
#include <gtest/gtest.h>

#include "components/updater/platform_values.hpp"
#include "components/updater/settings.hpp"
#include "components/updater/updater.hpp"
#include "config/built_in_config.hpp"
#include "config/settings.hpp"

namespace {

using nlohmann::json;

const json kGood = {
    {"endpoints", {"https://velmiron.com/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}"}},
    {"pubkey", "cHVia2V5"},
    {"windows", {{"installMode", "passive"}}}};

TEST(UpdaterSettings, ReadsTheBuiltInSection) {
  const config::PluginSettings plugins = config::build_plugin_settings(config::Settings::defaults());
  auto settings = updater::read_settings(plugins.at("updater"));
  ASSERT_TRUE(settings.ok()) << settings.error();
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_EQ(settings->endpoints[0].scheme(), "https");
  EXPECT_EQ(settings->pubkey, config::Settings::defaults().update_pubkey);
  ASSERT_TRUE(settings->windows);
  EXPECT_EQ(settings->windows->install_mode, "passive");
  EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(settings->dangerous_accept_invalid_certs);
  EXPECT_FALSE(settings->dangerous_accept_invalid_hostnames);
}

TEST(UpdaterSettings, RegistrationErrorsNameTheSectionAndTheReason) {
  struct Case {
    json section;
    std::string error;
  };
  const std::string insecure =
      "invalid `updater` settings: The configured updater endpoint must use a secure "
      "protocol like `https`.";
  const std::vector<Case> cases = {
      {{{"endpoints", {"http://velmiron.com/u"}}, {"pubkey", "k"}}, insecure},
      {{{"endpoints", {"https://a.example/", "ftp://velmiron.com/u"}}, {"pubkey", "k"}}, insecure},
      {{{"endpoints", {"https://a.example/"}}}, "invalid `updater` settings: missing field `pubkey`"},
      {json(), "invalid `updater` settings: invalid type: null, expected an object"},
      {json::object(), "invalid `updater` settings: missing field `pubkey`"},
      {{{"pubkey", 5}}, "invalid `updater` settings: invalid type: integer `5`, expected a string"},
      {{{"endpoints", "https://a.example/"}, {"pubkey", "k"}},
       "invalid `updater` settings: invalid type: string \"https://a.example/\", expected a list of URLs"},
      {{{"endpoints", {"not a url"}}, {"pubkey", "k"}},
       "invalid `updater` settings: invalid value for `endpoints`: relative URL without a base"},
      {{{"pubkey", "k"}, {"dangerousAcceptInvalidCerts", "yes"}},
       "invalid `updater` settings: invalid type: string \"yes\", expected a boolean"},
      {{{"pubkey", "k"}, {"windows", {{"installMode", "loud"}}}},
       "invalid `updater` settings: unknown variant \"loud\" for `installMode`, expected one of `basicUi`, "
       "`quiet`, `passive`"},
      {{{"pubkey", "k"}, {"windows", {{"installerArgs", {1}}}}},
       "invalid `updater` settings: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto settings = updater::read_settings(c.section);
    ASSERT_FALSE(settings.ok()) << c.section.dump();
    EXPECT_EQ(settings.error(), c.error) << c.section.dump();
  }
}

TEST(UpdaterSettings, AcceptsWhatTheSectionMayHold) {
  // No endpoints is an empty list (creating an updater refuses it later); http passes with the switch.
  auto bare = updater::read_settings({{"pubkey", "k"}});
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_TRUE(bare->endpoints.empty());
  EXPECT_FALSE(bare->windows);

  auto insecure = updater::read_settings({{"endpoints", {"http://127.0.0.1:1/u"}},
                                          {"pubkey", "k"},
                                          {"dangerousInsecureTransportProtocol", true},
                                          {"dangerousAcceptInvalidCerts", true},
                                          {"dangerousAcceptInvalidHostnames", true},
                                          {"windows", {{"installMode", "quiet"}, {"installerArgs", {"/S"}}}},
                                          {"somethingElse", 1}});
  ASSERT_TRUE(insecure.ok()) << insecure.error();
  EXPECT_TRUE(insecure->dangerous_accept_invalid_certs);
  EXPECT_TRUE(insecure->dangerous_accept_invalid_hostnames);
  EXPECT_EQ(insecure->windows->installer_args, std::vector<std::string>{"/S"});
}

TEST(UpdaterPlatform, ValuesForMacOSAndLinux) {
  auto mac = updater::platform_values(updater::System::kMacOS, "x86_64");
  EXPECT_EQ(mac.target, "darwin");
  EXPECT_EQ(mac.platform_keys(), (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
  auto linux_values = updater::platform_values(updater::System::kLinux);
  EXPECT_EQ(linux_values.target, "linux");
  EXPECT_EQ(linux_values.arch, updater::build_arch());
  EXPECT_EQ(linux_values.platform_keys()[0], "linux-" + updater::build_arch() + "-app");
  EXPECT_EQ(updater::platform_values(updater::current_system()).target, "linux");
}

TEST(UpdaterPlatform, BundlePathFromTheExecutable) {
  struct Case {
    const char* executable;
    std::optional<std::string> bundle;
  };
  const std::vector<Case> cases = {
      {"/Applications/Velmiron.app/Contents/MacOS/velmiron", "/Applications/Velmiron.app"},
      {"/home/u/Apps/Velmiron.app/Contents/MacOS/velmiron", "/home/u/Apps/Velmiron.app"},
      // The folder's text only has to contain "Contents/MacOS": its parent's parent is taken.
      {"/x/V.app/Contents/MacOS/bin/velmiron", "/x/V.app/Contents"},
      {"/usr/bin/velmiron", std::nullopt},
      {"/opt/Velmiron/Contents/velmiron", std::nullopt},
      // Parent folders missing.
      {"/Contents/MacOS/velmiron", std::nullopt},
      {"Contents/MacOS/velmiron", std::nullopt},
  };
  for (const auto& c : cases) {
    auto bundle = updater::bundle_path(c.executable);
    EXPECT_EQ(bundle ? std::optional<std::string>(bundle->string()) : std::nullopt, c.bundle) << c.executable;
  }
  auto self = updater::current_executable();
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_TRUE(std::filesystem::exists(*self));
}

TEST(UpdaterCreate, Errors) {
  auto settings = updater::read_settings(kGood);
  ASSERT_TRUE(settings.ok());
  const auto version = *support::semver::parse("1.0.0");
  auto env = [](support::Result<std::filesystem::path> exe) {
    updater::Environment e;
    e.executable = std::move(exe);
    return e;
  };

  updater::Settings none = *settings;
  none.endpoints.clear();
  auto a = updater::create(none, version, env(std::filesystem::path("/A.app/Contents/MacOS/a")));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Updater does not have any endpoints set.");

  auto b = updater::create(*settings, version, env(support::Error("No such file or directory")));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "No such file or directory");

  auto c = updater::create(*settings, version, env(std::filesystem::path("/usr/bin/velmiron")));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Failed to determine updater package extract path.");

  auto d = updater::create(*settings, version, env(std::filesystem::path("/A.app/Contents/MacOS/a")));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->bundle_path, "/A.app");
  EXPECT_TRUE(d->request.trust_anchor_file.empty());
  EXPECT_FALSE(d->request.accept_invalid_certs);
}

TEST(UpdaterEndpoint, FillsEncodedAndPlainPlaceholders) {
  const auto mac = updater::platform_values(updater::System::kMacOS, "x86_64");
  struct Case {
    std::string endpoint;
    std::string version;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://velmiron.com/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}", "1.0.0",
       "https://velmiron.com/api/desktop/updates/darwin/x86_64/1.0.0"},
      {"https://velmiron.com/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}", "1.0.0+7",
       "https://velmiron.com/api/desktop/updates/darwin/x86_64/1.0.0%2B7"},
      // Braces in the query are not encoded by the parser: the plain forms are filled the same way.
      {"https://velmiron.com/u?t={{target}}&a={{arch}}&v={{current_version}}&k={{bundle_type}}",
       "2.0.0-rc.1+b.2", "https://velmiron.com/u?t=darwin&a=x86_64&v=2.0.0-rc.1%2Bb.2&k=app"},
      {"https://velmiron.com/{{bundle_type}}/{{current_version}}/{{current_version}}", "1.2.3",
       "https://velmiron.com/app/1.2.3/1.2.3"},
      {"https://velmiron.com/{{unknown}}/x", "1.2.3", "https://velmiron.com/%7B%7Bunknown%7D%7D/x"},
  };
  for (const auto& c : cases) {
    auto endpoint = support::Url::parse(c.endpoint);
    ASSERT_TRUE(endpoint.ok());
    auto url = updater::endpoint_url(*endpoint, *support::semver::parse(c.version), mac);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), c.url);
  }
  // A filled host that no longer parses gives the URL parser's error.
  auto bad = updater::platform_values(updater::System::kMacOS, "x 86");
  auto url = updater::endpoint_url(*support::Url::parse("https://velmiron.com/{{arch}}"),
                                   *support::semver::parse("1.0.0"), bad);
  EXPECT_TRUE(url.ok());  // a space in a path is percent-encoded by the parser, not an error
  auto broken = updater::endpoint_url(*support::Url::parse("https://h{{arch}}.example/"),
                                      *support::semver::parse("1.0.0"), bad);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), support::Url::parse("https://hx 86.example/").error());
}

TEST(UpdaterNewer, PrecedenceThenBuildMetadata) {
  struct Case {
    const char* release;
    const char* current;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.0.1", "1.0.0", true},
      {"1.0.0", "1.0.0", false},
      {"0.9.9", "1.0.0", false},
      {"1.0.0-beta.1", "1.0.0", false},
      {"1.0.0", "1.0.0-beta.1", true},
      {"1.0.0+2", "1.0.0", true},
      {"1.0.0", "1.0.0+2", false},
      {"1.0.0+10", "1.0.0+9", true},
      {"1.0.0+b", "1.0.0+10", true},
      {"1.0.0+2", "1.0.0+2", false},
      {"2.0.0", "10.0.0", false},
      {"1.0.0-rc.1+5", "1.0.0-rc.1", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::is_newer(*support::semver::parse(c.release), *support::semver::parse(c.current)),
              c.newer)
        << c.release << " vs " << c.current;
}

}  // namespace
