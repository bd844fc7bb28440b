#include "support/regexp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using support::Regexp;
using support::Result;
using Groups = std::vector<std::optional<std::string_view>>;

Regexp compiled(std::string_view source, Regexp::Options options = {}) {
  Result<Regexp> r = Regexp::compile(source, options);
  EXPECT_TRUE(r.ok()) << source << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : Regexp();
}

// Whole-input matches and the captures JavaScript reports for them (checked against a JavaScript engine).
TEST(Regexp, MatchesWholeInputWithJavaScriptsCaptures) {
  const struct {
    const char* source;
    const char* input;
    std::optional<Groups> groups;  // nullopt: no match
  } cases[] = {
      {"", "", Groups{}},
      {"", "a", std::nullopt},
      {"abc", "abc", Groups{}},
      {"abc", "abcd", std::nullopt},  // the whole input, not a prefix
      {"abc", "xabc", std::nullopt},
      {"^abc$", "abc", Groups{}},
      {"a|b|c", "b", Groups{}},
      {"a|b|c", "ab", std::nullopt},
      {"(a|ab)(c|bcd)(d*)", "abcd", Groups{"a", "bcd", ""}},
      {"(a+)(a*)", "aaa", Groups{"aaa", ""}},
      {"(a+?)(a*)", "aaa", Groups{"a", "aa"}},
      {"(a*?)(a*)", "aa", Groups{"", "aa"}},
      {"(a?"
       "?)(a*)",
       "a", Groups{"", "a"}},
      {"(a)?b", "b", Groups{std::nullopt}},
      {"(a)|(b)", "b", Groups{std::nullopt, "b"}},
      {"((a)|b)+", "ab", Groups{"b", std::nullopt}},  // captures reset on each iteration
      {"(a*)*", "aa", Groups{"aa"}},
      {"(a*)+", "", Groups{""}},
      {"(?:a?)*b", "aab", Groups{}},
      {"(a|)*b", "ab", Groups{"a"}},  // an empty iteration after "a" is not taken
      {"(?:x(\\d+))+", "x1x22", Groups{"22"}},
      {"(?:(a)|(b))+", "ab", Groups{std::nullopt, "b"}},
      {"(?:(a)|(b)){2}", "ba", Groups{"a", std::nullopt}},
      {"(?:(a)|b)?c", "bc", Groups{std::nullopt}},
      {"a{2}", "aa", Groups{}},
      {"a{2}", "aaa", std::nullopt},
      {"a{2,}", "aaaaa", Groups{}},
      {"a{2,3}", "a", std::nullopt},
      {"a{0}b", "b", Groups{}},
      {"(a{1,2}?)(a*)", "aaa", Groups{"a", "aa"}},
      {".", "\xE2\x98\x83", Groups{}},  // one code point, not one byte
      {"..", "\xE2\x98\x83", std::nullopt},
      {".", "\n", std::nullopt},
      {".", "\xE2\x80\xA8", std::nullopt},  // U+2028 is a line terminator
      {"[a-c]+", "abcab", Groups{}},
      {"[a-c]+", "abd", std::nullopt},
      {"[^a-c]", "d", Groups{}},
      {"[^a-c]", "\xE2\x98\x83", Groups{}},
      {"[^a-c]", "b", std::nullopt},
      {"[\\d\\-]+", "1-2", Groups{}},
      {"[\\b]", "\b", Groups{}},
      {"[]", "a", std::nullopt},
      {"[^]", "\n", Groups{}},
      {"\\d\\D\\s\\S\\w\\W", "1a 7_-", Groups{}},
      {"\\d\\D\\s\\S\\w\\W", "1a 7_a", std::nullopt},
      {"\\s", "\xC2\xA0", Groups{}},  // U+00A0 is JavaScript white space
      {"\\S", "\xC2\xA0", std::nullopt},
      {"\\w", "\xC3\xA9", std::nullopt},
      {"\\bab\\b", "ab", Groups{}},
      {"a\\Bb", "ab", Groups{}},
      {"a\\bb", "ab", std::nullopt},
      {"a$b", "ab", std::nullopt},
      {"\\x41\\u0042\\t\\0", "AB\t", std::nullopt},
      {"\\x41\\u0042\\t", "AB\t", Groups{}},
      {"\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\/\\\\\\^\\$", ".*+?()[]{}|/\\^$", Groups{}},
      {"(?:ab)+", "abab", Groups{}},
      {"(?:ab)+", "aba", std::nullopt},
      {"\xE2\x98\x83+", "\xE2\x98\x83\xE2\x98\x83", Groups{}},
  };
  for (const auto& c : cases) {
    const Regexp r = compiled(c.source);
    Groups groups;
    const bool matched = r.full_match(c.input, groups);
    EXPECT_EQ(r.full_match(c.input), c.groups.has_value()) << c.source << " on '" << c.input << "'";
    ASSERT_EQ(matched, c.groups.has_value()) << c.source << " on '" << c.input << "'";
    if (matched) {
      EXPECT_EQ(groups, *c.groups) << c.source << " on '" << c.input << "'";
    }
  }
}

