// The release record reader and the JSON reading of a response body.
#include <gtest/gtest.h>

#include "components/updater/release.hpp"

namespace {

using nlohmann::json;

const std::vector<std::string> kMacKeys = {"darwin-x86_64-app", "darwin-x86_64"};

support::Result<updater::Release> read(std::string_view text) {
  auto parsed = updater::parse_json(text);
  if (!parsed) return support::Error(parsed.error());
  return updater::read_release(*parsed);
}

TEST(ReleaseRecord, ObjectWithTopLevelDownload) {
  auto release = read(R"({"version": "v1.2.0", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00.5+02:00",
                          "url": "https://velmiron.com/p.tar.gz", "signature": "c2ln", "extra": [1, 2]})");
  ASSERT_TRUE(release.ok()) << release.error();
  EXPECT_EQ(release->version.to_string(), "1.2.0");
  EXPECT_EQ(release->notes, "Fixes");
  ASSERT_TRUE(release->pub_date);
  EXPECT_EQ(release->pub_date->offset_minutes, 120);
  EXPECT_EQ(release->pub_date->nanosecond, 500000000u);
  EXPECT_FALSE(release->platforms);
  auto download = updater::choose_download(*release, kMacKeys);
  ASSERT_TRUE(download.ok()) << download.error();
  EXPECT_EQ(download->url.href(), "https://velmiron.com/p.tar.gz");
  EXPECT_EQ(download->signature, "c2ln");
}

TEST(ReleaseRecord, NameAliasArrayFormAndRepeatedMembers) {
  auto named = read(R"({"name": "2.0.0", "url": "https://a.example/p", "signature": "s"})");
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->version.to_string(), "2.0.0");

  // A member repeated in the text keeps its last value.
  auto repeated =
      read(R"({"version": "1.0.0", "version": "3.1.4", "url": "https://a.example/p", "signature": "s"})");
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(repeated->version.to_string(), "3.1.4");

  auto array = read(R"(["vvv1.2.3-rc.1+b5", null, null, null, "https://a.example/p", "s"])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->version.to_string(), "1.2.3-rc.1+b5");
  EXPECT_FALSE(array->notes);

  auto array_platforms = read(
      R"(["1.0.0", "n", "2024-01-01T00:00:00Z", {"darwin-x86_64": {"url": "https://a.example/m", "signature": "m"}},
          null, null])");
  ASSERT_TRUE(array_platforms.ok()) << array_platforms.error();
  EXPECT_EQ(updater::choose_download(*array_platforms, kMacKeys)->url.href(), "https://a.example/m");
}

TEST(ReleaseRecord, PlatformEntriesDecide) {
  auto both = read(R"({"version": "1.0.0", "url": "https://a.example/top", "platforms": {
      "darwin-x86_64": {"url": "https://a.example/plain", "signature": "p"},
      "darwin-x86_64-app": {"url": "https://a.example/app", "signature": "a"},
      "linux-x86_64-app": {"url": "https://a.example/linux", "signature": "l"}}})");
  ASSERT_TRUE(both.ok()) << both.error();
  auto first = updater::choose_download(*both, kMacKeys);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->url.href(), "https://a.example/app");
  EXPECT_EQ(first->signature, "a");
  EXPECT_EQ(updater::choose_download(*both, {"linux-x86_64-app", "linux-x86_64"})->signature, "l");

  auto other = read(R"({"version": "1.0.0", "platforms": {"darwin-aarch64": {"url": "https://a.example/m",
                        "signature": "m"}}})");
  ASSERT_TRUE(other.ok()) << other.error();
  auto none = updater::choose_download(*other, kMacKeys);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the "
            "response `platforms` object");

  // An empty `platforms` object still decides: the top-level download is not used.
  auto empty =
      read(R"({"version": "1.0.0", "platforms": {}, "url": "https://a.example/p", "signature": "s"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(updater::choose_download(*empty, kMacKeys).ok());
  // A null `platforms` is absent.
  auto null_platforms =
      read(R"({"version": "1.0.0", "platforms": null, "url": "https://a.example/p", "signature": "s"})");
  ASSERT_TRUE(null_platforms.ok());
  EXPECT_TRUE(updater::choose_download(*null_platforms, kMacKeys).ok());
}

TEST(ReleaseRecord, EveryFailureHasItsDescription) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string ok_tail = R"(, "url": "https://a.example/p", "signature": "s"})";
  const std::vector<Case> cases = {
      {R"({"url": "https://a.example/p", "signature": "s"})", "missing field `version`"},
      {R"({"version": "1.0.0", "name": "1.0.0"})", "duplicate field `version`"},
      {R"({"version": 1)" + ok_tail, "invalid type: integer `1`, expected a string"},
      {R"({"version": null)" + ok_tail, "invalid type: null, expected a string"},
      {R"({"version": "1.2")" + ok_tail,
       "invalid value for `version`: unexpected end of input after minor version number"},
      {R"({"version": "01.2.3")" + ok_tail,
       "invalid value for `version`: invalid leading zero in major version number"},
      {R"({"version": "1.2.3-")" + ok_tail, "invalid value for `version`: empty pre-release after '-'"},
      {R"({"version": "v")" + ok_tail,
       "invalid value for `version`: empty string, expected a semantic version"},
      {R"({"version": " 1.2.3")" + ok_tail,
       "invalid value for `version`: unexpected character byte 0x20 while parsing major version number"},
      {R"({"version": "99999999999999999999.0.0")" + ok_tail,
       "invalid value for `version`: major version number exceeds the largest 64-bit value"},
      {R"({"version": "1.0.0", "notes": 5)" + ok_tail, "invalid type: integer `5`, expected a string"},
      {R"({"version": "1.0.0", "pub_date": "2024-13-01T00:00:00Z")" + ok_tail,
       "invalid value for `pub_date`: month out of range: 13"},
      {R"({"version": "1.0.0", "pub_date": "yesterday")" + ok_tail, ""},
      {R"({"version": "1.0.0", "pub_date": 1714566600)" + ok_tail,
       "invalid type: integer `1714566600`, expected a string"},
      {R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://a.example/p"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "not a url", "signature": "s"})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.0.0", "url": "/relative", "signature": "s"})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.0.0", "signature": 7, "url": "https://a.example/p"})",
       "invalid type: integer `7`, expected a string"},
      // With `platforms`, a top-level `url` must still be a URL.
      {R"({"version": "1.0.0", "url": "x", "platforms": {}})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.0.0", "platforms": []})",
       "invalid type: an array, expected an object of platform entries"},
      {R"({"version": "1.0.0", "platforms": {"darwin-x86_64": "https://a.example/p"}})",
       "invalid type: string \"https://a.example/p\", expected an object with `url` and `signature`"},
      // Every entry is checked, also those of other platforms.
      {R"({"version": "1.0.0", "platforms": {"darwin-x86_64-app": {"url": "https://a.example/p", "signature": "s"},
           "windows-x86_64": {"url": "https://a.example/w"}}})",
       "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "missing field `url`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s", "url": "::"}}})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": null, "url": "https://a.example/p"}}})",
       "invalid type: null, expected a string"},
      // Members are looked at in name order: `notes` comes before `version`.
      {R"({"version": "x", "notes": false})", "invalid type: boolean `false`, expected a string"},
      {R"(["1.0.0", null, null, null, "https://a.example/p"])",
       "invalid length 5, expected an array of six elements"},
      {R"(["1.0.0", null, null, null, null, null])", "the `url` field was not set on the updater response"},
      {R"([1.5, null, null, null, null, null])", "invalid type: floating point `1.5`, expected a string"},
      {R"("1.0.0")",
       "invalid type: string \"1.0.0\", expected a release record (an object or an array of six elements)"},
      {"null", "invalid type: null, expected a release record (an object or an array of six elements)"},
  };
  for (const auto& c : cases) {
    auto release = read(c.body);
    ASSERT_FALSE(release.ok()) << c.body;
    if (c.error.empty()) {
      EXPECT_TRUE(release.error().starts_with("invalid value for `pub_date`: ")) << release.error();
    } else {
      EXPECT_EQ(release.error(), c.error) << c.body;
    }
  }
}

