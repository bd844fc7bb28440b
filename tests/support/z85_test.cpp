/*
 * Tests the Z85 encoder and decoder: fixed byte and text pairs must map exactly in both
 * directions, generated 16-byte buffers must round-trip, and bad text or input lengths must fail
 * with exact messages. Both calls return a result that is checked with ok(), read with * or
 * value(), and explained with error(). A random search over a small alphabet requires every
 * accepted text to re-encode to itself.
 */
#include "support/z85.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/random_text.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Z85, EncodesAndDecodesTheReferenceVectors) {
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},  // ZeroMQ RFC 32
      {{0x00, 0x00, 0x00, 0x00}, "00000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},
      {{0x00, 0x00, 0x00, 0x55}, "00010"},
      {{0x8E, 0x0B, 0xDD, 0x69, 0x76, 0x28, 0xB9, 0x1D, 0x8F, 0x24, 0x55, 0x87, 0xEE, 0x95, 0xC5, 0xB0,
        0x4D, 0x48, 0x96, 0x3F, 0x79, 0x25, 0x98, 0x77, 0xB4, 0x9C, 0xD9, 0x06, 0x3A, 0xEA, 0xD3, 0xB7},
       "JTKVSB%%)wK0E.X)V>+}o?pNmC{O&4W4b!Ni{Lh6"},  // the CurveZMQ example key
  };
  for (const auto& c : cases) {
    auto text = support::z85::encode(c.bytes);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.text);
    auto bytes = support::z85::decode(c.text);
    ASSERT_TRUE(bytes.ok()) << c.text << ": " << bytes.error();
    EXPECT_EQ(*bytes, c.bytes) << c.text;
  }
}

TEST(Z85, SixteenBytesGiveTwentyCharactersAndRoundTrip) {
  Bytes data(16);
  for (int round = 0; round < 64; ++round) {
    // Each byte is (round * 37 + i * 101) truncated to 8 bits; round 2, i 3 gives 377, stored as
    // 121.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(round * 37 + i * 101);
    auto text = support::z85::encode(data);
    ASSERT_TRUE(text.ok());
    // Four 4-byte groups at five characters each give 20.
    EXPECT_EQ(text->size(), 20u);
    EXPECT_EQ(text->find_first_of("\"'\\ ,;_`|~"), std::string::npos);  // safe inside a script string
    EXPECT_EQ(support::z85::decode(*text).value(), data);
  }
}

TEST(Z85, RefusesBadLengthsCharactersAndOverflow) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Hello", nullptr},
      {"Hell", "Z85 text length 4 is not a multiple of 5"},
      {"HelloW", "Z85 text length 6 is not a multiple of 5"},
      {"Hel~o", "invalid Z85 character at offset 3"},
      {"Hello World", "Z85 text length 11 is not a multiple of 5"},
      {"HelloWor\"d", "invalid Z85 character at offset 8"},
      {"Hell\x80", "invalid Z85 character at offset 4"},
      {"%nSc1", "Z85 group at offset 0 exceeds 32 bits"},
      {"00000#####", "Z85 group at offset 5 exceeds 32 bits"},
  };
  for (const auto& c : cases) {
    auto bytes = support::z85::decode(c.text);
    // A null error marks text that must decode.
    if (c.error == nullptr) {
      EXPECT_TRUE(bytes.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(bytes.ok()) << c.text;
    EXPECT_EQ(bytes.error(), c.error) << c.text;
  }
  // Bytes(n) is n zero bytes; encode accepts only multiples of 4.
  for (std::size_t n : {1u, 2u, 3u, 5u, 15u, 17u}) {
    auto text = support::z85::encode(Bytes(n));
    ASSERT_FALSE(text.ok()) << n;
    EXPECT_EQ(text.error(), "Z85 input length " + std::to_string(n) + " is not a multiple of 4");
  }
}

using support::testing::random_text;

TEST(Z85, AcceptedTextIsExactlyTheEncodingOfItsBytes) {
  // A fixed seed keeps the run reproducible.
  std::minstd_rand rng(2);
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    // The set mixes accepted characters with '~' and '"', which the cases above refuse.
    const std::string text = random_text(rng, "0aZ.#%nSc~\"", 15);
    if (auto bytes = support::z85::decode(text); bytes.ok()) {
      // Equality here means no two accepted texts share the same bytes.
      EXPECT_EQ(support::z85::encode(*bytes).value(), text);
      ++accepted;
    }
  }
  // More than 100 acceptances keep the check from passing vacuously.
  EXPECT_GT(accepted, 100);
}

}  // namespace
