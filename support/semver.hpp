// Semantic Versioning 2.0.0: strict parsing, precedence, and a total order that also ranks build metadata.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers without the leading "-" / "+"; empty when absent.
  std::string pre_release;
  std::string build;

  // MAJOR.MINOR.PATCH, then "-" and the pre-release, then "+" and the build metadata when present.
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
};

// The whole text must be one version: no surrounding space, no "v", numeric parts and numeric pre-release
// identifiers without leading zeros, identifiers non-empty and made of [0-9A-Za-z-], MAJOR, MINOR and
// PATCH within 64 bits.
Result<Version> parse(std::string_view text);

// Removes any number of leading "v" characters (release records write "v1.2.0"), then parses.
Result<Version> parse_release(std::string_view text);

// Precedence as Semantic Versioning 2.0.0 defines it: build metadata is ignored, so 1.0.0+a and
// 1.0.0+b are equivalent.
std::weak_ordering precedence(const Version& a, const Version& b);

// A total order for deciding whether a release is newer: precedence first; with equal precedence the
// build metadata decides, no build metadata lowest, then identifier by identifier at the dots (digits-only
// identifiers numerically and below alphanumeric ones, others in ASCII order, a shorter list lower when it
// is a prefix of the longer). Equal exactly when the versions are equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace support::semver
