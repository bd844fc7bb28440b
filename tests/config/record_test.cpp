/*
 * Tests that build_built_in_config turns a Settings value into the application record: identity,
 * the single main window, the security, build and bundle sections, and the plugin settings. Most
 * tests build from Settings::defaults(), and later ones change single fields to see where each one
 * lands. build_or_fail is the shared entry point, and href_of reads the address out of a window's
 * url variant. One test decodes the built-in updater key with libsodium to check its layout. The
 * last tests show that workspace_host drives the identifier and every derived address together,
 * and that a host that does not parse makes the whole build fail.
 */
#include "config/built_in_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Every test needs a finished record to inspect, so a build error is recorded through ADD_FAILURE
// with its message and then the process stops, because there is no BuiltInConfig to return.
BuiltInConfig build_or_fail(const Settings& settings = Settings::defaults()) {
  auto built = build_built_in_config(settings);
  if (!built.ok()) {
    ADD_FAILURE() << built.error();
    std::abort();
  }
  return std::move(built).value();
}

// A window address is a variant; only the ExternalUrl alternative has an href, and any other
// alternative yields a marker text that can never equal an expected address.
std::string href_of(const platform::WebviewUrl& url) {
  if (const auto* external = std::get_if<platform::ExternalUrl>(&url))
    return std::string(external->url.href());
  return "<not an external address>";
}

TEST(BuiltInConfig, Identity) {
  BuiltInConfig ctx = build_or_fail();
  EXPECT_EQ(ctx.product_name, "Velmiron");
  EXPECT_EQ(ctx.version, "1.0.0");
  EXPECT_EQ(ctx.identifier, "com.velmiron.app");
}

TEST(BuiltInConfig, MainWindowDepartsFromTheDefaultsOnlyWhereConfigured) {
  BuiltInConfig ctx = build_or_fail();
  ASSERT_EQ(ctx.app.windows.size(), 1u);
  const platform::WindowSettings* main = ctx.find_window("main");
  ASSERT_NE(main, nullptr);
  // Window lookup is by exact label: "Main" differs only in case and still finds nothing, and an
  // unconfigured label such as "call-1" returns nullptr.
  EXPECT_EQ(ctx.find_window("Main"), nullptr);
  EXPECT_EQ(ctx.find_window("call-1"), nullptr);

  EXPECT_EQ(href_of(main->url), "https://app.velmiron.com/workspace");
  // The expected value starts from a default-constructed WindowSettings and sets only the
  // configured fields, so the whole-struct comparison below fails if any other field differs from
  // the default.
  platform::WindowSettings expected;  // the shell's defaults
  expected.create = false;
  expected.url = main->url;
  expected.center = true;
  expected.width = 1280;
  expected.height = 820;
  expected.min_width = 960;
  expected.min_height = 600;
  expected.title = "Velmiron";
  EXPECT_TRUE(*main == expected) << "a field other than the configured ones left its default";

  // What start-up relies on, whatever the shell's defaults are: a centred, titled, fully decorated
  // window with every control and a shadow, which the shell does not open by itself.
  EXPECT_EQ(main->label, "main");
  EXPECT_FALSE(main->create);
  EXPECT_TRUE(main->center);
  EXPECT_EQ(main->title, "Velmiron");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 820);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 600);
  // Each of these optional limits and positions must be unset; the || chain fails if any one of
  // them holds a value.
  EXPECT_FALSE(main->max_width || main->max_height || main->x || main->y);
  for (bool on : {main->resizable, main->minimizable, main->maximizable, main->closable, main->focus,
                  main->focusable, main->visible, main->decorations, main->shadow, main->drag_drop_enabled,
                  main->allow_link_preview, main->general_autofill_enabled}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {main->fullscreen, main->maximized, main->transparent, main->always_on_top,
                   main->always_on_bottom, main->skip_taskbar, main->incognito, main->javascript_disabled,
                   main->use_https_scheme, main->hidden_title, main->content_protected}) {
    EXPECT_FALSE(off);
  }
  EXPECT_EQ(main->title_bar_style, platform::TitleBarStyle::kStandard);
  EXPECT_EQ(main->scroll_bar_style, platform::ScrollBarStyle::kDefault);
  EXPECT_FALSE(main->theme || main->parent || main->user_agent || main->proxy_url || main->devtools);
}

