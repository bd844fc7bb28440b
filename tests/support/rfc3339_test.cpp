#include "support/rfc3339.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/random_text.hpp"

namespace {

namespace rfc = support::rfc3339;

rfc::DateTime dt(const char* text) {
  auto parsed = rfc::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? *parsed : rfc::DateTime{};
}

TEST(Rfc3339, ParsesValidDateTimesIntoUtcInstants) {
  const struct {
    const char* text;
    std::int64_t unix_seconds;
    std::uint32_t nanosecond;
    int offset_minutes;
    const char* written;  // to_string()
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"1985-04-12T23:20:50.52Z", 482196050, 520000000, 0, "1985-04-12T23:20:50.52Z"},
      {"1996-12-19T16:39:57-08:00", 851042397, 0, -480, "1996-12-19T16:39:57-08:00"},
      {"1990-12-31T23:59:60Z", 662687999, 0, 0, "1990-12-31T23:59:60Z"},
      {"1990-12-31T15:59:60-08:00", 662687999, 0, -480, "1990-12-31T15:59:60-08:00"},
      {"1937-01-01T12:00:27.87+00:20", -1041337173, 870000000, 20, "1937-01-01T12:00:27.87+00:20"},
      {"2024-02-29t12:00:00z", 1709208000, 0, 0, "2024-02-29T12:00:00Z"},
      {"2000-02-29T00:00:00+05:30", 951762600, 0, 330, "2000-02-29T00:00:00+05:30"},
      {"2024-05-01T12:30:00-00:00", 1714566600, 0, 0, "2024-05-01T12:30:00Z"},
      {"2024-05-01T12:30:00.123456789123Z", 1714566600, 123456789, 0, "2024-05-01T12:30:00.123456789Z"},
      {"2024-05-01T12:30:00.000Z", 1714566600, 0, 0, "2024-05-01T12:30:00Z"},
      {"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59+23:59", 253402214459, 0, 1439, "9999-12-31T23:59:59+23:59"},
  };
  for (const auto& c : cases) {
    auto parsed = rfc::parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(parsed->nanosecond, c.nanosecond) << c.text;
    EXPECT_EQ(parsed->offset_minutes, c.offset_minutes) << c.text;
    EXPECT_EQ(parsed->to_string(), c.written) << c.text;
    EXPECT_EQ(rfc::parse(parsed->to_string()).value(), *parsed) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedOrOutOfRangeTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of input in the year"},
      {"2024", "unexpected end of input, expected '-' after the year"},
      {"2024-05-01", "unexpected end of input, expected 'T' and the time after the date"},
      {"2024-05-01 12:00:00Z", "expected 'T' between the date and the time at offset 10"},
      {"2024-05-01T12:00Z", "expected ':' after the minute at offset 16"},
      {"2024-05-01T12:00:00", "unexpected end of input, expected 'Z' or a time offset"},
      {"2024-05-01T12:00:00+0200", "expected ':' in the time offset at offset 22"},
      {"2024-05-01T12:00:00+02", "unexpected end of input, expected ':' in the time offset"},
      {"2024-05-01T12:00:00 Z", "expected 'Z' or a time offset at offset 19"},
      {"2024-05-01T12:00:00ZZ", "unexpected characters after the date-time at offset 20"},
      {"2024-05-01T12:00:00Z ", "unexpected characters after the date-time at offset 20"},
      {"2024-05-01T12:00:00.Z", "expected a digit after the decimal point at offset 20"},
      {"2024-05-01T12:00:00,5Z", "expected 'Z' or a time offset at offset 19"},
      {"24-05-01T12:00:00Z", "expected a digit in the year at offset 2"},
      {"2024-5-01T12:00:00Z", "expected a digit in the month at offset 6"},
      {"+2024-05-01T12:00:00Z", "expected a digit in the year at offset 0"},
      {"2024-00-01T12:00:00Z", "month out of range: 0"},
      {"2024-13-01T12:00:00Z", "month out of range: 13"},
      {"2024-01-00T12:00:00Z", "day out of range for the month: 2024-01-00"},
      {"2024-04-31T12:00:00Z", "day out of range for the month: 2024-04-31"},
      {"2023-02-29T12:00:00Z", "day out of range for the month: 2023-02-29"},
      {"1900-02-29T12:00:00Z", "day out of range for the month: 1900-02-29"},
      {"2024-05-01T24:00:00Z", "hour out of range: 24"},
      {"2024-05-01T12:60:00Z", "minute out of range: 60"},
      {"2024-05-01T12:00:61Z", "second out of range: 61"},
      {"2024-05-01T12:00:00+24:00", "offset hour out of range: 24"},
      {"2024-05-01T12:00:00+01:60", "offset minute out of range: 60"},
      {"2024-05-01T23:59:60Z", "a leap second is only allowed at 23:59:60 UTC on the last day of a month"},
      {"1990-12-31T23:59:60+01:00",
       "a leap second is only allowed at 23:59:60 UTC on the last day of a month"},
      {"1990-12-31T12:00:60Z", "a leap second is only allowed at 23:59:60 UTC on the last day of a month"},
      {"2024-05-01T12:00:00\xEF\xBC\xBA", "expected 'Z' or a time offset at offset 19"},
  };
  for (const auto& c : cases) {
    auto parsed = rfc::parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Rfc3339, EveryPrefixOfAValidTextIsRefused) {
  const std::string text = "2024-05-01T12:30:00.25+02:00";
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(rfc::parse(text.substr(0, n)).ok()) << text.substr(0, n);
  }
}