TEST(ReleaseRecord, LeadingVsAreRemoved) {
  for (const char* v : {"1.2.3", "v1.2.3", "vvv1.2.3"}) {
    auto release =
        read(std::string(R"({"version": ")") + v + R"(", "url": "https://a.example/p", "signature": "s"})");
    ASSERT_TRUE(release.ok()) << v << ": " << release.error();
    EXPECT_EQ(release->version.to_string(), "1.2.3");
  }
  auto upper = read(R"({"version": "V1.2.3", "url": "https://a.example/p", "signature": "s"})");
  EXPECT_FALSE(upper.ok());
}

TEST(ResponseBody, NotJsonIsADecodingError) {
  std::string deep_ok(updater::kMaxJsonDepth, '[');
  deep_ok += std::string(updater::kMaxJsonDepth, ']');
  std::string too_deep = "[" + deep_ok + "]";
  std::string very_deep(1000000, '[');
  const std::vector<std::string> bad = {
      "",
      "<html>not json</html>",
      "{\"version\": \"1.0.0\"",
      "{\"version\": \"1.0.\xff\"}",      // invalid UTF-8 in a string
      "{\"version\": \"\xed\xa0\x80\"}",  // an encoded surrogate
      "\xef\xbb\xbf{}",                   // nlohmann skips a BOM; whatever it does, no crash
      too_deep,
      very_deep,
      "{\"a\": 1e400}",  // out of range
      "{} {}",
  };
  for (const auto& body : bad) {
    auto parsed = updater::parse_json(body);
    if (body.starts_with("\xef\xbb\xbf")) continue;
    ASSERT_FALSE(parsed.ok()) << body.substr(0, 40);
    EXPECT_EQ(parsed.error(), "error decoding response body");
  }
  EXPECT_TRUE(updater::parse_json(deep_ok).ok());
  // Huge integers are JSON; in a string position they are the wrong type.
  auto huge =
      read(R"({"version": 123456789012345678901234567890, "url": "https://a.example/p", "signature": "s"})");
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(huge.error().starts_with("invalid type: floating point `")) << huge.error();
}

TEST(ResponseBody, LongStringsAreCutShortInErrors) {
  // A 1 MiB string quoted in an error is cut to a short prefix, at a character boundary.
  auto release =
      read(R"({"version": "1.0.0", "platforms": {"darwin-x86_64": ")" + std::string(1 << 20, 'u') + R"("}})");
  ASSERT_FALSE(release.ok());
  EXPECT_EQ(release.error(), "invalid type: string \"" + std::string(64, 'u') +
                                 "...\", expected an object with `url` and `signature`");
  auto multibyte = read("\"" + std::string(63, 'a') + "\xc3\xa9" + std::string(10, 'b') + "\"");
  ASSERT_FALSE(multibyte.ok());
  EXPECT_NE(multibyte.error().find(std::string(63, 'a') + "\xc3\xa9...\""), std::string::npos)
      << multibyte.error();
}

}  // namespace
