#include "support/rfc3339.hpp"

#include <cstdio>

namespace support::rfc3339 {

namespace {

bool is_leap_year(int y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<int>(z - era * 146097);
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400) + (m <= 2 ? 1 : 0);
}

// Minutes since the epoch of the local wall-clock minute, moved to UTC.
std::int64_t utc_minutes(const DateTime& t) noexcept {
  return (days_from_civil(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute - t.offset_minutes;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t pos() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char peek() const noexcept { return text_[pos_]; }

  // Exactly `count` digits, for the field named `what`.
  Result<int> digits(int count, const char* what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return Error(std::string("unexpected end of input in the ") + what);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return Error(std::string("expected a digit in the ") + what + at());
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Result<void> literal(char expected, const char* where) {
    if (at_end()) return Error(std::string("unexpected end of input, expected '") + expected + "' " + where);
    if (text_[pos_] != expected) {
      return Error(std::string("expected '") + expected + "' " + where + at());
    }
    ++pos_;
    return ok();
  }

  std::string at() const { return " at offset " + std::to_string(pos_); }

  void advance() noexcept { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

#define VM_TRY_ASSIGN(var, expr)                       \
  do {                                                 \
    auto vm_result_ = (expr);                          \
    if (!vm_result_) return Error(vm_result_.error()); \
    (var) = *vm_result_;                               \
  } while (false)

#define VM_TRY(expr)                                   \
  do {                                                 \
    auto vm_result_ = (expr);                          \
    if (!vm_result_) return Error(vm_result_.error()); \
  } while (false)

}  // namespace

Result<DateTime> parse(std::string_view text) {
  Reader r(text);
  DateTime t;
  VM_TRY_ASSIGN(t.year, r.digits(4, "year"));
  VM_TRY(r.literal('-', "after the year"));
  VM_TRY_ASSIGN(t.month, r.digits(2, "month"));
  if (t.month < 1 || t.month > 12) return Error("month out of range: " + std::to_string(t.month));
  VM_TRY(r.literal('-', "after the month"));
  VM_TRY_ASSIGN(t.day, r.digits(2, "day"));
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) {
    return Error("day out of range for the month: " + std::string(text.substr(0, 10)));
  }
  if (r.at_end()) return Error("unexpected end of input, expected 'T' and the time after the date");
  if (r.peek() != 'T' && r.peek() != 't') return Error("expected 'T' between the date and the time" + r.at());
  r.advance();
  VM_TRY_ASSIGN(t.hour, r.digits(2, "hour"));
  if (t.hour > 23) return Error("hour out of range: " + std::to_string(t.hour));
  VM_TRY(r.literal(':', "after the hour"));
  VM_TRY_ASSIGN(t.minute, r.digits(2, "minute"));
  if (t.minute > 59) return Error("minute out of range: " + std::to_string(t.minute));
  VM_TRY(r.literal(':', "after the minute"));
  VM_TRY_ASSIGN(t.second, r.digits(2, "second"));
  if (t.second > 60) return Error("second out of range: " + std::to_string(t.second));

  if (!r.at_end() && r.peek() == '.') {
    r.advance();
    int count = 0;
    std::uint32_t nanos = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      }
      ++count;
      r.advance();
    }
    if (count == 0) return Error("expected a digit after the decimal point" + r.at());
    for (int i = count; i < 9; ++i) nanos *= 10;
    t.nanosecond = nanos;
  }

  if (r.at_end()) return Error("unexpected end of input, expected 'Z' or a time offset");
  const char c = r.peek();
  if (c == 'Z' || c == 'z') {
    r.advance();
  } else if (c == '+' || c == '-') {
    r.advance();
    int hours = 0;
    int minutes = 0;
    VM_TRY_ASSIGN(hours, r.digits(2, "offset hour"));
    if (hours > 23) return Error("offset hour out of range: " + std::to_string(hours));
    VM_TRY(r.literal(':', "in the time offset"));
    VM_TRY_ASSIGN(minutes, r.digits(2, "offset minute"));
    if (minutes > 59) return Error("offset minute out of range: " + std::to_string(minutes));
    t.offset_minutes = (c == '-' ? -1 : 1) * (hours * 60 + minutes);
  } else {
    return Error("expected 'Z' or a time offset" + r.at());
  }
  if (!r.at_end()) return Error("unexpected characters after the date-time" + r.at());

  if (t.second == 60) {
    // Leap seconds are inserted at the end of a month, at 23:59:60 UTC; other offsets shift that point.
    const DateTime utc = t.to_utc();
    if (utc.hour != 23 || utc.minute != 59 || utc.day != days_in_month(utc.year, utc.month)) {
      return Error("a leap second is only allowed at 23:59:60 UTC on the last day of a month");
    }
  }
  return t;
}

std::int64_t DateTime::unix_seconds() const noexcept {
  return utc_minutes(*this) * 60 + (second == 60 ? 59 : second);
}

DateTime DateTime::to_utc() const noexcept {
  const std::int64_t minutes = utc_minutes(*this);
  std::int64_t days = minutes / 1440;
  std::int64_t minute_of_day = minutes % 1440;
  if (minute_of_day < 0) {
    minute_of_day += 1440;
    --days;
  }
  DateTime utc = *this;
  civil_from_days(days, utc.year, utc.month, utc.day);
  utc.hour = static_cast<int>(minute_of_day / 60);
  utc.minute = static_cast<int>(minute_of_day % 60);
  utc.offset_minutes = 0;
  return utc;
}

std::string DateTime::to_string() const {
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(nanosecond));
    std::string fraction(buf);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    const int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::weak_ordering compare(const DateTime& a, const DateTime& b) noexcept {
  // The leap second shares its POSIX second with 23:59:59, so it breaks that tie before the fraction.
  if (auto c = a.unix_seconds() <=> b.unix_seconds(); c != 0) return c;
  if (auto c = (a.second == 60) <=> (b.second == 60); c != 0) return c;
  return a.nanosecond <=> b.nanosecond;
}

#undef VM_TRY
#undef VM_TRY_ASSIGN

}  // namespace support::rfc3339
