// Z85, the ZeroMQ Base-85 encoding (ZeroMQ RFC 32): four bytes as five printable characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace support::z85 {

// The length must be a multiple of 4; 16 bytes give 20 characters.
Result<std::string> encode(std::span<const std::uint8_t> bytes);

// The length must be a multiple of 5, every character in the alphabet, and every group of five within
// 32 bits.
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace support::z85
