// Signature verification against signatures and keys made by the real minisign.
#include <gtest/gtest.h>

#include "components/updater/minisign.hpp"
#include "fixtures.hpp"
#include "support/base64.hpp"

namespace {

using namespace updater_test;
namespace minisign = updater::minisign;

// Copies each char of the view into the byte vector that minisign::verify takes as its data.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// The key pairs, the package and the folder that holds them are made once and shared by every test
// of the suite. They live behind raw pointers that SetUpTestSuite creates and TearDownTestSuite
// deletes, so they are null outside that span.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    keys_ = new Keys(make_keys(*dir_, "release"));
    other_ = new Keys(make_keys(*dir_, "other"));
    package_ = new std::string("package bytes \x01\x02\x03 and more");
    // Appends 5000 bytes of i*7 cut to a char, so values wrap past 255 (i = 40 gives 280, stored
    // as 24). The package thus holds many byte values and is over 5000 bytes long.
    for (int i = 0; i < 5000; ++i) package_->push_back(static_cast<char>(i * 7));
    // minisign signs a file on disk, while verify is given the same bytes from memory, so both
    // must stay identical.
    write_file(*dir_ / "package.tar.gz", *package_);
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete package_;
    // Deleted last: the TempDir destructor removes the folder with both key pairs' files and the
    // package file.
    delete dir_;
  }
  static fs::path package_file() { return *dir_ / "package.tar.gz"; }
  static support::Result<void> verify(std::string_view data, std::string_view sig_text,
                                      const std::string& pubkey) {
    // The signature goes in as the base64 of the whole signature file's text, the form the
    // configuration holds, so tests can edit the plain text first.
    return minisign::verify(bytes_of(data), pubkey, support::base64::encode(sig_text));
  }

  static TempDir* dir_;
  static Keys* keys_;
  static Keys* other_;
  static std::string* package_;
};
TempDir* Minisign::dir_ = nullptr;
Keys* Minisign::keys_ = nullptr;
Keys* Minisign::other_ = nullptr;
std::string* Minisign::package_ = nullptr;

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    // Each mode writes package.tar.gz.minisig again, so the text read back is always the one just
    // signed.
    const std::string text = sign_text(*keys_, package_file(), legacy);
    auto sig = minisign::decode_signature(support::base64::encode(text));
    ASSERT_TRUE(sig.ok()) << sig.error();
    // Without -l minisign signs a prehash of the file; with -l it signs the file itself.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:package.tar.gz");
    auto ok = verify(*package_, text, keys_->pubkey);
    EXPECT_TRUE(ok.ok()) << (legacy ? "legacy: " : "prehashed: ") << ok.error();

    // The same file with "\r\n" line ends.
    std::string crlf;
    // Rewrites every "\n" as "\r\n", so both line-end forms must parse to the same signature.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify(*package_, crlf, keys_->pubkey).ok());
  }
}

