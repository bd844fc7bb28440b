/*
 * Tests shell::json's depth-bounded reader against nlohmann's own parser. Nesting up to
 * kMaxJsonDepth reads, and one level more gives kTooDeep from both parse and check. Every other
 * text must produce the library's value, number types included as compared by same_typed, or the
 * library's exact error. release empties flat containers and leaves nested ones and scalars as
 * they are.
 */
#include "shell/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/common/same_typed.hpp"

namespace {

using shell::json::kMaxJsonDepth;

// Nests inner inside depth arrays, so arrays(2, "7") is [[7]].
std::string arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Nests depth objects, each with key "a", around 1, so objects(2) is {"a":{"a":1}}.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

using test_support::same_typed;

// The library's own reader, for its messages.
std::string library_error(std::string_view text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text);
    // The "read: " prefix lets the caller tell an accepted value from an error message.
    return "read: " + value.dump();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

TEST(JsonReader, NestingUpToTheLimitReadsAndOneLevelMoreIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The mixed case is one object around kMaxJsonDepth arrays, one level too many. The sibling case
  // shows depth counts nesting, not the total number of brackets. The unclosed case is refused for
  // depth, not for ending early. Brackets inside a string do not count.
  const Case cases[] = {
      {"arrays at the limit", arrays(kMaxJsonDepth), true},
      {"arrays one deeper", arrays(kMaxJsonDepth + 1), false},
      {"objects at the limit", objects(kMaxJsonDepth), true},
      {"objects one deeper", objects(kMaxJsonDepth + 1), false},
      {"mixed one deeper", "{\"x\":" + arrays(kMaxJsonDepth) + "}", false},
      {"many siblings at the limit", "[" + arrays(kMaxJsonDepth - 1) + "," + arrays(kMaxJsonDepth - 1) + "]",
       true},
      {"a payload 100000 deep", "{\"event\":\"x\",\"payload\":" + arrays(100000) + "}", false},
      {"unclosed, 1000000 deep", std::string(1000000, '['), false},
      {"deep text in a string is no nesting", "\"" + std::string(1000, '[') + "\"", true},
  };
  for (const Case& c : cases) {
    auto parsed = shell::json::parse(c.text);
    auto checked = shell::json::check(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
    EXPECT_EQ(checked.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(parsed.error(), shell::json::kTooDeep) << c.name;
      EXPECT_EQ(checked.error(), shell::json::kTooDeep) << c.name;
    }
  }
  // What was read is the value, all the way down.
  auto deepest = shell::json::parse(arrays(kMaxJsonDepth, "7"));
  ASSERT_TRUE(deepest.ok());
  const nlohmann::json* at = &*deepest;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) at = &at->at(0);
  EXPECT_EQ(*at, 7);
}

TEST(JsonReader, ValuesAndErrorsAreTheLibrarysOwn) {
  const char* good[] = {R"({"b":[1,2.5,-3,true,null,"\u00e9"],"a":{}})", "0", "\"x\"", " [ ] ",
                        R"({"a":1,"a":2})"};
  for (const char* text : good) {
    auto parsed = shell::json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, nlohmann::json::parse(text)) << text;
    EXPECT_TRUE(shell::json::check(text).ok()) << text;
  }
  // The rejected texts cover empty input, trailing commas, trailing text, an invalid UTF-8 byte, a
  // number out of range and an unterminated string.
  const char* bad[] = {"", "{x", "[1,]", "[1] 2", "\"\xFF\"", "{\"a\":1,}", "nul", "[1e999999]", "\"a"};
  for (const char* text : bad) {
    const std::string expected = library_error(text);
    // Checks that the library itself rejects the text, so the expected string is an error message.
    ASSERT_FALSE(expected.starts_with("read: ")) << text;
    auto parsed = shell::json::parse(text);
    auto checked = shell::json::check(text);
    ASSERT_FALSE(parsed.ok()) << text;
    ASSERT_FALSE(checked.ok()) << text;
    EXPECT_EQ(parsed.error(), expected) << text;
    EXPECT_EQ(checked.error(), expected) << text;
  }
}

// The reader takes the common text itself and leaves the rest to the library's reader: either way the
// value (with its number types) and the error are the library reader's.
TEST(JsonReader, EveryTextReadsAsTheLibrarysReaderReadsIt) {
  const std::string texts[] = {
      // what pages send
      R"({"count":3})", R"({"path":"/messages","label":"Inbox"})", R"({"event":"x","payload":{"a":[1,2]}})",
      "{}", "[]", " \t\r\n{ \"a\" : [ ] , \"b\" : { } } \n",
      // numbers
      "0", "-0", "7", "-7", "0.5", "-0.0", "1e2", "1E+2", "1e-2", "2.5e-3", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "1e-400", "4.9e-324", "1.7976931348623157e308", "1e309", "0.1",
      "3.141592653589793238462643383279", "01", "-", "1.", ".5", "1e", "+1", "0x10", "1.5e+", "--1", "-a",
      // strings
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u20AC")", R"("\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\x")",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xFF\"", std::string("\"a\x01\""), "\"\x7F\"", "\"a",
      // literals and structure
      "true", "false", "null", "tru", "nulll", "[true,false,null]", R"({"a":1,"a":2})", R"({"a":1,})", "[1,]",
      "[1 2]", R"({"a" 1})", R"({1:2})", "[1] 2", "[1]   ", "", "   ", "\xEF\xBB\xBF{}", "\xEF\xBB{}",
      std::string("[1]\0", 4), arrays(kMaxJsonDepth, "\"deep\""), arrays(kMaxJsonDepth + 1),
      objects(kMaxJsonDepth), objects(kMaxJsonDepth + 1)};
  for (const std::string& text : texts) {
    auto read = shell::json::parse(text);
    // The library's result comes in the same result type, so ok(), the value and the error compare
    // directly.
    auto library = shell::json::detail::parse_with_library(text);
    ASSERT_EQ(read.ok(), library.ok()) << text;
    if (read.ok()) {
      EXPECT_TRUE(same_typed(*read, *library)) << text << ": " << read->dump() << " vs " << library->dump();
    } else {
      EXPECT_EQ(read.error(), library.error()) << text;
    }
  }
}

// release empties an object or array whose members are all scalars or empty containers. One
// holding a non-empty container is left as it is, and so are scalars and null.
TEST(JsonRelease, FlatValuesAreEmptiedAndOthersLeftAsTheyAre) {
  using nlohmann::json;
  struct Case {
    json value;
    json after;
  };
  const Case cases[] = {
      {json::parse(R"({"count":3,"label":"call-1","ok":true,"none":null})"), json::object()},
      {json::parse(R"([1,"two",3.5,false])"), json::array()},
      {json::parse(R"({"empty":{},"list":[]})"), json::object()},
      {json::parse(R"({"content":{"labels":{"open":"Open"}}})"),
       json::parse(R"({"content":{"labels":{"open":"Open"}}})")},
      {json::parse(R"([[1],2])"), json::parse(R"([[1],2])")},
      {json("text"), json("text")},
      {json(7), json(7)},
      {json(), json()},
  };
  for (const Case& c : cases) {
    json value = c.value;
    shell::json::release(value);
    EXPECT_EQ(value, c.after) << c.value.dump();
    // The type is compared too, so an emptied object must stay an object.
    EXPECT_EQ(value.type(), c.after.type()) << c.value.dump();
  }
}

}  // namespace
