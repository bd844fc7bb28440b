#include "support/semver.hpp"

#include <limits>

namespace support::semver {

namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) noexcept {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) noexcept {
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

std::string describe(char c) {
  if (c >= 0x21 && c <= 0x7E) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0x0F];
}

// Reads one of MAJOR, MINOR, PATCH at `pos`, advancing it past the digits.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* what) {
  if (pos >= text.size()) return Error(std::string("unexpected end of input while parsing ") + what);
  if (!is_digit(text[pos])) {
    return Error("unexpected character " + describe(text[pos]) + " while parsing " + what);
  }
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Error(std::string(what) + " exceeds the largest 64-bit value");
    }
    value = value * 10 + digit;
    ++pos;
  }
  if (pos - start > 1 && text[start] == '0') return Error(std::string("invalid leading zero in ") + what);
  return value;
}

// Checks a dot-separated identifier list (the text after "-" or "+").
Result<void> check_identifiers(std::string_view list, bool numeric_leading_zero_allowed, const char* what) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = list.find('.', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view id = list.substr(start, end - start);
    if (id.empty()) return Error(std::string("empty identifier in ") + what);
    for (const char c : id) {
      if (!is_identifier_char(c)) return Error("unexpected character " + describe(c) + " in " + what);
    }
    if (!numeric_leading_zero_allowed && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return Error(std::string("invalid leading zero in ") + what + " identifier");
    }
    if (end == list.size()) break;
    start = end + 1;
  }
  return ok();
}

template <class T>
int sign(T a, T b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Digits-only texts by value (any length, leading zeros allowed), ties broken by length so that distinct
// texts never compare equal.
int compare_numeric(std::string_view a, std::string_view b) noexcept {
  const std::size_t za = a.find_first_not_of('0');
  const std::size_t zb = b.find_first_not_of('0');
  const std::string_view va = za == std::string_view::npos ? std::string_view() : a.substr(za);
  const std::string_view vb = zb == std::string_view::npos ? std::string_view() : b.substr(zb);
  if (int c = sign(va.size(), vb.size()); c != 0) return c;
  if (int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
  return sign(a.size(), b.size());
}

// Identifier lists, one identifier at a time at the dots.
int compare_identifiers(std::string_view a, std::string_view b) noexcept {
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (true) {
    const bool a_done = ia > a.size();
    const bool b_done = ib > b.size();
    if (a_done || b_done) return sign(!a_done, !b_done);
    std::size_t ea = a.find('.', ia);
    if (ea == std::string_view::npos) ea = a.size();
    std::size_t eb = b.find('.', ib);
    if (eb == std::string_view::npos) eb = b.size();
    const std::string_view x = a.substr(ia, ea - ia);
    const std::string_view y = b.substr(ib, eb - ib);
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    int c = 0;
    if (xn && yn) {
      c = compare_numeric(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      const int r = x.compare(y);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
    ia = ea + 1;
    ib = eb + 1;
  }
}

int compare_precedence(const Version& a, const Version& b) noexcept {
  if (int c = sign(a.major, b.major); c != 0) return c;
  if (int c = sign(a.minor, b.minor); c != 0) return c;
  if (int c = sign(a.patch, b.patch); c != 0) return c;
  const bool a_pre = !a.pre_release.empty();
  const bool b_pre = !b.pre_release.empty();
  if (a_pre != b_pre) return a_pre ? -1 : 1;  // a pre-release ranks below its release
  if (!a_pre) return 0;
  return compare_identifiers(a.pre_release, b.pre_release);
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) out += '-' + pre_release;
  if (!build.empty()) out += '+' + build;
  return out;
}

Result<Version> parse(std::string_view text) {
  if (text.empty()) return Error("empty string, expected a semantic version");
  Version v;
  std::size_t pos = 0;
  auto major = read_number(text, pos, "major version number");
  if (!major) return Error(major.error());
  v.major = *major;
  if (pos >= text.size() || text[pos] != '.') {
    return Error(pos >= text.size() ? "unexpected end of input after major version number"
                                    : "unexpected character " + describe(text[pos]) +
                                          " after major version number, expected '.'");
  }
  ++pos;
  auto minor = read_number(text, pos, "minor version number");
  if (!minor) return Error(minor.error());
  v.minor = *minor;
  if (pos >= text.size() || text[pos] != '.') {
    return Error(pos >= text.size() ? "unexpected end of input after minor version number"
                                    : "unexpected character " + describe(text[pos]) +
                                          " after minor version number, expected '.'");
  }
  ++pos;
  auto patch = read_number(text, pos, "patch version number");
  if (!patch) return Error(patch.error());
  v.patch = *patch;

  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    std::size_t end = text.find('+', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pre = text.substr(pos, end - pos);
    if (pre.empty()) return Error("empty pre-release after '-'");
    if (auto checked = check_identifiers(pre, false, "pre-release"); !checked) return Error(checked.error());
    v.pre_release = std::string(pre);
    pos = end;
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    const std::string_view build = text.substr(pos);
    if (build.empty()) return Error("empty build metadata after '+'");
    if (auto checked = check_identifiers(build, true, "build metadata"); !checked) {
      return Error(checked.error());
    }
    v.build = std::string(build);
    pos = text.size();
  }
  if (pos < text.size()) {
    return Error("unexpected character " + describe(text[pos]) +
                 " after patch version number, expected '-', '+' or the end");
  }
  return v;
}

Result<Version> parse_release(std::string_view text) {
  const std::size_t first = text.find_first_not_of('v');
  return parse(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

std::weak_ordering precedence(const Version& a, const Version& b) {
  const int c = compare_precedence(a, b);
  return c < 0 ? std::weak_ordering::less
               : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  int c = compare_precedence(a, b);
  if (c == 0) {
    const bool a_build = !a.build.empty();
    const bool b_build = !b.build.empty();
    if (a_build != b_build) {
      c = a_build ? 1 : -1;  // no build metadata ranks lowest
    } else if (a_build) {
      c = compare_identifiers(a.build, b.build);
    }
  }
  // Distinct identifier texts never tie in compare_identifiers, so zero here means equal fields.
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace support::semver
