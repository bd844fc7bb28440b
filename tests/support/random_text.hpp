// Generated input for the property tests of the codecs.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace support::testing {

// Texts from `alphabet`, lengths 0 to `max_len`; minstd_rand is fully specified, so runs repeat.
inline std::string random_text(std::minstd_rand& rng, std::string_view alphabet, std::size_t max_len) {
  std::string out(rng() % (max_len + 1), '\0');
  for (auto& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

}  // namespace support::testing
