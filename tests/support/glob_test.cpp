#include "support/glob.hpp"

#include <gtest/gtest.h>

namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Glob, MatchesWholeTextWithStarsAsAnyRun) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mainx", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"call-*", "call-", true},
      {"call-*", "call-42", true},
      {"call-*", "calls", false},
      {"call-*", "Call-1", false},
      {"timer-*", "timer", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "x", true},
      {"*-call", "incoming-call", true},
      {"*-call", "incoming-calls", false},
      {"a*b", "ab", true},
      {"a*b", "a", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "abbc", true},
      {"a*b*c", "acb", false},
      {"ab*ab", "ab", false},  // the prefix and suffix may not share characters
      {"ab*ab", "abab", true},
      {"*a*", "bab", true},
      {"*a*", "bbb", false},
      {"https://*", "https://x/y", true},
      {"mailto:*", "ftp://x", false},
      {"?", "a", false},  // only "*" is special
      {"[ab]", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::Glob::compile(c.pattern).matches(c.text), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(Glob, KeepsItsSource) {
  EXPECT_EQ(support::Glob::compile("call-*").source(), "call-*");
}

}  // namespace
