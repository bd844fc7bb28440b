// RFC 3339 date-time with a time offset ("2024-05-01T12:30:00.5+02:00").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support::rfc3339 {

struct DateTime {
  int year = 1970;  // 0000 to 9999
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to the month's length
  int hour = 0;
  int minute = 0;
  int second = 0;                // 0 to 60; 60 only for a leap second at 23:59 UTC on a month's last day
  std::uint32_t nanosecond = 0;  // the fraction, kept to nine digits
  int offset_minutes = 0;        // local time minus UTC: "+05:30" is 330, "Z" and "-00:00" are 0

  // Seconds since 1970-01-01T00:00:00Z, ignoring leap seconds as POSIX time does: a leap second counts as
  // the second before it.
  std::int64_t unix_seconds() const noexcept;

  // The same instant written with offset zero. At the very edges (0000-01-01 with a positive offset,
  // 9999-12-31 with a negative one) the year leaves 0000..9999 and to_string() is no longer RFC 3339.
  DateTime to_utc() const noexcept;

  // RFC 3339 text: "T", the fraction without trailing zeros, "Z" for offset zero, else "+hh:mm"/"-hh:mm".
  std::string to_string() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Accepts exactly `full-date "T" full-time` of RFC 3339 section 5.6, "T" and "Z" in either case, any number
// of fraction digits (beyond nine they are truncated). Validates month, day of month (with leap years),
// hour, minute, second and offset ranges.
Result<DateTime> parse(std::string_view text);

// By instant: the same moment written with different offsets is equivalent; a leap second sorts after
// 23:59:59.999999999 and before the next day.
std::weak_ordering compare(const DateTime& a, const DateTime& b) noexcept;

}  // namespace support::rfc3339