TEST(Rfc3339, ToUtcKeepsTheInstantAcrossDayAndYearBoundaries) {
  const struct {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2024-01-01T01:00:00+02:00", "2023-12-31T23:00:00Z"},
      {"2023-12-31T22:30:00.5-01:45", "2024-01-01T00:15:00.5Z"},
      {"2024-03-01T00:00:00+00:01", "2024-02-29T23:59:00Z"},
      {"1990-12-31T15:59:60-08:00", "1990-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) {
    const rfc::DateTime utc = dt(c.text).to_utc();
    EXPECT_EQ(utc.to_string(), c.utc) << c.text;
    EXPECT_EQ(utc.unix_seconds(), dt(c.text).unix_seconds()) << c.text;
  }
}

TEST(Rfc3339, ComparesByInstant) {
  EXPECT_EQ(rfc::compare(dt("2024-05-01T12:00:00+02:00"), dt("2024-05-01T10:00:00Z")),
            std::weak_ordering::equivalent);
  // Each instant is strictly after the one before it.
  const char* chain[] = {
      "1969-12-31T23:59:59.999Z",       "1970-01-01T00:00:00Z",      "1990-12-31T23:59:59Z",
      "1990-12-31T23:59:59.999999999Z", "1990-12-31T23:59:60Z",      "1990-12-31T23:59:60.5Z",
      "1991-01-01T00:00:00Z",           "1991-01-01T00:30:00-00:00", "1991-01-01T01:00:00+00:29"};
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto expected = i < j ? std::weak_ordering::less
                                  : (i > j ? std::weak_ordering::greater : std::weak_ordering::equivalent);
      EXPECT_EQ(rfc::compare(dt(chain[i]), dt(chain[j])), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

using support::testing::random_text;

TEST(Rfc3339, AcceptedTextsRoundTripThroughTheirWrittenForm) {
  std::minstd_rand rng(4);
  // Mutations of a valid text: each position replaced by a digit or separator.
  const std::string base = "2024-02-29T23:59:59.5+01:30";
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = base;
    const std::string edits = random_text(rng, "0123456789:-+Ztz.", 4);
    for (const char e : edits) text[static_cast<unsigned char>(e) * 7u % text.size()] = e;
    const std::string tail = random_text(rng, "0123456789:+Z", 3);
    text.resize(text.size() - tail.size() / 2);
    text += tail;
    auto parsed = rfc::parse(text);
    if (!parsed.ok()) continue;
    ++accepted;
    auto again = rfc::parse(parsed->to_string());
    ASSERT_TRUE(again.ok()) << text << " -> " << parsed->to_string();
    EXPECT_EQ(*again, *parsed) << text;
    EXPECT_EQ(rfc::compare(parsed->to_utc(), *parsed), std::weak_ordering::equivalent) << text;
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
