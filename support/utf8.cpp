#include "support/utf8.hpp"

namespace support::utf8 {

namespace {

// Length of the run of ASCII bytes at the start of `bytes`.
std::size_t ascii_prefix(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
  for (std::size_t i = ascii_prefix(bytes); i < bytes.size();) {
    const Sequence s = next(bytes.substr(i));
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

void append_lossy(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run = ascii_prefix(bytes.substr(i));
    out.append(bytes.substr(i, run));
    i += run;
    if (i == bytes.size()) break;
    const Sequence s = next(bytes.substr(i));
    if (s.valid) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append(kReplacementUtf8);
    }
    i += s.length;
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  append_lossy(bytes, out);
  return out;
}

}  // namespace support::utf8
