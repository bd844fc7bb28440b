#include "shell/invoke_key.hpp"

#include <array>
#include <cstring>

#include <sodium.h>

#include "support/z85.hpp"

namespace shell {

bool system_random(std::span<std::uint8_t> out) {
  if (sodium_init() < 0) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

support::Result<std::string> make_invoke_key(const RandomSource& source) {
  std::array<std::uint8_t, 16> bytes{};
  if (!source || !source(bytes)) {
    return support::Error("the secure random source is not available");
  }
  auto key = support::z85::encode(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

// Eight bytes at a time, every byte looked at whatever it holds. The empty asm keeps the compiler from
// turning the accumulated difference into an early exit (libsodium's byte loop through volatile pointers
// does the same job at several times the cost, and a key is compared on every page call).
bool same_key(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    asm volatile("" : "+r"(diff));
  }
  for (; i < a.size(); ++i) {
    diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace shell
