#include "support/form_urlencoded.hpp"

#include "support/utf8.hpp"

namespace support::form_urlencoded {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "+" to space first, then percent-decoding: the order the standard gives, so "%2B" stays a "+".
std::string decode_part(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8::decode_lossy(bytes);
}

}  // namespace

std::vector<Pair> parse(std::string_view input) {
  std::vector<Pair> pairs;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode_part(sequence), std::string());
      } else {
        pairs.emplace_back(decode_part(sequence.substr(0, eq)), decode_part(sequence.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::optional<std::string> first_value(std::string_view input, std::string_view name) {
  for (auto& [n, v] : parse(input)) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

void serialize_component(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string serialize_component(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  serialize_component(bytes, out);
  return out;
}

std::string serialize(const std::vector<Pair>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (i > 0) out.push_back('&');
    serialize_component(name, out);
    out.push_back('=');
    serialize_component(value, out);
  }
  return out;
}

}  // namespace support::form_urlencoded