TEST(Regexp, IgnoresCaseOfAsciiLettersOnly) {
  const Regexp r = compiled("a[b-c]\\x44(e)", {.ignore_case = true});
  Groups groups;
  ASSERT_TRUE(r.full_match("ACdE", groups));
  EXPECT_EQ(groups, Groups{"E"});
  EXPECT_FALSE(compiled("\xC3\xA9", {.ignore_case = true}).full_match("\xC3\x89"));
  EXPECT_FALSE(compiled("a").full_match("A"));
  // A negated class refuses both cases of what it lists.
  EXPECT_FALSE(compiled("[^a]", {.ignore_case = true}).full_match("A"));
  EXPECT_FALSE(compiled("[^A-C]", {.ignore_case = true}).full_match("b"));
  EXPECT_TRUE(compiled("[^A-C]", {.ignore_case = true}).full_match("d"));
}

// What JavaScript rejects is invalid; what it accepts but this engine cannot run faithfully is refused
// as unsupported. Either way compiling fails with the kind named.
TEST(Regexp, RefusesInvalidAndUnsupportedExpressions) {
  const struct {
    const char* source;
    const char* error;
  } cases[] = {
      {"(?=a)", "unsupported in a regular expression: lookahead"},
      {"(?!a)", "unsupported in a regular expression: lookahead"},
      {"(?<=a)b", "unsupported in a regular expression: lookbehind or named group"},
      {"(?<!a)b", "unsupported in a regular expression: lookbehind or named group"},
      {"(?<n>a)", "unsupported in a regular expression: lookbehind or named group"},
      {"(a)\\1", "unsupported in a regular expression: backreference"},
      {"\\k<n>", "unsupported in a regular expression: \\k escape"},
      {"\\p{L}", "unsupported in a regular expression: \\p escape"},
      {"\\P{L}", "unsupported in a regular expression: \\P escape"},
      {"\\q{abc}", "unsupported in a regular expression: \\q escape"},
      {"\\cA", "unsupported in a regular expression: \\c escape"},
      {"\\u{41}", "unsupported in a regular expression: \\u{...}"},
      {"\\u00e9", "unsupported in a regular expression: escape of a non-ASCII character"},
      {"(?i:a)", "unsupported in a regular expression: group modifier"},
      {"[[a]]", "unsupported in a regular expression: nested class"},
      {"[a&&b]", "unsupported in a regular expression: class set operation or reserved double punctuator"},
      {"[a--b]", "unsupported in a regular expression: class set subtraction"},
      {"[\xC3\xA9]", "unsupported in a regular expression: non-ASCII character in a class"},
      {"a{1001}", "unsupported in a regular expression: repetition count above 1000"},
      {"(a", "invalid regular expression: unterminated group"},
      {"a)", "invalid regular expression: unbalanced ')'"},
      {"[a", "invalid regular expression: unterminated class"},
      {"a**", "invalid regular expression: nothing to repeat"},
      {"*a", "invalid regular expression: nothing to repeat"},
      {"^*", "invalid regular expression: nothing to repeat"},
      {"\\b+", "invalid regular expression: nothing to repeat"},
      {"a{2,1}", "invalid regular expression: numbers out of order in a quantifier"},
      {"a{", "invalid regular expression: lone '{'"},
      {"a}", "invalid regular expression: lone '}'"},
      {"a]", "invalid regular expression: lone ']'"},
      {"[b-a]", "invalid regular expression: range out of order in a class"},
      {"[a-\\d]", "invalid regular expression: class escape in a range"},
      {"[a-]", "invalid regular expression: unescaped '-' in a class"},
      {"[/]", "invalid regular expression: unescaped '/' in a class"},
      {"\\01", "invalid regular expression: octal escape"},
      {"\\x4", "invalid regular expression: incomplete escape"},
      {"\\-", "invalid regular expression: invalid escape \\-"},
      {"a\\", "invalid regular expression: trailing backslash"},
  };
  for (const auto& c : cases) {
    Result<Regexp> r = Regexp::compile(c.source);
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.error(), c.error) << c.source;
  }
}

