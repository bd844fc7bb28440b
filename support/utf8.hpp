// UTF-8 as the Encoding Standard's decoder reads it: well-formed sequences, and maximal ill-formed
// subparts, each of which becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Sequence {
  char32_t code_point;  // kReplacement for an ill-formed subpart
  std::size_t length;   // bytes it takes, at least 1
  bool valid;
};

// The sequence that non-empty `bytes` starts with. Lead bytes bound the first continuation byte, which
// rules out overlong forms, surrogates and values above U+10FFFF; the byte that breaks a sequence is not
// part of it.
inline Sequence next(std::string_view bytes) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < lower || b > upper) return {kReplacement, i, false};
    lower = 0x80;
    upper = 0xBF;
    c = (c << 6) | (b & 0x3Fu);
  }
  return {c, need + 1, true};
}

// The sequence at offset `i` of `s` (i < s.size()).
inline Sequence next_at(std::string_view s, std::size_t i) noexcept {
  return next(s.substr(i));
}

// True when every byte belongs to a well-formed sequence.
bool is_valid(std::string_view bytes) noexcept;

// Appends `bytes` with every maximal ill-formed subpart replaced by U+FFFD; a byte order mark stays.
void append_lossy(std::string_view bytes, std::string& out);
std::string decode_lossy(std::string_view bytes);

}  // namespace support::utf8
