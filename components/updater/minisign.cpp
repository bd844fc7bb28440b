#include "components/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace updater::minisign {

namespace {

using support::Error;
using support::Result;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits off the next line (without its "\n" or "\r\n"); nullopt at the end of the text.
std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The base64 of exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = support::base64::decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(bytes).value();
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto seq = support::utf8::next(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

Result<std::string> decode_text(std::string_view base64) {
  auto bytes = support::base64::decode(base64);
  if (!bytes) return Error(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!is_utf8(text))
    return Error("invalid utf-8 in the decoded base64 `" + std::string(base64) +
                 "`: the value must be the base64 encoding of the signature file's contents");
  return text;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
  auto comment = next_line(text);
  auto line = next_line(text);
  if (!comment || !comment->starts_with(kUntrustedPrefix) || !line)
    return Error(std::string(kInvalidEncoding));
  auto bytes = decode_exact(*line, 2 + 8 + 32);
  if (!bytes) return Error(std::string(kInvalidEncoding));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Error(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  auto comment = next_line(text);
  auto line = next_line(text);
  auto trusted = next_line(text);
  auto global = next_line(text);
  if (!comment || !comment->starts_with(kUntrustedPrefix) || !line || !trusted ||
      !trusted->starts_with(kTrustedPrefix) || !global)
    return Error(std::string(kInvalidEncoding));
  auto bytes = decode_exact(*line, 2 + 8 + 64);
  auto global_bytes = decode_exact(*global, 64);
  if (!bytes || !global_bytes) return Error(std::string(kInvalidEncoding));
  Signature signature;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.prehashed = false;
  } else {
    return Error(std::string(kUnsupportedAlgorithm));
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string(trusted->substr(kTrustedPrefix.size()));
  std::copy_n(global_bytes->begin(), 64, signature.global_signature.begin());
  return signature;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return Error(text.error());
  return read_public_key(*text);
}

Result<Signature> decode_signature(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return Error(text.error());
  return read_signature(*text);
}

Result<void> verify(std::span<const std::uint8_t> data, const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return Error("the signature library could not be initialised");
  if (signature.key_id != key.key_id) return Error(std::string(kWrongKey));

  int status;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    status =
        crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    status =
        crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (status != 0) return Error(std::string(kVerificationFailed));

  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return Error(std::string(kVerificationFailed));
  return {};
}

Result<void> verify(std::span<const std::uint8_t> data, std::string_view pubkey_base64,
                    std::string_view signature_base64) {
  auto key = decode_public_key(pubkey_base64);
  if (!key) return Error(key.error());
  auto signature = decode_signature(signature_base64);
  if (!signature) return Error(signature.error());
  return verify(data, *key, *signature);
}

}  // namespace updater::minisign
