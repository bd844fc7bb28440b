// Minisign public keys and signatures (Ed25519; "ED" signs the BLAKE2b-512 hash of the file, the older
// "Ed" the file itself), as the updater receives them: standard base64 of the key or signature file's text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace updater::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kWrongKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text: an untrusted-comment line, then the base64 of "Ed", the key id and the key.
support::Result<PublicKey> read_public_key(std::string_view text);

// The signature file's text: an untrusted-comment line, the base64 of the algorithm, key id and signature,
// "trusted comment: " and its text, the base64 of the global signature. Lines end with "\n" or "\r\n".
support::Result<Signature> read_signature(std::string_view text);

// Standard base64 of a key or signature file: the base64 decoder's error, a message quoting `base64` when
// the decoded bytes are not UTF-8, or the reader's error.
support::Result<PublicKey> decode_public_key(std::string_view base64);
support::Result<Signature> decode_signature(std::string_view base64);

// The signature over `data` and the global signature over the signature and the trusted comment.
support::Result<void> verify(std::span<const std::uint8_t> data, const PublicKey& key,
                             const Signature& signature);

// Decodes both (the key first) and verifies.
support::Result<void> verify(std::span<const std::uint8_t> data, std::string_view pubkey_base64,
                             std::string_view signature_base64);

}  // namespace updater::minisign
