/*
 * Checks form-urlencoded parsing and serialization as a pair. Parsing splits on '&' and drops
 * empty segments, then cuts each remaining segment at its first '='. It turns '+' into a space
 * before decoding percent escapes, leaves malformed escapes as written and replaces invalid UTF-8
 * with U+FFFD. Serialization escapes every byte outside a small unreserved set. For valid UTF-8,
 * parse must invert serialize, and parse output from random text must always be valid UTF-8 and
 * unchanged by another serialize-then-parse.
 */
#include "support/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/utf8.hpp"
#include "tests/support/random_text.hpp"

namespace {

namespace fu = support::form_urlencoded;
using Pairs = std::vector<fu::Pair>;

TEST(FormUrlencodedParse, SplitsDecodesAndKeepsOrder) {
  const struct {
    const char* input;
    Pairs expected;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"=", {{"", ""}}},
      {"a=b=c", {{"a", "b=c"}}},  // split at the first "=" only
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2B", {{"a", "+"}}},  // an escaped plus is not a space
      {"code=a%20b+c", {{"code", "a b c"}}},
      {"k=%41%62%7e", {{"k", "Ab~"}}},
      {"k=%", {{"k", "%"}}},  // incomplete escapes stay as written
      {"k=%4", {{"k", "%4"}}},
      {"k=%zz%4g", {{"k", "%zz%4g"}}},
      {"k=100%", {{"k", "100%"}}},
      {"%26=%3D", {{"&", "="}}},
      {"path=%2Fprojects", {{"path", "/projects"}}},
      {"k=%C3%A9", {{"k", "\xC3\xA9"}}},
      {"k=\xE2\x82\xAC", {{"k", "\xE2\x82\xAC"}}},
      {"k=%00", {{"k", std::string(1, '\0')}}},
      // Invalid UTF-8 after decoding: each maximal invalid subsequence becomes one U+FFFD.
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"k=%C3", {{"k", "\xEF\xBF\xBD"}}},
      {"k=%C3x", {{"k", "\xEF\xBF\xBDx"}}},
      {"%FE=%E2%82", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
  };
  // Comparing whole vectors checks that "&&&" yields no pair at all, while a bare "=" still yields
  // one pair with empty name and value.
  for (const auto& c : cases) {
    EXPECT_EQ(fu::parse(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(FormUrlencodedParse, FirstValueTakesTheFirstMatchingDecodedName) {
  // Names are compared after decoding and case-sensitively, and a name present without '=' gives
  // an empty value, distinct from nullopt for an absent name.
  EXPECT_EQ(fu::first_value("code=a&code=b", "code"), "a");
  EXPECT_EQ(fu::first_value("state=x&code=", "code"), "");
  EXPECT_EQ(fu::first_value("code", "code"), "");
  EXPECT_EQ(fu::first_value("co%64e=z", "code"), "z");
  EXPECT_EQ(fu::first_value("my+key=v", "my key"), "v");
  EXPECT_EQ(fu::first_value("state=x", "code"), std::nullopt);
  EXPECT_EQ(fu::first_value("", "code"), std::nullopt);
  EXPECT_EQ(fu::first_value("Code=1", "code"), std::nullopt);
}

TEST(FormUrlencodedSerialize, KeepsOnlyUnreservedBytes) {
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"a&b=c", "a%26b%3Dc"},
      {"+", "%2B"},
      {"~!'()", "%7E%21%27%28%29"},
      {"/?#%", "%2F%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},  // upper-case hex
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    // Space becomes '+', so a literal '+' must become %2B to parse back as itself, and escapes use
    // upper-case hex.
    EXPECT_EQ(fu::serialize_component(c.bytes), c.expected);
  }
}

TEST(FormUrlencodedSerialize, JoinsPairsAndRoundTrips) {
  const Pairs pairs = {
      {"code", "a b&c=d"}, {"verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"}, {"", ""}};
  // The empty pair still serializes as "=", so parse reads back all three pairs instead of
  // dropping it as an empty segment.
  const std::string text = fu::serialize(pairs);
  EXPECT_EQ(text, "code=a+b%26c%3Dd&verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk&=");
  EXPECT_EQ(fu::parse(text), pairs);
  EXPECT_EQ(fu::serialize({}), "");
  EXPECT_EQ(fu::serialize({{"code", ""}}), "code=");

  // Every byte value survives serialize then parse when the text is valid UTF-8.
  std::string all;
  // Covers all of ASCII, including NUL and control bytes, plus a 3-byte and a 4-byte UTF-8
  // sequence; lone bytes from 0x80 up are left out because parse would replace them.
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  all += "\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(fu::parse(fu::serialize({{all, all}})), (Pairs{{all, all}}));
}

using support::testing::random_text;

TEST(FormUrlencodedParse, OutputIsValidUtf8AndSurvivesSerialization) {
  std::minstd_rand rng(5);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_text(rng, "a=&+%2F0eC3\xC3\xA9\xFF\x80", 16);
    const Pairs pairs = fu::parse(text);
    for (const auto& [name, value] : pairs) {
      EXPECT_TRUE(support::utf8::is_valid(name)) << text;
      EXPECT_TRUE(support::utf8::is_valid(value)) << text;
    }
    // Since parse has already replaced invalid UTF-8, its output must be a fixed point:
    // serializing and parsing it again changes nothing.
    EXPECT_EQ(fu::parse(fu::serialize(pairs)), pairs) << text;
  }
}

}  // namespace
