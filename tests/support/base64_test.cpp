/*
 * Checks the standard and URL-safe Base64 codecs against fixed vectors, every length up to 100
 * bytes and randomized text. The tests require standard encoding to pad to whole 4-symbol groups
 * while URL-safe encoding never pads. Decoding must reject any text its own encoder would not
 * produce, and each decode error must have an exact wording. Decode results are checked with ok()
 * before being dereferenced, and a fixed byte generator and seeded random texts keep every run
 * reproducible.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <random>

#include "tests/support/random_text.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes so decoded output can be compared directly with a literal,
// including bytes above 0x7F.
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A fixed pseudo-random byte sequence, so the round trips cover every byte value without a seed to chase.
Bytes sample(std::size_t n) {
  Bytes out(n);
  // Each byte is the low 8 bits of the 32-bit state after three shift-and-xor steps; the fixed
  // starting state makes sample(n) a prefix of sample(n + 1).
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  const struct {
    const char* plain;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},  // the two alphabets differ only in symbols 62 and 63
  };
  // Each case checks both directions in both alphabets, and ASSERT stops the case before a failed
  // decode is dereferenced.
  for (const auto& c : cases) {
    EXPECT_EQ(support::base64::encode(std::string_view(c.plain)), c.standard);
    EXPECT_EQ(support::base64url::encode(std::string_view(c.plain)), c.url);
    auto standard = support::base64::decode(c.standard);
    ASSERT_TRUE(standard.ok()) << c.standard << ": " << standard.error();
    EXPECT_EQ(*standard, bytes_of(c.plain));
    auto url = support::base64url::decode(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    EXPECT_EQ(*url, bytes_of(c.plain));
  }
}

TEST(Base64, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 100; ++n) {
    const Bytes data = sample(n);
    const std::string standard = support::base64::encode(data);
    const std::string url = support::base64url::encode(data);
    // Padding rounds up to whole 4-symbol groups: n = 4 gives (6 / 3) * 4 = 8 symbols, the last
    // two being '='.
    EXPECT_EQ(standard.size(), (n + 2) / 3 * 4);
    // Without padding the length is the bit count rounded up to 6-bit symbols: n = 4 gives (32 +
    // 5) / 6 = 6.
    EXPECT_EQ(url.size(), (n * 8 + 5) / 6);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(support::base64::decode(standard).value(), data) << n;
    EXPECT_EQ(support::base64url::decode(url).value(), data) << n;
  }
}

TEST(Base64, DecodeRefusesNonCanonicalOrMalformedText) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"Zm9v!", "Invalid symbol '!' (0x21) at offset 4"},
      {"Zm 9v", "Invalid symbol ' ' (0x20) at offset 2"},
      {"Zm9v\n", "Invalid symbol (0x0A) at offset 4"},
      {"Zm9v\xFF", "Invalid symbol (0xFF) at offset 4"},
      {std::string("Zm\0v", 4), "Invalid symbol (0x00) at offset 2"},
      {"Zm-_", "Invalid symbol '-' (0x2D) at offset 2"},  // URL-safe symbols are not standard ones
      {"Zg==Zg==", "Invalid symbol '=' (0x3D) at offset 2"},
      {"=Zg=", "Invalid symbol '=' (0x3D) at offset 0"},
      {"Z", "Invalid input length 1"},
      {"Z===", "Invalid input length 1"},
      {"Zm9vY", "Invalid input length 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9", "Invalid padding"},
      {"Zm9==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 'h' (0x68) at offset 1"},
      {"Zm9=", "Invalid last symbol '9' (0x39) at offset 2"},
      {"Zm9vYh==", "Invalid last symbol 'h' (0x68) at offset 5"},
  };
  // A printable offending byte is quoted before its hex and any other byte shows only its hex,
  // with zero-based offsets. An '=' before the final padding is reported as a bad symbol, and
  // unpadded "Zg" is a padding error. "Z===" reports length 1, so padding is set aside before the
  // data length is judged.
  for (const auto& c : cases) {
    auto decoded = support::base64::decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(Base64Url, DecodeRefusesPaddingAndTheStandardSymbols) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg==", "Invalid symbol '=' (0x3D) at offset 2"},
      {"Zm9v=", "Invalid symbol '=' (0x3D) at offset 4"},
      {"Zm+/", "Invalid symbol '+' (0x2B) at offset 2"},
      {"Zm/v", "Invalid symbol '/' (0x2F) at offset 2"},
      {"Z", "Invalid input length 1"},
      {"Zm9vY", "Invalid input length 5"},
      {"Zh", "Invalid last symbol 'h' (0x68) at offset 1"},
      {"Zm9", "Invalid last symbol '9' (0x39) at offset 2"},
  };
  // Here '=' is an ordinary bad symbol, and the trailing-bit check applies to unpadded text, so
  // "Zh" fails just as "Zh==" does for the standard decoder.
  for (const auto& c : cases) {
    auto decoded = support::base64url::decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(Base64, OnlyZeroTrailingBitsDecode) {
  // After "Z" a second symbol carries 2 bits of the byte and 4 unused bits; after "Zm" the third carries
  // 4 and 2. Exactly the symbols with zero unused bits are accepted.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int one_byte = 0;
  int two_bytes = 0;
  for (std::size_t value = 0; value < 64; ++value) {
    const bool ok1 = support::base64::decode(std::string("Z") + alphabet[value] + "==").ok();
    const bool ok2 = support::base64::decode(std::string("Zm") + alphabet[value] + "=").ok();
    // With one byte the second symbol contributes only its top 2 bits, so its low 4 must be zero:
    // 'g' (32) passes and 'h' (33) fails.
    EXPECT_EQ(ok1, (value & 0x0F) == 0) << value;
    EXPECT_EQ(ok2, (value & 0x03) == 0) << value;
    one_byte += ok1;
    two_bytes += ok2;
  }
  // That leaves 64 / 16 = 4 accepted symbols for one byte and 64 / 4 = 16 for two.
  EXPECT_EQ(one_byte, 4);
  EXPECT_EQ(two_bytes, 16);
}

TEST(Base64Url, GivesTheRfc7636VerifierAndChallenge) {
  // RFC 7636, appendix B.
  const std::array<std::uint8_t, 32> random = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                               125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                               191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = support::base64url::encode(random);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  // The challenge hashes the verifier's ASCII text rather than the 32 original bytes, and the
  // 32-byte digest again encodes to (256 + 5) / 6 = 43 symbols.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  EXPECT_EQ(support::base64url::encode(digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

using support::testing::random_text;

TEST(Base64, AcceptedTextIsExactlyTheEncodingOfItsBytes) {
  // Canonical decoding: whatever decodes must come back unchanged from the encoder.
  std::minstd_rand rng(1);
  // Successes of both decoders are counted together, so a text valid in both alphabets counts
  // twice.
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    const std::string text = random_text(rng, "QZag09+/-_= \x80", 12);
    if (auto standard = support::base64::decode(text); standard.ok()) {
      // Equality with the input means the decoder accepted no alternative spelling of the same
      // bytes, such as nonzero trailing bits or missing padding.
      EXPECT_EQ(support::base64::encode(*standard), text);
      ++accepted;
    }
    if (auto url = support::base64url::decode(text); url.ok()) {
      EXPECT_EQ(support::base64url::encode(*url), text);
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 100);  // the generator does reach valid texts
}

}  // namespace