TEST_F(Minisign, EveryVerificationFailureHasItsDescription) {
  const std::string text = sign_text(*keys_, package_file());
  const std::string legacy = sign_text(*keys_, package_file(), true);
  std::string changed = *package_;
  // Flips the lowest bit of the middle byte, enough to break the signature.
  changed[changed.size() / 2] ^= 0x01;

  // The trusted comment edited after signing.
  std::string comment_changed = text;
  auto at = comment_changed.find("timestamp:1");
  // 11 is the length of "timestamp:1", so only the digit changes and the comment keeps its form.
  comment_changed.replace(at, 11, "timestamp:2");

  // Key id of the signature changed: bytes 2..9 of the signature line's data.
  auto with_signature_bytes = [&](auto edit) {
    std::string out = text;
    // The signature's base64 is the second line, right after the untrusted comment line.
    auto start = out.find('\n') + 1;
    auto end = out.find('\n', start);
    auto raw = *support::base64::decode(out.substr(start, end - start));
    edit(raw);
    out.replace(start, end - start, support::base64::encode(raw));
    return out;
  };
  const std::string other_id = with_signature_bytes([](auto& raw) { raw[5] ^= 0xFF; });
  const std::string algorithm = with_signature_bytes([](auto& raw) { raw[1] = 'X'; });
  // Byte 20 lies past the algorithm bytes and the key id at 2..9, so it only alters the signature
  // proper.
  const std::string flipped = with_signature_bytes([](auto& raw) { raw[20] ^= 0x10; });

  struct Case {
    std::string name;
    std::string data;
    std::string sig;
    std::string pubkey;
    std::string_view error;
  };
  // A key id that differs from the key's own, whether from another key or an edited id, gives
  // kWrongKey rather than a failed check.
  const std::vector<Case> cases = {
      {"other key", *package_, text, other_->pubkey, minisign::kWrongKey},
      {"other key, legacy", *package_, legacy, other_->pubkey, minisign::kWrongKey},
      {"one byte changed", changed, text, keys_->pubkey, minisign::kVerificationFailed},
      {"one byte changed, legacy", changed, legacy, keys_->pubkey, minisign::kVerificationFailed},
      {"trusted comment changed", *package_, comment_changed, keys_->pubkey, minisign::kVerificationFailed},
      {"signature bytes changed", *package_, flipped, keys_->pubkey, minisign::kVerificationFailed},
      {"key id changed", *package_, other_id, keys_->pubkey, minisign::kWrongKey},
      {"unknown algorithm", *package_, algorithm, keys_->pubkey, minisign::kUnsupportedAlgorithm},
      {"empty package", "", text, keys_->pubkey, minisign::kVerificationFailed},
  };
  for (const auto& c : cases) {
    auto result = verify(c.data, c.sig, c.pubkey);
    // ASSERT stops at the first case that wrongly verifies, naming it.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(Minisign, Base64AndTextErrors) {
  const std::string sig64 = support::base64::encode(sign_text(*keys_, package_file()));
  auto data = bytes_of(*package_);
  auto error_of = [&](std::string_view pubkey, std::string_view signature) {
    auto r = minisign::verify(data, pubkey, signature);
    return r.ok() ? std::string("verified") : r.error();
  };
  // The base64 decoder's own descriptions, for the key and for the signature.
  for (const std::string& bad : {std::string("ab#d"), std::string("abcde"), std::string("QR=="),
                                 std::string("QQ="), sig64.substr(0, sig64.size() - 1), sig64 + "="}) {
    // The expected text is whatever support::base64::decode reports for the same input, so the
    // test follows the decoder's wording. Each bad string is tried once as the key and once as the
    // signature.
    const std::string decoder = support::base64::decode(bad).error();
    EXPECT_EQ(error_of(bad, sig64), decoder) << bad.substr(0, 20);
    EXPECT_EQ(error_of(keys_->pubkey, bad), decoder) << bad.substr(0, 20);
  }
  // Decoded bytes that are not UTF-8: the message quotes the base64 text.
  const std::string latin1 = support::base64::encode(std::string("untrusted comment: \xe9t\xe9\n"));
  // The base64 itself is valid but decodes to Latin-1 bytes, which are not UTF-8. For the
  // signature the whole message is compared; for the key only its first 37 characters.
  EXPECT_EQ(error_of(keys_->pubkey, latin1),
            "invalid utf-8 in the decoded base64 `" + latin1 +
                "`: the value must be the base64 encoding of the signature file's contents");
  EXPECT_EQ(error_of(latin1, sig64).substr(0, 37), "invalid utf-8 in the decoded base64 `");

  // Malformed key texts.
  const std::string key_text = read_file(keys_->public_file);
  // The key's base64 is the second line; 56 characters decode to 42 bytes. Cutting it to 52
  // characters leaves 39 bytes, one reason for kInvalidEncoding below.
  const std::string key_line = key_text.substr(key_text.find('\n') + 1, 56);
  auto key_bytes = *support::base64::decode(key_line);
  // Rebuilds a whole key file, a short comment line and then the edited bytes, so that only the
  // bytes differ from a valid key.
  auto key_with = [&](auto edit) {
    auto raw = key_bytes;
    edit(raw);
    return support::base64::encode("untrusted comment: k\n" + support::base64::encode(raw) + "\n");
  };
  const std::vector<std::pair<std::string, std::string_view>> keys = {
      {support::base64::encode(key_line), minisign::kInvalidEncoding},                  // no comment line
      {support::base64::encode("untrusted comment: k\n"), minisign::kInvalidEncoding},  // no key line
      {support::base64::encode("comment: k\n" + key_line + "\n"), minisign::kInvalidEncoding},
      {support::base64::encode("untrusted comment: k\n" + key_line.substr(0, 52) + "\n"),
       minisign::kInvalidEncoding},
      {support::base64::encode("untrusted comment: k\n" + key_line + "AAAA\n"), minisign::kInvalidEncoding},
      {support::base64::encode("untrusted comment: k\n" + key_line + " \n"), minisign::kInvalidEncoding},
      {key_with([](auto& raw) { raw[1] = 'D'; }), minisign::kUnsupportedAlgorithm},
      {key_with([](auto&) {}), std::string_view()},  // the same key, rewritten: verifies
  };
  for (const auto& [key, error] : keys) {
    // An empty expected error marks the one case that must verify.
    if (error.empty()) {
      EXPECT_EQ(error_of(key, sig64), "verified");
    } else {
      EXPECT_EQ(error_of(key, sig64), error) << key;
    }
  }
}

TEST_F(Minisign, TruncatedAndOversizedFiles) {
  const std::string text = sign_text(*keys_, package_file());
  ASSERT_EQ(text.back(), '\n');
  auto data = bytes_of(*package_);
  // Every cut before the end of the global signature is malformed; without its last line break the file
  // is whole.
  for (std::size_t n = 0; n + 1 < text.size(); ++n) {
    // Every prefix from the empty text up to one character short of the final line break lacks
    // part of the global signature, so each is kInvalidEncoding.
    auto r = minisign::verify(data, keys_->pubkey, support::base64::encode(text.substr(0, n)));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_EQ(r.error(), minisign::kInvalidEncoding) << n;
  }
  EXPECT_TRUE(
      minisign::verify(data, keys_->pubkey, support::base64::encode(text.substr(0, text.size() - 1))).ok());

  // A 1 MiB untrusted comment is untrusted: the signature still verifies. A 1 MiB trusted comment was not
  // signed: it fails.
  const std::string big(1 << 20, 'c');
  // Only the first line is replaced: substr from the first line break keeps everything after it.
  std::string long_untrusted = "untrusted comment: " + big + text.substr(text.find('\n'));
  EXPECT_TRUE(minisign::verify(data, keys_->pubkey, support::base64::encode(long_untrusted)).ok());
  std::string long_trusted = text;
  // The search starts past the first line because "untrusted comment: " contains "trusted comment:
  // ". Adding 17, that phrase's length, inserts the text right after it.
  long_trusted.insert(long_trusted.find("trusted comment: ", text.find('\n')) + 17, big);
  auto r = minisign::verify(data, keys_->pubkey, support::base64::encode(long_trusted));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), minisign::kVerificationFailed);

  // Lines after the global signature are not read.
  EXPECT_TRUE(minisign::verify(data, keys_->pubkey, support::base64::encode(text + "trailing\n")).ok());
}

}  // namespace