// The bounds on groups, nesting, repetition counts and program size each hold at the limit and refuse
// one past it, instead of exhausting the stack or the memory.
TEST(Regexp, HoldsItsLimits) {
  const auto groups = [](std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += "(a)";
    return s;
  };
  const Regexp most = compiled(groups(Regexp::kMaxGroups));
  EXPECT_EQ(most.group_count(), Regexp::kMaxGroups);
  Groups captured;
  const std::string as(Regexp::kMaxGroups, 'a');  // the captures are views into it
  ASSERT_TRUE(most.full_match(as, captured));
  ASSERT_EQ(captured.size(), Regexp::kMaxGroups);
  EXPECT_EQ(captured.back(), "a");
  Result<Regexp> too_many = Regexp::compile(groups(Regexp::kMaxGroups + 1));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "unsupported in a regular expression: more than 256 groups");

  const auto nested = [](std::size_t depth) {
    return std::string(depth, '(') + "a" + std::string(depth, ')');
  };
  EXPECT_TRUE(compiled(nested(Regexp::kMaxNesting)).full_match("a"));
  Result<Regexp> deep = Regexp::compile(nested(Regexp::kMaxNesting + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "unsupported in a regular expression: nesting deeper than 256");
  // Far past the bound the parser still stops at it rather than recursing on.
  EXPECT_FALSE(Regexp::compile(nested(1000000)).ok());

  EXPECT_TRUE(compiled("a{1000}").full_match(std::string(1000, 'a')));
  EXPECT_FALSE(compiled("a{1000}").full_match(std::string(999, 'a')));
  Result<Regexp> huge = Regexp::compile("(?:a{1000}){1000}");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "unsupported in a regular expression: more than 65536 steps");
  // Above 8192 steps the plain match takes its sets from the heap; it must agree with the other run.
  const Regexp big = compiled("(?:a|b){1000}(?:a|b){1000}(?:a|b){1000}");
  const std::string input(3000, 'b');
  Groups none;
  EXPECT_TRUE(big.full_match(input));
  EXPECT_TRUE(big.full_match(input, none));
  EXPECT_FALSE(big.full_match(input.substr(1)));
}

// Expressions that make a backtracking matcher take exponential or quadratic time run here in one pass
// over a long input; a matcher that backtracks would not finish within the test's time limit.
TEST(Regexp, RunsInLinearTimeOnLongInputs) {
  const std::string as(200000, 'a');
  const char* sources[] = {"(a*)*b", "(a|a)*b", "(a|aa)+b", "(?:a+)+b", "(.*)(.*)(.*)b", "(a*?)*b"};
  for (const char* source : sources) {
    const Regexp r = compiled(source);
    Groups groups;
    EXPECT_FALSE(r.full_match(as)) << source;
    EXPECT_FALSE(r.full_match(as, groups)) << source;
    EXPECT_TRUE(r.full_match(as + "b", groups)) << source;
  }
  const Regexp r = compiled("(a*)*");
  Groups groups;
  ASSERT_TRUE(r.full_match(as, groups));
  EXPECT_EQ(groups[0]->size(), as.size());
  // Ill-formed UTF-8 reads as U+FFFD, one code point per maximal subpart.
  EXPECT_TRUE(
      compiled("a.b").full_match("a\xE2\x98"
                                 "b"));
  EXPECT_TRUE(
      compiled("a..b").full_match("a\xFF\xFE"
                                  "b"));
}

}  // namespace
