#include "shell/invoke_key.hpp"

#include <array>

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

bool same_key(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace shell