TEST(BuiltInConfig, SecurityBuildAndBundleSections) {
  BuiltInConfig ctx = build_or_fail();
  const SecuritySettings& security = ctx.app.security;
  EXPECT_FALSE(security.csp.has_value());
  EXPECT_FALSE(security.dev_csp.has_value());
  EXPECT_FALSE(security.headers.has_value());
  EXPECT_TRUE(security.capabilities.empty());
  // keep_asset_csp is a variant, and std::get<bool> also fails the test if it holds its other
  // alternative.
  EXPECT_EQ(std::get<bool>(security.keep_asset_csp), false);
  EXPECT_FALSE(security.asset_protocol.enable);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_TRUE(std::holds_alternative<BrownfieldPattern>(security.pattern));
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(ctx.app.tray_icon.has_value());
  EXPECT_FALSE(ctx.app.private_api || ctx.app.global_bridge_object || ctx.app.app_id_from_identifier);

  ASSERT_TRUE(ctx.build.frontend_location.has_value());
  EXPECT_EQ(ctx.build.frontend_location->href(), "https://app.velmiron.com/");
  EXPECT_EQ(ctx.build.frontend_location->pathname(), "/");
  EXPECT_FALSE(ctx.build.dev_url.has_value());

  EXPECT_THAT(ctx.bundle.icon, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                           "icons/icon.icns", "icons/icon.ico"));
}

TEST(BuiltInConfig, PluginSettings) {
  BuiltInConfig ctx = build_or_fail();
  const PluginSettings& plugins = ctx.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  // Exactly two plugin entries are expected, and window-state is checked explicitly to be absent
  // rather than present with empty settings.
  EXPECT_EQ(plugins.count("window-state"), 0u);
  EXPECT_EQ(plugins.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["velmiron"]}})"));
  const nlohmann::json& updater = plugins.at("updater");
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  nlohmann::json expected = nlohmann::json::parse(R"({
    "endpoints": ["https://velmiron.com/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}"],
    "windows": {"installMode": "passive"}
  })");
  // The key is copied from the actual record because its content is checked in its own test; this
  // keeps the equality below an exact check of every other updater field.
  expected["pubkey"] = pubkey;
  EXPECT_EQ(updater, expected);  // and nothing else: no installer arguments, no "dangerous" switches
}

