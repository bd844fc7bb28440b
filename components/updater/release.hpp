// The release record the update server answers a check with, and the JSON reading of a response body.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/rfc3339.hpp"
#include "support/semver.hpp"
#include "support/url.hpp"

namespace updater {

// Deeper nesting than this is refused by parse_json.
inline constexpr int kMaxJsonDepth = 128;

inline constexpr std::string_view kDecodeError = "error decoding response body";

// A response body as JSON: a member repeated in the text keeps its last value; text that is not JSON
// (invalid UTF-8 included) or nests arrays and objects deeper than kMaxJsonDepth gives kDecodeError.
support::Result<nlohmann::json> parse_json(std::string_view body);

struct PlatformEntry {
  support::Url url;
  std::string signature;
};

struct Release {
  support::semver::Version version;  // leading "v" characters removed
  std::optional<std::string> notes;
  std::optional<support::rfc3339::DateTime> pub_date;
  // Present when the record has a non-null `platforms`; its entries then decide.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<support::Url> url;
  std::optional<std::string> signature;
};

// Reads a release record: an object with `version` (or `name`), `notes`, `pub_date`, `platforms`, `url`
// and `signature`, or an array of exactly those six in that order. The first problem gives the error:
//   "missing field `version`", "duplicate field `version`" (both `version` and `name`),
//   "invalid type: integer `5`, expected a string", "invalid value for `version`: <semver error>",
//   "invalid value for `pub_date`: <date error>", "invalid value for `url`: <URL error>",
//   "missing field `signature`" (in a platform entry),
//   "the `url` field was not set on the updater response",
//   "the `signature` field was not set on the updater response" (no `platforms`).
// Object members are looked at in name order; other members are ignored.
support::Result<Release> read_release(const nlohmann::json& record);

struct Download {
  support::Url url;
  std::string signature;
};

// The download for a build whose platform keys are `keys`: the entry of the first key present in
// `platforms`, or the top-level `url` and `signature` when there is no `platforms`. None of the keys gives
// "None of the fallback platforms `["k1", "k2"]` were found in the response `platforms` object".
support::Result<Download> choose_download(const Release& release, const std::vector<std::string>& keys);

}  // namespace updater
