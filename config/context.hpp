// Everything the window shell needs to know about the application before its first window opens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "config/built_in_config.hpp"
#include "config/permissions/access.hpp"
#include "config/settings.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"

namespace config {

struct PackageIdentity {
  std::string name;
  support::semver::Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Four bytes per pixel (red, green, blue, alpha), rows from the top. The pixels are referred to, not
// owned: the default window icon points at constant data built into the program.
struct RgbaIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  BuiltInConfig config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> app_icon;  // absent
  std::optional<RgbaIcon> default_window_icon;        // the decoded "icons/32x32.png"
  std::optional<RgbaIcon> tray_icon;                  // absent: the tray makes its own from the default
  AccessAuthority authority;
  std::unique_ptr<const AssetProvider> assets;
  Settings settings;  // the product settings the context was built from
};

// The prefix of every build failure, followed by the failing parser's error.
inline constexpr std::string_view kUnwrapFailure = "called `Result::unwrap()` on an `Err` value";

// Builds the whole context from constants and `settings`; it reads no file, argument or environment
// variable. A built-in value that fails to parse gives the error "called `Result::unwrap()` on an `Err`
// value: <parser error>" and no context at all. Runs on any thread; touches no shared state.
support::Result<AppContext> build_app_context(AssetSet assets = {},
                                              const Settings& settings = Settings::defaults());

// The 32 x 32 default window icon, as built into the program.
RgbaIcon built_in_window_icon() noexcept;

}  // namespace config