// The built-in key is the base64 of a two-line minisign public-key file: a comment line and the key line,
// whose 42 bytes are the Ed25519 algorithm tag, an 8-byte key id and the 32-byte key.
TEST(BuiltInConfig, UpdatePublicKeyIsAMinisignPublicKeyFile) {
  // sodium_init returns a negative value on failure, while 0 and 1 both mean the library is
  // usable.
  ASSERT_GE(sodium_init(), 0);
  const std::string pubkey = Settings::defaults().update_pubkey;
  // The built-in key is expected to be exactly 152 base64 characters; any other length fails here
  // before decoding.
  ASSERT_EQ(pubkey.size(), 152u);
  auto decode = [](const std::string& b64) -> std::optional<std::string> {
    // Decoded base64 is always shorter than its text, so a buffer of b64.size() bytes is enough,
    // and it is cut to the decoded length afterwards.
    std::string out(b64.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      return std::nullopt;
    }
    out.resize(len);
    return out;
  };
  auto text = decode(pubkey);
  ASSERT_TRUE(text.has_value());
  // The decoded file must end in a newline, which the key-line extraction below depends on to drop
  // it.
  ASSERT_EQ(text->back(), '\n');
  auto newline = text->find('\n');
  const std::string comment = text->substr(0, newline);
  // This takes everything between the first newline and the final one. For example, with text
  // "c\nk\n" of size 4 and newline at 1, the length is 4 - 1 - 2 = 1, giving "k".
  const std::string key_line = text->substr(newline + 1, text->size() - newline - 2);
  EXPECT_THAT(comment, StartsWith("untrusted comment: "));
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  auto key = decode(key_line);
  ASSERT_TRUE(key.has_value());
  // The key line must decode to the 42 bytes described above, and its first two bytes must be the
  // algorithm tag.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");

  // The comment names the key by its id, printed as the little-endian 64-bit number in upper-case hex;
  // a comment that names another key marks a key line pasted from elsewhere.
  char id[17];
  for (int i = 0; i < 8; ++i) {
    // Output digit pair i comes from key byte 9 - i, so id byte 7 is printed first and byte 0
    // last, giving the 64-bit value with its most significant byte first. A size of 3 leaves room
    // for two digits plus the terminator, so the last pass ends the string at id[16].
    std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>((*key)[2 + 7 - i]));
  }
  EXPECT_EQ(comment, std::string("untrusted comment: minisign public key ") + id);
}

TEST(BuiltInConfig, OtherSettingsReachTheirSections) {
  Settings settings = Settings::defaults();
  settings.deep_link_scheme = "velmiron-dev";
  // This is just a distinct value; the test only checks that it reaches the updater settings
  // unchanged.
  settings.update_pubkey = "dGVzdCBrZXk=";
  settings.version = "2.3.4-beta.1";
  BuiltInConfig ctx = build_or_fail(settings);
  EXPECT_EQ(ctx.plugins.at("deep-link").at("desktop").at("schemes"), nlohmann::json::array({"velmiron-dev"}));
  EXPECT_EQ(ctx.plugins.at("updater").at("pubkey"), "dGVzdCBrZXk=");
  EXPECT_EQ(ctx.version, "2.3.4-beta.1");
}

TEST(BuiltInConfig, TheWorkspaceHostChangesAddressesAndIdentifierTogether) {
  Settings settings = Settings::defaults();
  settings.workspace_host = "work.example.org";
  settings.public_site_host = "example.org";
  BuiltInConfig ctx = build_or_fail(settings);
  // The identifier is the workspace host with its labels reversed, so "work.example.org" becomes
  // "org.example.work", while the updater endpoint follows public_site_host instead.
  EXPECT_EQ(ctx.identifier, "org.example.work");
  EXPECT_EQ(href_of(ctx.find_window("main")->url), "https://work.example.org/workspace");
  EXPECT_EQ(ctx.build.frontend_location->href(), "https://work.example.org/");
  EXPECT_EQ(ctx.plugins.at("updater").at("endpoints")[0],
            "https://example.org/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}");
}

TEST(Settings, IdentifierReversesTheHostLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.velmiron.com", "com.velmiron.app"},
      {"a.b.c.d", "d.c.b.a"},
      {"localhost", "localhost"},
  };
  // Each case starts from the defaults and changes only the host; a single label such as
  // "localhost" comes back unchanged.
  for (const auto& [host, identifier] : cases) {
    Settings s = Settings::defaults();
    s.workspace_host = host;
    EXPECT_EQ(s.identifier(), identifier);
  }
}

TEST(BuiltInConfig, AnAddressThatDoesNotParseFailsTheRecord) {
  Settings settings = Settings::defaults();
  settings.workspace_host = "bad host";
  auto built = build_built_in_config(settings);
  ASSERT_FALSE(built.ok());
  // The build reports the URL parser's own error for the composed workspace address, so both
  // errors are expected to be equal.
  EXPECT_EQ(built.error(), support::Url::parse("https://bad host/workspace").error());
}

}  // namespace
}  // namespace config
