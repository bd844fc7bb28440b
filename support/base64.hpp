// Base64 of RFC 4648: the standard alphabet with padding (section 4) and the URL-safe alphabet without
// padding (section 5, as RFC 7636 uses it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace support::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Canonical input only: symbols of the standard alphabet, "=" only as the padding that completes the
// last group of four, and zero bits after the last encoded byte. Errors name the fault:
//   "Invalid symbol '#' (0x23) at offset 4"          a byte outside the alphabet (also a "=" inside)
//   "Invalid input length 5"                          symbols that cannot end a group (length % 4 == 1)
//   "Invalid last symbol 'R' (0x52) at offset 2"      non-zero trailing bits
//   "Invalid padding"                                 missing, short or extra "="
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace support::base64

namespace support::base64url {

// No "=": 32 bytes give 43 characters.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Canonical unpadded input: "=" is an invalid symbol; the same errors as base64::decode otherwise.
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace support::base64url
