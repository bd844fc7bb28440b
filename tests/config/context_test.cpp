/*
 * Tests build_app_context, which turns Settings into an AppContext of window config, package
 * metadata, icons, assets and an access authority, and check_settings, the configure-time check of
 * those settings. The tests compare the defaults field by field, then follow a changed workspace
 * host through the identifier, the main window's address, the front-end location, the grant
 * patterns and page classification. A failed parse must leave no context and an error built from
 * the parser's own message. Further tests decode the bundled PNG with libpng against the embedded
 * pixels, run the build on an 8 MiB pthread, and check AssetProvider lookups and CSP hash merging.
 */
#include "config/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>

#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/default_window_icon_data.hpp"
#include "config/settings_check.hpp"

namespace config {
namespace {

using ::testing::ElementsAre;

// Records the build error, then aborts, because the caller needs an AppContext and none can be
// returned.
AppContext build_or_fail(const Settings& settings = Settings::defaults()) {
  auto built = build_app_context({}, settings);
  if (!built.ok()) {
    ADD_FAILURE() << built.error();
    std::abort();
  }
  return std::move(built).value();
}

TEST(BuildAppContext, IdentityAndPackage) {
  AppContext ctx = build_or_fail();
  EXPECT_EQ(ctx.config.product_name, "Velmiron");
  EXPECT_EQ(ctx.config.version, "1.0.0");
  EXPECT_EQ(ctx.config.identifier, "com.velmiron.app");
  EXPECT_EQ(ctx.package.name, "Velmiron");
  EXPECT_EQ(ctx.package.version, (support::semver::Version{1, 0, 0, "", ""}));
  EXPECT_EQ(ctx.package.package_name, "velmiron-desktop");
  EXPECT_EQ(ctx.package.authors, "Velmiron");
  EXPECT_EQ(ctx.package.description, "Velmiron workspace for desktop");
  EXPECT_EQ(ctx.settings, Settings::defaults());
}

TEST(BuildAppContext, IconsAndAssets) {
  AppContext ctx = build_or_fail();
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA = 4096.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  // Equal data pointers show that the icon views the generated array instead of holding a copy.
  EXPECT_EQ(ctx.default_window_icon->rgba.data(), generated::kDefaultWindowIconRgba)
      << "referred to, not copied";

  // The asset set is empty: no files, not even a root page, and no CSP hashes.
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_FALSE(ctx.assets->get("index.html").has_value());
  EXPECT_FALSE(ctx.assets->get("/").has_value());
  EXPECT_TRUE(ctx.assets->all().empty());
  EXPECT_TRUE(ctx.assets->csp_hashes("index.html").empty());
}

// The embedded pixels are the PNG as libpng reads it now: a stale or mis-decoded build step shows here.
TEST(BuildAppContext, DefaultWindowIconIsTheDecodedBundleIcon) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, VM_ICONS_DIR "/32x32.png")) << image.message;
  // The format must be set before PNG_IMAGE_SIZE, which sizes the buffer from it: 32 × 32 × 4
  // bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks libpng for tightly packed rows, matching the layout of the embedded
  // array.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  RgbaIcon icon = built_in_window_icon();
  ASSERT_EQ(pixels.size(), icon.rgba.size());
  EXPECT_EQ(std::memcmp(pixels.data(), icon.rgba.data(), pixels.size()), 0);

  // Rows run from the top, channels red, green, blue, alpha: the artwork's transparent corner, its gold
  // dot above the "V" and its blue ground below.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(px(0, 0)[3], 0);
  const std::uint8_t* dot = px(16, 8);
  EXPECT_GT(dot[0], 200);
  EXPECT_GT(dot[1], 180);
  EXPECT_LT(dot[2], 200);
  EXPECT_EQ(dot[3], 255);
  const std::uint8_t* ground = px(16, 27);
  EXPECT_GT(ground[2], ground[0]);
  EXPECT_EQ(ground[3], 255);
}

