// libFuzzer target for the minisign key and signature readers. The first byte chooses: the text as a key
// file, as a signature file, or as the base64 of either; a signature that reads is then verified against
// a fixed key and message. Errors are one of the readers' fixed texts or the base64 decoder's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/updater/minisign.hpp"
#include "fuzz/fail.hpp"
#include "support/base64.hpp"

namespace {

namespace minisign = updater::minisign;

using fuzz_check::fail;

void check_error(const std::string& error) {
  if (error.empty()) fail("empty error", error);
  if (error.find('\n') != std::string::npos) fail("error is not one line", error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const minisign::PublicKey key{};
  const std::uint8_t message[] = {'p', 'k', 'g'};
  switch (data[0] % 4) {
    case 0: {
      auto read = minisign::read_public_key(text);
      if (!read) {
        if (read.error() != minisign::kInvalidEncoding && read.error() != minisign::kUnsupportedAlgorithm)
          fail("unexpected key error", read.error());
      }
      break;
    }
    case 1: {
      auto read = minisign::read_signature(text);
      if (!read) {
        if (read.error() != minisign::kInvalidEncoding && read.error() != minisign::kUnsupportedAlgorithm)
          fail("unexpected signature error", read.error());
        break;
      }
      if (read->trusted_comment.find('\n') != std::string::npos) fail("trusted comment spans lines", text);
      minisign::PublicKey same_id = key;
      same_id.key_id = read->key_id;
      auto verified = minisign::verify(message, same_id, *read);
      if (verified) fail("a forged signature verified", text);
      if (verified.error() != minisign::kVerificationFailed)
        fail("unexpected verify error", verified.error());
      break;
    }
    case 2: {
      auto read = minisign::decode_public_key(support::base64::encode(text));
      if (!read) check_error(read.error());
      auto raw = minisign::decode_public_key(text);
      if (!raw) check_error(raw.error());
      break;
    }
    default: {
      auto verified = minisign::verify(message, support::base64::encode(text), support::base64::encode(text));
      if (verified) fail("verified against itself", text);
      check_error(verified.error());
      auto raw = minisign::decode_signature(text);
      if (!raw) check_error(raw.error());
      break;
    }
  }
  return 0;
}
