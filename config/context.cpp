#include "config/context.hpp"

#include <utility>

#include "config/default_window_icon_data.hpp"
#include "config/permissions/grant.hpp"
#include "config/permissions/manifests.hpp"

namespace config {

namespace {

constexpr std::string_view kAuthors = "Velmiron";
constexpr std::string_view kDescription = "Velmiron workspace for desktop";
constexpr std::string_view kPackageName = "velmiron-desktop";

support::Error unwrap_failure(const std::string& parser_error) {
  std::string text(kUnwrapFailure);
  text.append(": ").append(parser_error);
  return support::Error(std::move(text));
}

// The one place the package version is parsed.
support::Result<support::semver::Version> parse_package_version(std::string_view text) {
  return support::semver::parse(text);
}

}  // namespace

RgbaIcon built_in_window_icon() noexcept {
  return RgbaIcon{std::span<const std::uint8_t>(generated::kDefaultWindowIconRgba),
                  generated::kDefaultWindowIconWidth, generated::kDefaultWindowIconHeight};
}

support::Result<AppContext> build_app_context(AssetSet assets, const Settings& settings) {
  auto config = build_built_in_config(settings);
  if (!config) return unwrap_failure(config.error());

  auto provider = std::make_unique<const AssetProvider>(std::move(assets));

  auto version = parse_package_version(settings.version);
  if (!version) return unwrap_failure(version.error());
  PackageIdentity package{"Velmiron", std::move(version).value(), kAuthors, kDescription, kPackageName};

  ManifestTable manifests = build_manifest_table();
  auto grant = build_grant_table(manifests, settings.workspace_host);
  if (!grant) return unwrap_failure(grant.error());
  AccessAuthority authority(std::move(manifests), std::move(grant).value());

  return AppContext{
      .config = std::move(config).value(),
      .package = std::move(package),
      .app_icon = std::nullopt,
      .default_window_icon = built_in_window_icon(),
      .tray_icon = std::nullopt,
      .authority = std::move(authority),
      .assets = std::move(provider),
      .settings = settings,
  };
}

}  // namespace config