TEST(BuildAppContext, TheWorkspaceHostStandsInEveryPlace) {
  Settings settings = Settings::defaults();
  settings.workspace_host = "work.example.org";
  settings.public_site_host = "example.org";
  AppContext ctx = build_or_fail(settings);
  // The identifier reverses the host's labels: work.example.org becomes org.example.work.
  EXPECT_EQ(ctx.config.identifier, "org.example.work");
  const platform::WindowSettings* main = ctx.config.find_window("main");
  ASSERT_NE(main, nullptr);
  const auto* address = std::get_if<platform::ExternalUrl>(&main->url);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->url.href(), "https://work.example.org/workspace");
  EXPECT_EQ(ctx.config.build.frontend_location->href(), "https://work.example.org/");
  // Each allowed key has two entries, the second of them remote, with its source built from the
  // new host.
  for (const auto& [key, entries] : ctx.authority.allowed()) {
    ASSERT_EQ(entries.size(), 2u) << key;
    EXPECT_EQ(std::get<RemotePage>(entries[1].context).source, "https://work.example.org/*") << key;
  }

  // Pages of the new host are the local ones now.
  PageClassifier pages(ctx.config.build.frontend_location, {});
  auto kind = [&](const char* text) { return pages.classify(support::Url::parse(text).value()); };
  EXPECT_EQ(kind("https://work.example.org/workspace"), PageKind::kLocal);
  EXPECT_EQ(kind("https://app.velmiron.com/workspace"), PageKind::kRemote);

  // The compiled remote pattern, not only its text, follows the host.
  auto remote_admits = [&](const char* text) {
    support::Url page = support::Url::parse(text).value();
    // Forcing kRemote tests only the remote entry's compiled pattern against each page.
    return !ctx.authority.resolve("set_unread_count", Caller{"main", "main", PageKind::kRemote, &page})
                .empty();
  };
  EXPECT_TRUE(remote_admits("https://work.example.org/workspace"));
  EXPECT_FALSE(remote_admits("https://app.velmiron.com/workspace"));
}

TEST(BuildAppContext, PackageVersionFollowsTheVersionSetting) {
  Settings settings = Settings::defaults();
  settings.version = "2.3.4-beta.1";
  AppContext ctx = build_or_fail(settings);
  EXPECT_EQ(ctx.config.version, "2.3.4-beta.1");
  EXPECT_EQ(ctx.package.version, (support::semver::Version{2, 3, 4, "beta.1", ""}));
}

