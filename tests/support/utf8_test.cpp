#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utf8 = support::utf8;

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC2\xA2\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA2\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", r},                          // lone continuation byte
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},                  // lead byte that can never start a sequence
      {"\xE2\x82", r},                      // truncated at the end: one replacement
      {"\xE2\x82"
       "a",
       r + "a"},                                         // truncated before ASCII
      {"\xF0\x9F\x98", r},                               // truncated four-byte sequence
      {"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // the byte that breaks a sequence starts the next
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // a BOM is kept
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode_lossy(c.bytes), c.expected) << c.bytes;
    EXPECT_EQ(utf8::is_valid(c.bytes), c.bytes == c.expected) << c.bytes;
    std::string appended = "keep:";
    utf8::append_lossy(c.bytes, appended);
    EXPECT_EQ(appended, "keep:" + c.expected) << c.bytes;
  }
}

TEST(Utf8, NextDecodesOneSequence) {
  const struct {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBFz", 0x10FFFF, 4, true},
      {"\xC3\xA9\xC3\xA9", 0xE9, 2, true},  // only the first sequence
      {"\x80\x80", 0xFFFD, 1, false},
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},  // overlong: the first continuation byte is out of range
      {"\xED\xA0\x80", 0xFFFD, 1, false},  // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 2, false},  // truncated: the whole rest is one subpart
      {"\xF0\x9F\x98x", 0xFFFD, 3, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const utf8::Sequence s = utf8::next(c.bytes);
    EXPECT_EQ(s.code_point, c.code_point) << c.bytes;
    EXPECT_EQ(s.length, c.length) << c.bytes;
    EXPECT_EQ(s.valid, c.valid) << c.bytes;
  }
}

}  // namespace
