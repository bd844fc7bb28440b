#include "shell/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::json::kMaxJsonDepth;

std::string arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The library's own reader, for its messages.
std::string library_error(std::string_view text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text);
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
  const char* bad[] = {"", "{x", "[1,]", "[1] 2", "\"\xFF\"", "{\"a\":1,}", "nul", "[1e999999]", "\"a"};
  for (const char* text : bad) {
    const std::string expected = library_error(text);
    ASSERT_FALSE(expected.starts_with("read: ")) << text;
    auto parsed = shell::json::parse(text);
    auto checked = shell::json::check(text);
    ASSERT_FALSE(parsed.ok()) << text;
    ASSERT_FALSE(checked.ok()) << text;
    EXPECT_EQ(parsed.error(), expected) << text;
    EXPECT_EQ(checked.error(), expected) << text;
  }
}

}  // namespace
