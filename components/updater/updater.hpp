// The updater: asks the update server whether a newer release exists, and downloads and verifies its
// package. Both operations block the calling thread until they are done, or until their stop token is
// asked to stop, which ends them at once with http::kCancelled; callers run them on a thread that may wait
// (never a worker of the async run time). Nothing is shared between two updaters but what they were
// created from, which is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "components/updater/http.hpp"
#include "components/updater/platform_values.hpp"
#include "components/updater/settings.hpp"
#include "support/result.hpp"
#include "support/rfc3339.hpp"
#include "support/semver.hpp"
#include "support/url.hpp"

namespace updater {

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoBundle = "Failed to determine updater package extract path.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// A release record's body above this is refused ("the response body exceeds ... bytes"); real records are
// a few kilobytes.
inline constexpr std::uint64_t kMaxReleaseBytes = 16ull << 20;
// A package above this is refused, before it is read when its Content-Length says so: the package is held
// in memory whole, and a server must not be able to exhaust it.
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// An available release, as the check hands it back; given back unchanged to download and install.
struct UpdateRecord {
  std::string version;          // semantic-version text, no leading "v"
  std::string current_version;  // the running build's version text
  std::optional<std::string> notes;
  std::optional<support::rfc3339::DateTime> date;
  std::string target;
  support::Url download_url;
  std::string signature;  // base64 of the minisign signature file, as received
  nlohmann::json raw_release;
  std::string pubkey;  // the configured key
  http::ClientSettings request;
  std::filesystem::path bundle_path;  // the application bundle an install replaces
};

struct Updater {
  Settings settings;
  support::semver::Version current_version;
  PlatformValues platform;
  std::filesystem::path bundle_path;
  http::ClientSettings request;
};

// What create() needs besides the settings. `executable` is the running executable's path or the system's
// error for it; `trust_anchor_file` is for tests only (see http::ClientSettings).
struct Environment {
  PlatformValues platform = platform_values(current_system());
  support::Result<std::filesystem::path> executable = current_executable();
  std::string trust_anchor_file;
};

// Errors: kNoEndpoints, the executable path's error, kNoBundle.
support::Result<Updater> create(const Settings& settings, const support::semver::Version& current_version,
                                Environment environment = {});

// The request URL for one endpoint template: the placeholders {{current_version}}, {{target}}, {{arch}} and
// {{bundle_type}}, braces percent-encoded or not, filled in ("+" of the version as %2B); the URL parser's
// error when the result does not parse.
support::Result<support::Url> endpoint_url(const support::Url& endpoint,
                                           const support::semver::Version& version,
                                           const PlatformValues& platform);

// True when `release` ranks strictly above `current`: precedence first, then the build metadata.
bool is_newer(const support::semver::Version& release, const support::semver::Version& current);

// Nothing when the server has no newer release; an error with a one-line description on failure.
support::Result<std::optional<UpdateRecord>> check(const Updater& updater, std::stop_token stop = {});

// Called after each received chunk with its length and the announced total (Content-Length), if any.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

// The package bytes after their signature has verified against the record's public key. Errors: the HTTP
// client's, "`Download request failed with status: 404 Not Found`", the size limit's, the verification's.
support::Result<std::vector<std::uint8_t>> download(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                                    const FinishCallback& on_finish,
                                                    std::stop_token stop = {});

}  // namespace updater
