#include "support/semver.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "tests/support/random_text.hpp"

namespace {

namespace sv = support::semver;

sv::Version v(const char* text) {
  auto parsed = sv::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? *parsed : sv::Version{};
}

TEST(Semver, ParsesValidVersionsAndWritesThemBack) {
  const struct {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  } cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.0.0", 1, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.1.2-prerelease+meta", 1, 1, 2, "prerelease", "meta"},
      {"1.0.0-alpha.beta.1", 1, 0, 0, "alpha.beta.1", ""},
      {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0-0", 1, 0, 0, "0", ""},
      {"1.0.0+7", 1, 0, 0, "", "7"},
      {"1.0.0+001.0-x", 1, 0, 0, "", "001.0-x"},  // leading zeros are allowed in build metadata
      {"1.0.0-rc.1+build.1-a", 1, 0, 0, "rc.1", "build.1-a"},
      {"1.0.0-a+b-c", 1, 0, 0, "a", "b-c"},
      {"18446744073709551615.0.0", std::numeric_limits<std::uint64_t>::max(), 0, 0, "", ""},
      {"1.0.0-99999999999999999999999", 1, 0, 0, "99999999999999999999999", ""},
  };
  for (const auto& c : cases) {
    auto parsed = sv::parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->major, c.major) << c.text;
    EXPECT_EQ(parsed->minor, c.minor) << c.text;
    EXPECT_EQ(parsed->patch, c.patch) << c.text;
    EXPECT_EQ(parsed->pre_release, c.pre) << c.text;
    EXPECT_EQ(parsed->build, c.build) << c.text;
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(Semver, RefusesMalformedVersionsWithAReason) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input after major version number"},
      {"1.2", "unexpected end of input after minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"1..3", "unexpected character '.' while parsing minor version number"},
      {".1.2", "unexpected character '.' while parsing major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number, expected '-', '+' or the end"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character byte 0x20 while parsing major version number"},
      {"1.2.3 ", "unexpected character byte 0x20 after patch version number, expected '-', '+' or the end"},
      {"1.2.3\n", "unexpected character byte 0x0A after patch version number, expected '-', '+' or the end"},
      {"1.2-3", "unexpected character '-' after minor version number, expected '.'"},
      {"a.b.c", "unexpected character 'a' while parsing major version number"},
      {"-1.0.0", "unexpected character '-' while parsing major version number"},
      {"1.0.0-", "empty pre-release after '-'"},
      {"1.0.0+", "empty build metadata after '+'"},
      {"1.0.0-+b", "empty pre-release after '-'"},
      {"1.0.0-a..b", "empty identifier in pre-release"},
      {"1.0.0-a.", "empty identifier in pre-release"},
      {"1.0.0-.a", "empty identifier in pre-release"},
      {"1.0.0+a..b", "empty identifier in build metadata"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-rc.00", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a_b", "unexpected character '_' in pre-release"},
      {"1.0.0+a+b", "unexpected character '+' in build metadata"},
      {"1.0.0-\xC3\xA9", "unexpected character byte 0xC3 in pre-release"},
      {"18446744073709551616.0.0", "major version number exceeds the largest 64-bit value"},
      {"1.99999999999999999999.0", "minor version number exceeds the largest 64-bit value"},
  };
  for (const auto& c : cases) {
    auto parsed = sv::parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Semver, ReleaseTextsMayCarryLeadingVs) {
  EXPECT_EQ(sv::parse_release("v1.2.0")->to_string(), "1.2.0");
  EXPECT_EQ(sv::parse_release("vvv1.2.0-rc.1+5")->to_string(), "1.2.0-rc.1+5");
  EXPECT_EQ(sv::parse_release("1.2.0")->to_string(), "1.2.0");
  EXPECT_FALSE(sv::parse_release("V1.2.0").ok());
  EXPECT_FALSE(sv::parse_release("v").ok());
  EXPECT_FALSE(sv::parse_release("").ok());
  EXPECT_FALSE(sv::parse_release("v 1.2.0").ok());
  EXPECT_FALSE(sv::parse_release("1.2.0v").ok());
}

TEST(Semver, PrecedenceFollowsTheSemverChain) {
  // The ordering example of Semantic Versioning 2.0.0, plus the numeric parts.
  const char* chain[] = {
      "0.9.99",     "1.0.0-0",      "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "1.0.1",      "1.1.0",        "2.0.0",         "10.0.0",        "18446744073709551615.0.0"};
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto expected = i < j ? std::weak_ordering::less
                                  : (i > j ? std::weak_ordering::greater : std::weak_ordering::equivalent);
      EXPECT_EQ(sv::precedence(v(chain[i]), v(chain[j])), expected) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(sv::compare(v(chain[i]), v(chain[j])), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(Semver, PrecedenceIgnoresBuildMetadata) {
  EXPECT_EQ(sv::precedence(v("1.0.0+2"), v("1.0.0")), std::weak_ordering::equivalent);
  EXPECT_EQ(sv::precedence(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+b")), std::weak_ordering::equivalent);
  EXPECT_EQ(sv::precedence(v("1.0.0-rc.1+zzz"), v("1.0.0-rc.2")), std::weak_ordering::less);
  // Large numeric identifiers compare by value, not as text.
  EXPECT_EQ(sv::precedence(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000")),
            std::weak_ordering::less);
}

TEST(Semver, CompareRanksBuildMetadataWhenPrecedenceTies) {
  // Each version ranks strictly below the next one.
  const char* chain[] = {"1.0.0-rc.1", "1.0.0-rc.1+1", "1.0.0",     "1.0.0+1",   "1.0.0+1.1",
                         "1.0.0+1.a",  "1.0.0+2",      "1.0.0+10",  "1.0.0+010", "1.0.0+A",
                         "1.0.0+a",    "1.0.0+a.0",    "1.0.0+a.b", "1.0.0+b",   "1.0.1"};
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto expected = i < j ? std::strong_ordering::less
                                  : (i > j ? std::strong_ordering::greater : std::strong_ordering::equal);
      EXPECT_EQ(sv::compare(v(chain[i]), v(chain[j])), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(Semver, NewerOnlyWhenStrictlyAbove) {
  const struct {
    const char* release;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.0.0-beta.1", "1.0.0", false}, {"1.0.0+2", "1.0.0", true},    {"1.0.0", "1.0.0", false},
      {"1.0.1", "1.0.0", true},         {"0.9.0", "1.0.0", false},     {"1.0.0+2", "1.0.0+2", false},
      {"1.0.0+2", "1.0.0+10", false},   {"1.0.0", "1.0.0-rc.9", true}, {"2.0.0-alpha", "1.9.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sv::compare(v(c.release), v(c.current)) > 0, c.newer) << c.release << " vs " << c.current;
  }
}

using support::testing::random_text;

TEST(Semver, AcceptedTextsWriteBackUnchangedAndOrderConsistently) {
  std::minstd_rand rng(3);
  std::vector<sv::Version> parsed;
  for (int i = 0; i < 50000 && parsed.size() < 400; ++i) {
    // Shaped like a version, with parts that are sometimes invalid (leading zeros, empty identifiers).
    std::string text =
        random_text(rng, "0012", 2) + '.' + random_text(rng, "012", 1) + '.' + random_text(rng, "0129", 2);
    if (rng() % 2 != 0) text += '-' + random_text(rng, "01aZ.-", 6);
    if (rng() % 2 != 0) text += '+' + random_text(rng, "01aZ.-", 6);
    if (auto version = sv::parse(text); version.ok()) {
      EXPECT_EQ(version->to_string(), text);
      parsed.push_back(*version);
    }
  }
  ASSERT_GT(parsed.size(), 100u);
  for (const auto& a : parsed) {
    for (const auto& b : parsed) {
      const auto ab = sv::compare(a, b);
      EXPECT_EQ(ab, 0 <=> sv::compare(b, a)) << a.to_string() << " vs " << b.to_string();
      EXPECT_EQ(ab == 0, a == b) << a.to_string() << " vs " << b.to_string();
      // The total order refines precedence.
      const auto p = sv::precedence(a, b);
      if (p != 0) {
        EXPECT_EQ(ab < 0, p < 0) << a.to_string() << " vs " << b.to_string();
      }
    }
  }
}

}  // namespace
