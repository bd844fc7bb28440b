#include "support/z85.hpp"

#include <array>

namespace support::z85 {

namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(kAlphabet.size() == 85);

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = make_decode_table();

}  // namespace

Result<std::string> encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) {
    return Error("Z85 input length " + std::to_string(bytes.size()) + " is not a multiple of 4");
  }
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = static_cast<std::uint32_t>(bytes[i]) << 24 |
                          static_cast<std::uint32_t>(bytes[i + 1]) << 16 |
                          static_cast<std::uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 5 != 0) {
    return Error("Z85 text length " + std::to_string(text.size()) + " is not a multiple of 5");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const int digit = kDecode[static_cast<unsigned char>(text[i + k])];
      if (digit < 0) return Error("invalid Z85 character at offset " + std::to_string(i + k));
      value = value * 85 + static_cast<std::uint64_t>(digit);
    }
    // Five digits reach 85^5 - 1, above what four bytes hold.
    if (value > 0xFFFFFFFFu) {
      return Error("Z85 group at offset " + std::to_string(i) + " exceeds 32 bits");
    }
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

}  // namespace support::z85
