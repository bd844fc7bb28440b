#include "shell/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/z85.hpp"

namespace shell {

// getrandom(2) straight from the kernel: it waits until the kernel's pool is ready and never gives less
// than secure bytes. Nothing else of a cryptographic library runs at start-up for it.
bool system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

support::Result<std::string> make_invoke_key(const RandomSource& source) {
  std::array<std::uint8_t, 16> bytes{};
  if (!source || !source(bytes)) {
    return support::Error("the secure random source is not available");
  }
  auto key = support::z85::encode(bytes);
  explicit_bzero(bytes.data(), bytes.size());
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
