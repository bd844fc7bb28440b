#include "support/base64.hpp"

#include <sodium.h>

namespace support {

namespace {

// 0..63 for a symbol of the alphabet, -1 otherwise.
int symbol_value(char c, bool url) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string describe(char c, std::size_t offset) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  std::string out;
  if (b >= 0x20 && b <= 0x7E) {
    out = std::string("'") + c + "' ";
  }
  out += std::string("(0x") + kHex[b >> 4] + kHex[b & 0x0F] + ") at offset " + std::to_string(offset);
  return out;
}

std::string encode_with(std::span<const std::uint8_t> bytes, int variant) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();  // the terminating NUL that libsodium writes
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Validates fully before decoding, so that the error names the first fault; libsodium then only sees
// canonical input.
Result<std::vector<std::uint8_t>> decode_with(std::string_view text, bool url) {
  std::size_t data_len = text.size();
  if (!url) {
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  for (std::size_t i = 0; i < data_len; ++i) {
    if (symbol_value(text[i], url) < 0) return Error("Invalid symbol " + describe(text[i], i));
  }
  if (data_len % 4 == 1) return Error("Invalid input length " + std::to_string(data_len));
  if (!url) {
    const std::size_t padding = text.size() - data_len;
    if (padding != (4 - data_len % 4) % 4) return Error("Invalid padding");
  }
  if (data_len % 4 != 0) {
    // The last symbol carries 2 (of 3 symbols: 4) bits that belong to no byte; they must be zero.
    const std::size_t last = data_len - 1;
    const int unused_mask = data_len % 4 == 2 ? 0x0F : 0x03;
    if ((symbol_value(text[last], url) & unused_mask) != 0) {
      return Error("Invalid last symbol " + describe(text[last], last));
    }
  }
  std::vector<std::uint8_t> out(data_len / 4 * 3 + (data_len % 4 == 0 ? 0 : data_len % 4 - 1));
  if (out.empty()) return out;
  std::size_t written = 0;
  const int variant = url ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                        variant) != 0 ||
      written != out.size()) {
    return Error("Invalid base64 input");  // not reached for input that passed the checks above
  }
  return out;
}

}  // namespace

namespace base64 {

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, sodium_base64_VARIANT_ORIGINAL);
}
std::string encode(std::string_view bytes) {
  return encode(as_bytes(bytes));
}
Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  return decode_with(text, false);
}

}  // namespace base64

namespace base64url {

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::string encode(std::string_view bytes) {
  return encode(as_bytes(bytes));
}
Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  return decode_with(text, true);
}

}  // namespace base64url

}  // namespace support
