// The per-launch invoke key: proof that a call comes from a page carrying this launch's bridge scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace shell {

// Fills the buffer with secure random bytes; false when the source is not available.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's secure random source (the kernel's getrandom).
bool system_random(std::span<std::uint8_t> out);

// 16 random bytes as Z85: 20 characters. Fails when the random source does.
support::Result<std::string> make_invoke_key(const RandomSource& source = system_random);

// Byte-exact comparison that takes the same time wherever the texts differ.
bool same_key(std::string_view a, std::string_view b) noexcept;

}  // namespace shell
