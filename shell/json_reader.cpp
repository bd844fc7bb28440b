#include "shell/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace shell::json {
namespace {

using nlohmann::json;

// Counts the open arrays and objects; past the limit it stops the parser, which then returns false.
class DepthGuard {
 public:
  bool open() {
    if (depth_ == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  void close() { --depth_; }
  bool too_deep() const { return too_deep_; }

 private:
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// The library's own value builder with the guard in front of it. The parser walks the text with a loop,
// not by recursion, so the guard is the only depth that matters.
class Builder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit Builder(json& out) : json_sax_dom_parser(out, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t size) { return guard.open() && json_sax_dom_parser::start_object(size); }
  bool end_object() {
    guard.close();
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t size) { return guard.open() && json_sax_dom_parser::start_array(size); }
  bool end_array() {
    guard.close();
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    message = error.what();
    return false;
  }

  DepthGuard guard;
  std::string message;
};

// The same walk that keeps nothing.
class Checker : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return guard.open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    guard.close();
    return true;
  }
  bool start_array(std::size_t) override { return guard.open(); }
  bool end_array() override {
    guard.close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    message = error.what();
    return false;
  }

  DepthGuard guard;
  std::string message;
};

template <class Handler>
std::optional<std::string> walk(std::string_view text, Handler& handler) {
  // strict: trailing text after the value is an error, as with json::parse.
  if (json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  if (handler.guard.too_deep()) return std::string(kTooDeep);
  return std::move(handler.message);
}

// The reader for the text pages send every time: small objects of strings, numbers and flags. It builds
// the value in place, asks nothing of the locale and keeps no token buffer. It takes only text it is sure
// of and gives up on anything else — an error, a number it cannot read exactly, a byte order mark, nesting
// at the limit — so that the library's reader reads that text, with the same value or its own error.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool read(json& out) {
    if (at_ == end_ || static_cast<unsigned char>(*at_) == 0xEF) return false;  // empty, or a BOM
    if (!value(out, 0)) return false;
    skip_blanks();
    return at_ == end_;
  }

 private:
  void skip_blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    return true;
  }

  bool value(json& out, std::size_t depth) {
    skip_blanks();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return depth < kMaxJsonDepth && object(out, depth + 1);
      case '[':
        return depth < kMaxJsonDepth && array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(json& out, std::size_t depth) {
    ++at_;  // '{'
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skip_blanks();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    std::string key;
    while (true) {
      skip_blanks();
      if (at_ == end_ || *at_ != '"') return false;
      key.clear();
      if (!string(key)) return false;
      skip_blanks();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      // As the library's builder: a later member of the same name replaces the earlier one.
      if (!value(members[std::move(key)], depth)) return false;
      skip_blanks();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }

  bool array(json& out, std::size_t depth) {
    ++at_;  // '['
    out = json::array();
    auto& elements = out.get_ref<json::array_t&>();
    skip_blanks();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    while (true) {
      if (!value(elements.emplace_back(), depth)) return false;
      skip_blanks();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool code_unit(std::uint32_t& unit) {  // after "\u"
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex(at_[i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The length of the well-formed UTF-8 sequence at `p` (RFC 3629), 0 when there is none.
  static std::size_t utf8_sequence(const char* p, const char* end) {
    const auto s = support::utf8::next(std::string_view(p, static_cast<std::size_t>(end - p)));
    return s.valid ? s.length : 0;
  }

  bool string(std::string& out) {
    ++at_;  // '"'
    while (true) {
      const char* run = at_;
      while (at_ != end_) {
        const auto c = static_cast<unsigned char>(*at_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(at_, end_);
        if (n == 0) return false;
        out.append(at_, n);
        at_ += n;
        continue;
      }
      // An escape.
      if (++at_ == end_) return false;
      const char e = *at_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!code_unit(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a lone low surrogate
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number(json& out) {
    const char* start = at_;
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*at_ == '0') {
      ++at_;
    } else {
      for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
      }
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      integral = false;
      ++at_;
      if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (integral) {
      // Integers out of 64-bit range become floating point in the library's reader: it reads those.
      if (overflow) return false;
      if (!negative) {
        out = magnitude;
        return true;
      }
      if (magnitude > std::uint64_t{1} << 63) return false;
      out = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
      return true;
    }
    // Correctly rounded, as the C library's strtod; a value out of range is the library reader's to judge.
    double d = 0;
    const auto [end, error] = std::from_chars(start, at_, d);
    if (error != std::errc() || end != at_) return false;
    out = d;
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

support::Result<nlohmann::json> parse(std::string_view text) {
  json value;
  if (FastReader(text).read(value)) return value;
  return detail::parse_with_library(text);
}

support::Result<nlohmann::json> detail::parse_with_library(std::string_view text) {
  json value;
  Builder builder(value);
  if (auto error = walk(text, builder)) return support::Error(std::move(*error));
  return value;
}

support::Result<void> check(std::string_view text) {
  Checker checker;
  if (auto error = walk(text, checker)) return support::Error(std::move(*error));
  return {};
}

void release(nlohmann::json& value) noexcept {
  auto flat = [](const auto& members, auto member_of) {
    for (const auto& m : members) {
      if (const json& v = member_of(m); v.is_structured() && !v.empty()) return false;
    }
    return true;
  };
  if (value.is_object()) {
    auto& members = value.get_ref<json::object_t&>();
    if (flat(members, [](const auto& m) -> const json& { return m.second; })) members.clear();
  } else if (value.is_array()) {
    auto& members = value.get_ref<json::array_t&>();
    if (flat(members, [](const json& m) -> const json& { return m; })) members.clear();
  }
}

}  // namespace shell::json