TEST(BuildAppContext, AFailedParseGivesNoContext) {
  struct Case {
    const char* what;
    Settings settings;
    std::string parser_error;
  };
  Settings bad_version = Settings::defaults();
  bad_version.version = "1.0";
  Settings bad_host = Settings::defaults();
  bad_host.workspace_host = "bad host";
  // A host the URL parser takes but the page pattern cannot: "(" opens a pattern group.
  Settings bad_pattern = Settings::defaults();
  bad_pattern.workspace_host = "a(b";
  // The URL parser accepts this host, so the failure below can only come from compiling the page
  // pattern.
  ASSERT_TRUE(support::Url::parse("https://a(b/workspace").ok());
  const Case cases[] = {
      {"version", bad_version, support::semver::parse("1.0").error()},
      {"host", bad_host, support::Url::parse("https://bad host/workspace").error()},
      {"pattern", bad_pattern, support::compile_widened_url_pattern("https://a(b/*").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = build_app_context({}, c.settings);
    ASSERT_FALSE(built.ok());
    // The error is the parser's own message behind a fixed unwrap prefix; each expected text is
    // taken from the same parser.
    EXPECT_EQ(built.error(), "called `Result::unwrap()` on an `Err` value: " + c.parser_error);
  }
}

// The configure step's check refuses exactly what a start would, with the reader's message, and also a host
// that the parser reads as another one (a start would take it, with the grant naming a host no page has).
TEST(CheckSettings, RefusesWhatAStartWouldAndRewrittenHosts) {
  struct Case {
    const char* what;
    std::string Settings::*field;
    std::string value;
    std::string message;  // empty: the settings pass
    // Whether build_app_context fails on the same settings; a case can be refused by the check
    // while a start would still succeed.
    bool start_refuses;
  };
  const Case cases[] = {
      {"defaults", &Settings::version, "1.0.0", "", false},
      {"other valid values", &Settings::version, "2.3.4-beta.1+b5", "", false},
      {"other host", &Settings::workspace_host, "work.example.org", "", false},
      {"two-part version", &Settings::version, "1.0", support::semver::parse("1.0").error(), true},
      {"leading zero", &Settings::version, "01.2.3", support::semver::parse("01.2.3").error(), true},
      {"numeric last label", &Settings::workspace_host, "app.velmiron.123",
       support::Url::parse("https://app.velmiron.123/").error(), true},
      {"hexadecimal address", &Settings::workspace_host, "0x7f.1",
       "the URL parser reads it as the host \"127.0.0.1\"", false},
      {"public site", &Settings::public_site_host, "velmiron.0x1",
       support::Url::parse("https://velmiron.0x1/").error(), false},
      {"public web site", &Settings::public_site_web_host, "2130706433",
       "the URL parser reads it as the host \"127.0.0.1\"", false},
  };
  // Pins the parser's message, so a changed wording shows here and not as a confusing mismatch in
  // the table.
  ASSERT_EQ(support::Url::parse("https://app.velmiron.123/").error(), "invalid IPv4 address");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings = Settings::defaults();
    // The pointer to member lets each row change exactly one string field of the defaults.
    settings.*c.field = c.value;
    const auto problems = check_settings(settings);
    if (c.message.empty()) {
      // The message is streamed only if the expectation fails, and problems is then non-empty, so
      // front() has an element.
      EXPECT_TRUE(problems.empty()) << problems.front().message;
    } else {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].message, c.message);
    }
    auto built = build_app_context({}, settings);
    EXPECT_EQ(built.ok(), !c.start_refuses);
    // When a start fails, its error must carry the same message the check gave.
    if (c.start_refuses && !built.ok()) {
      EXPECT_EQ(built.error(), "called `Result::unwrap()` on an `Err` value: " + c.message);
    }
  }
  // Two bad settings give two problems, reported in the order version, then workspace_host.
  Settings two = Settings::defaults();
  two.version = "1";
  two.workspace_host = "a.1";
  const auto problems = check_settings(two);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].setting, "version");
  EXPECT_EQ(problems[1].setting, "workspace_host");
}

// Start-up runs the build on a thread of its own with an 8 MiB stack.
TEST(BuildAppContext, RunsOnAnEightMebibyteThread) {
  struct Job {
    std::optional<support::Result<AppContext>> result;
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 8u << 20 = 8,388,608 bytes, that is 8 MiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8u << 20), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    // Builds with default arguments and stores the Result in the caller's Job, which outlives the
    // thread because of the join.
    static_cast<Job*>(arg)->result.emplace(build_app_context());
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.result.has_value());
  ASSERT_TRUE(job.result->ok()) << job.result->error();
  // The application's grant has 122 allowed command keys.
  EXPECT_EQ((*job.result)->authority.allowed().size(), 122u);
}

TEST(AssetProvider, ServesWhatItWasGiven) {
  static constexpr std::uint8_t kPage[] = {'<', 'p', '>'};
  AssetSet set;
  set.files.emplace("index.html", kPage);
  set.page_csp_hashes["index.html"] = {"'sha256-page'"};
  set.global_csp_hashes = {"'sha256-all'"};
  AssetProvider provider(std::move(set));
  ASSERT_TRUE(provider.get("index.html").has_value());
  // get returns a view of the registered bytes, as the equal data pointer shows.
  EXPECT_EQ(provider.get("index.html")->data(), kPage);
  EXPECT_FALSE(provider.get("other.html").has_value());
  // The global hashes come first, then the page's own; a page with no entry of its own gets only
  // the global ones.
  EXPECT_THAT(provider.csp_hashes("index.html"), ElementsAre("'sha256-all'", "'sha256-page'"));
  EXPECT_THAT(provider.csp_hashes("other.html"), ElementsAre("'sha256-all'"));
}

}  // namespace
}  // namespace config
