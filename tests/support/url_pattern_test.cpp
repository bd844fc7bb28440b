#include "support/url_pattern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Every allocation of the test binary is counted, so a test can show that matching allocates nothing.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Not inlined, so the compiler never sees malloc's memory handed to a delete-expression.
__attribute__((noinline)) void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
  return operator new(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace support {
namespace {

using Groups = std::vector<std::optional<std::string>>;
using Options = UrlPatternComponent::Options;

constexpr Options kPath{'/', '/', false};
constexpr Options kHost{'.', '\0', false};
constexpr Options kPlain{'\0', '\0', false};

UrlPatternComponent component(std::string_view pattern, Options options) {
  Result<UrlPatternComponent> c = UrlPatternComponent::compile(pattern, nullptr, options);
  EXPECT_TRUE(c.ok()) << pattern << ": " << (c.ok() ? "" : c.error());
  return c.ok() ? std::move(c).value() : UrlPatternComponent();
}

// ------------------------------------------------------------------------------------------------
// Pattern strings: parsing and the normalized form, without canonicalization.

struct NormalizeCase {
  const char* pattern;
  Options options;
  const char* normalized;
  const char* regexp;
};

TEST(UrlPatternComponent, ParsesAndNormalizesPatternStrings) {
  const NormalizeCase cases[] = {
      {"/foo/bar", kPath, "/foo/bar", "^\\/foo\\/bar$"},
      {"/foo/:bar", kPath, "/foo/:bar", "^\\/foo(?:\\/([^\\/]+?))$"},
      {"/foo/*", kPath, "/foo/*", "^\\/foo(?:\\/(.*))$"},
      {"/foo/(.*)", kPath, "/foo/*", "^\\/foo(?:\\/(.*))$"},
      {"/foo/([^\\/]+?)", kPath, "/foo/([^\\/]+?)", "^\\/foo(?:\\/([^\\/]+?))$"},
      {"/:foo(.*)", kPath, "/:foo(.*)", "^(?:\\/(.*))$"},
      {"/:foo?", kPath, "/:foo?", "^(?:\\/([^\\/]+?))?$"},
      {"/:foo+", kPath, "/:foo+", "^(?:\\/((?:[^\\/]+?)(?:\\/(?:[^\\/]+?))*))$"},
      {"/:foo*", kPath, "/:foo*", "^(?:\\/((?:[^\\/]+?)(?:\\/(?:[^\\/]+?))*))?$"},
      {"/foo/**", kPath, "/foo/**", "^\\/foo(?:\\/((?:.*)(?:\\/(?:.*))*))?$"},
      // Braces that change nothing are dropped; those that keep a "/" from becoming a prefix stay.
      {"/foo{/:bar}", kPath, "/foo/:bar", "^\\/foo(?:\\/([^\\/]+?))$"},
      {"/foo/{:bar}", kPath, "/foo/{:bar}", "^\\/foo\\/([^\\/]+?)$"},
      {"{/foo}", kPath, "/foo", "^\\/foo$"},
      {"{/foo}?", kPath, "{/foo}?", "^(?:\\/foo)?$"},
      {"/:foo{bar}", kPath, "{/:foo}bar", "^(?:\\/([^\\/]+?))bar$"},
      {"/:foo\\bar", kPath, "{/:foo}bar", "^(?:\\/([^\\/]+?))bar$"},
      {"/:foo{-x}", kPath, "/:foo-x", "^(?:\\/([^\\/]+?))-x$"},
      {"{:foo.}?", kHost, "{:foo.}?", "^(?:([^\\.]+?)\\.)?$"},
      {"{:foo-}", kHost, "{:foo-}", "^(?:([^\\.]+?)-)$"},
      {"{:foo_}", kHost, ":foo_", "^([^\\.]+?)$"},  // "_" continues the name
      {"{:foo\\_x}", kHost, "{:foo\\_x}", "^(?:([^\\.]+?)_x)$"},
      {"{*.}?example.com", kHost, "{*.}?example.com", "^(?:(.*)\\.)?example\\.com$"},
      {"(foo)(.*)", kPlain, "(foo)(.*)", "^(foo)(.*)$"},
      {"*(foo)", kPlain, "*(foo)", "^(.*)(foo)$"},
      {"**", kPlain, "**", "^((?:.*)*)$"},
      {"(.*)*", kPlain, "**", "^((?:.*)*)$"},
      {":a:b", kPlain, ":a:b", "^([^]+?)([^]+?)$"},
      {":a(x)", kPlain, ":a(x)", "^(x)$"},
      {"a\\:b", kPlain, "a\\:b", "^a:b$"},
      {"a+b", kPlain, "", nullptr},  // '+' after fixed text is a syntax error
      {"\\+\\*\\?", kPlain, "\\+\\*\\?", "^\\+\\*\\?$"},
      {"{a}*", kPlain, "{a}*", "^(?:a)*$"},
      {"{}", kPlain, "", "^$"},
      {"{}?", kPlain, "", "^$"},
      {":café", kPlain, ":café", "^([^]+?)$"},
      {":℘", kPlain, ":℘", "^([^]+?)$"},
      {":$a_\u200c", kPlain, ":$a_\u200c", "^([^]+?)$"},
      {":a\u0301\u0663", kPlain, ":a\u0301\u0663",
       "^([^]+?)$"},                                           // a combining mark and a digit continue a name
      {":a\u00b7b", kPlain, ":a\u00b7b", "^([^]+?)$"},         // so does U+00B7
      {":a\u2e2fb", kPlain, ":a\u2e2fb", "^([^]+?)\u2e2fb$"},  // U+2E2F (pattern syntax) ends it
  };
  for (const NormalizeCase& c : cases) {
    Result<UrlPatternComponent> r = UrlPatternComponent::compile(c.pattern, nullptr, c.options);
    if (c.regexp == nullptr) {
      EXPECT_FALSE(r.ok()) << c.pattern;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    EXPECT_EQ(r->pattern(), c.normalized) << c.pattern;
    EXPECT_EQ(r->regular_expression(), c.regexp) << c.pattern;
    // The normalized form means the same: it parses back to itself.
    Result<UrlPatternComponent> again = UrlPatternComponent::compile(r->pattern(), nullptr, c.options);
    ASSERT_TRUE(again.ok()) << r->pattern();
    EXPECT_EQ(again->pattern(), r->pattern());
    EXPECT_EQ(again->regular_expression(), r->regular_expression());
  }
}

TEST(UrlPatternComponent, RejectsMalformedPatternStrings) {
  const char* bad[] = {
      "/foo?",          // a modifier needs a group
      "/foo}",          // lone '}'
      "{/foo",          // unclosed '{'
      "{a{b}}",         // nested groups
      "/foo\\",         // trailing backslash
      "/:",             // ':' without a name
      "/:0",            // names do not start with a digit
      "/:\u0301",       // nor with a combining mark
      "/(foo",          // unterminated regexp group
      "/()",            // empty regexp group
      "/(?foo)",        // regexp group starting with '?'
      "/((foo))",       // capturing group inside a regexp group
      "/(caf\u00e9)",   // non-ASCII in a regexp group
      "/:foo/:foo",     // duplicate name
      "/*/(bar)/*(x)",  // numbered names are counted, not duplicated: fine ...
  };
  for (std::size_t i = 0; i + 1 < std::size(bad); ++i) {
    EXPECT_FALSE(UrlPatternComponent::compile(bad[i], nullptr, kPath).ok()) << bad[i];
  }
  // ... as the last entry shows.
  EXPECT_TRUE(UrlPatternComponent::compile(bad[std::size(bad) - 1], nullptr, kPath).ok());
}

// ------------------------------------------------------------------------------------------------
// Matching and groups.

struct MatchCase {
  const char* pattern;
  Options options;
  const char* input;
  std::optional<Groups> groups;  // nullopt: no match
};

TEST(UrlPatternComponent, MatchesWithTheGroupsOfTheStandardsRegularExpression) {
  const std::optional<Groups> no;
  const std::optional<std::string> unset;
  const MatchCase cases[] = {
      {"/foo/:bar", kPath, "/foo/baz", Groups{"baz"}},
      {"/foo/:bar", kPath, "/foo/baz/qux", no},
      {"/foo/:bar", kPath, "/foo/", no},
      {"/foo/:bar", kPath, "/foo", no},
      {"/foo/:bar?", kPath, "/foo", Groups{unset}},
      {"/foo/:bar?", kPath, "/foo/x", Groups{"x"}},
      {"/foo/:bar+", kPath, "/foo/a/b/c", Groups{"a/b/c"}},
      {"/foo/:bar+", kPath, "/foo", no},
      {"/foo/:bar*", kPath, "/foo", Groups{unset}},
      {"/foo/:bar*", kPath, "/foo/a/b", Groups{"a/b"}},
      {"/foo/:bar*", kPath, "/foo/a//b", no},
      {"/*", kPath, "/", Groups{""}},
      {"/*", kPath, "/a/b?c", Groups{"a/b?c"}},
      {"/*", kPath, "", no},
      {"/foo/*/bar", kPath, "/foo/x/y/bar", Groups{"x/y"}},
      {"/:a/:b", kPath, "/1/2", Groups{"1", "2"}},
      // Lazy segment wildcard, greedy full wildcard.
      {":a:b", kPlain, "xyz", Groups{"x", "yz"}},
      {"*:b", kPlain, "xyz", Groups{"xy", "z"}},
      {"*(.*)", kPlain, "xyz", Groups{"xyz", ""}},
      {"*?", kPlain, "", Groups{unset}},  // "(.*)?" rejects an empty iteration
      {"*?", kPlain, "ab", Groups{"ab"}},
      {"**", kPlain, "ab", Groups{"ab"}},
      {":a*", kPlain, "ab", Groups{"ab"}},
      {":a*b", kPlain, "aab", Groups{"aa"}},
      {"{a}*b", kPlain, "aaab", Groups{}},
      {"{a}+", kPlain, "", no},
      // Hostname delimiter.
      {"{*.}?example.com", kHost, "sub.example.com", Groups{"sub"}},
      {"{*.}?example.com", kHost, "a.b.example.com", Groups{"a.b"}},
      {"{*.}?example.com", kHost, "example.com", Groups{unset}},
      {"{*.}?example.com", kHost, "evilexample.com", no},
      {":sub.example.com", kHost, "a.b.example.com", no},
      {"{:sub.}+example.com", kHost, "a.b.example.com", Groups{"a.b"}},
      // Repeated groups with a prefix try the shorter repetition first where the rest allows it.
      {"/:a+/:b?", kPath, "/x/y/z", Groups{"x/y/z", unset}},
      {"/:a+/*", kPath, "/x/y/z", Groups{"x/y", "z"}},
      {"/:a+/*", kPath, "/x/y", Groups{"x", "y"}},
      {"/:a+*", kPath, "/x/y", Groups{"x/y", ""}},
  };
  for (const MatchCase& c : cases) {
    const UrlPatternComponent comp = component(c.pattern, c.options);
    Groups groups;
    const bool matched = comp.exec(c.input, groups);
    EXPECT_EQ(comp.test(c.input), c.groups.has_value()) << c.pattern << " on " << c.input;
    ASSERT_EQ(matched, c.groups.has_value()) << c.pattern << " on " << c.input;
    if (matched) {
      EXPECT_EQ(groups, *c.groups) << c.pattern << " on " << c.input;
    }
  }
}

TEST(UrlPatternComponent, IgnoreCaseFoldsAsciiLetters) {
  const Options path_ci{'/', '/', true};
  const UrlPatternComponent c = component("/Foo/:id", path_ci);
  Groups groups;
  ASSERT_TRUE(c.exec("/fOO/AbC", groups));
  EXPECT_EQ(groups, Groups{"AbC"});
  EXPECT_FALSE(component("/Foo", kPath).test("/foo"));
  EXPECT_TRUE(component("/(fo+)", path_ci).test("/FOO"));
}

// The engine must report the captures that backtracking over the standard's regular expression gives.
// std::regex (ECMAScript) backtracks in the same order and serves as the reference on short inputs,
// except where JavaScript rejects a quantified iteration that matches the empty string: libstdc++ does
// not (and backtracks for minutes on some such patterns), so patterns that quantify something that can
// match empty only check that the two runs of the engine agree, and the test after this one checks
// their captures by hand.
// Patterns are drawn from a small grammar of parts and regexp groups, inputs from a small alphabet.
TEST(UrlPatternComponent, AgreesWithBacktrackingOnGeneratedPatterns) {
  std::mt19937 rng(20240611);
  const char* pieces[] = {"a", "/", "b", ":x", "*", "{/:x}", "{a:x}", "{/*}", "{b}", "{/a}", "(R)", "{/(R)}"};
  const char* modifiers[] = {"", "", "?", "*", "+"};
  const std::string_view atoms[] = {"a", "b", "[ab]", "[^a]", ".", "\\/", "(?:a|b)", "(?:ab|a)", "(?:a|)"};
  const std::string_view nullable_atoms[] = {"(?:a|)"};
  const std::string_view quantifiers[] = {"", "", "*", "+", "?", "*?", "+?", "??", "{1,2}", "{0,2}?"};
  const Options options[] = {kPath, kHost, kPlain};
  int compared_groups = 0;
  int compared_verdicts = 0;
  for (int round = 0; round < 4000; ++round) {
    const Options& opt = options[round % 3];
    std::string pattern;
    bool empty_iteration_possible = false;
    const int count = 1 + static_cast<int>(rng() % 4);
    int names = 0;
    for (int k = 0; k < count; ++k) {
      std::string piece = pieces[rng() % std::size(pieces)];
      bool nullable_piece = piece == "*";
      if (const std::size_t r = piece.find('R'); r != std::string::npos) {
        std::string regexp;
        bool nullable = true;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
          const std::string_view atom = atoms[rng() % std::size(atoms)];
          const std::string_view q = quantifiers[rng() % std::size(quantifiers)];
          const bool atom_nullable = std::find(std::begin(nullable_atoms), std::end(nullable_atoms), atom) !=
                                     std::end(nullable_atoms);
          if (atom_nullable && !q.empty()) empty_iteration_possible = true;
          nullable = nullable && (atom_nullable || (!q.empty() && q[0] != '+' && q != "{1,2}"));
          regexp += atom;
          regexp += q;
        }
        piece.replace(r, 1, regexp);
        nullable_piece = nullable && piece[0] == '(';  // "{/(R)}" is never empty
      }
      if (const std::size_t x = piece.find(":x"); x != std::string::npos) {
        piece[x + 1] = static_cast<char>('p' + names++);  // unique names
      }
      pattern += piece;
      if (piece.size() > 1 || piece == "*") {
        const std::string_view m = modifiers[rng() % std::size(modifiers)];
        if (nullable_piece && !m.empty()) empty_iteration_possible = true;
        pattern += m;
      }
    }
    Result<UrlPatternComponent> comp = UrlPatternComponent::compile(pattern, nullptr, opt);
    if (!comp.ok()) continue;
    std::string expression = comp->regular_expression();
    for (std::size_t at; (at = expression.find("[^]")) != std::string::npos;)
      expression.replace(at, 3, "[\\s\\S]");
    const std::regex re(expression, std::regex::ECMAScript);
    for (int n = 0; n < 12; ++n) {
      std::string input;
      const int length = static_cast<int>(rng() % 7);
      for (int k = 0; k < length; ++k) input += "ab/."[rng() % 4];
      Groups groups;
      const bool matched = comp->exec(input, groups);
      ASSERT_EQ(comp->test(input), matched) << pattern << " on '" << input << "'";
      if (empty_iteration_possible) continue;
      std::smatch m;
      const bool expected = std::regex_match(input, m, re);
      ASSERT_EQ(matched, expected) << pattern << " -> " << expression << " on '" << input << "'";
      ++compared_verdicts;
      if (!matched) continue;
      ASSERT_EQ(groups.size() + 1, m.size()) << pattern;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::optional<std::string> want =
            m[g + 1].matched ? std::optional<std::string>(m[g + 1].str()) : std::nullopt;
        EXPECT_EQ(groups[g], want) << pattern << " -> " << expression << " on '" << input << "' group " << g;
      }
      ++compared_groups;
    }
  }
  EXPECT_GT(compared_verdicts, 20000);
  EXPECT_GT(compared_groups, 3000);
}

// JavaScript fails a quantified iteration that matches the empty string, so "(.*)?" leaves its group
// unset on empty input, and a loop never stops on an empty iteration.
TEST(UrlPatternComponent, RejectsEmptyIterationsAsJavaScriptDoes) {
  const std::optional<std::string> unset;
  const struct {
    const char* pattern;
    const char* input;
    Groups groups;
  } cases[] = {
      {"*?", "", Groups{unset}},
      {"*?", "x", Groups{"x"}},
      {"*b*?", "ab", Groups{"a", unset}},
      {"(a*)?", "", Groups{unset}},
      {"(a*)?b", "b", Groups{unset}},
      {":p((?:ab|a)?)?", "", Groups{unset}},
      {"((?:a|)*)b", "aab", Groups{"aa"}},
      {"(.?"
       "?(?:a|))**",
       ".baa", Groups{".baa", ""}},  // split: "??(" is a trigraph
      {"((?:a*)*)", "aa", Groups{"aa"}},
      {"((?:a|b|)+?)b", "abb", Groups{"ab"}},
      {"((?:|a)+?)b", "ab", Groups{"a"}},
  };
  for (const auto& c : cases) {
    const UrlPatternComponent comp = component(c.pattern, kPlain);
    Groups groups;
    ASSERT_TRUE(comp.exec(c.input, groups)) << c.pattern << " on " << c.input;
    EXPECT_EQ(groups, c.groups) << c.pattern << " on '" << c.input << "'";
  }
}

// ------------------------------------------------------------------------------------------------
// Regexp groups.

TEST(UrlPatternComponent, RunsRegexpGroups) {
  const UrlPatternComponent digits = component("/:id(\\d+)", kPath);
  EXPECT_TRUE(digits.has_regexp_groups());
  Groups groups;
  ASSERT_TRUE(digits.exec("/123", groups));
  EXPECT_EQ(groups, Groups{"123"});
  EXPECT_FALSE(digits.test("/12a"));

  const struct {
    const char* pattern;
    const char* input;
    bool matches;
  } cases[] = {
      {"/(a|b)+", "/a/b/b", true},
      {"/(a|b)+", "/abba", false},
      {"/((?:a|b)+)", "/abba", true},
      {"/((?:a|b)+)", "/abc", false},
      {"/([a-c]{2,3})", "/abc", true},
      {"/([a-c]{2,3})", "/abcd", false},
      {"/([^a-c\\/])", "/d", true},
      {"/([^a-c\\/])", "/a", false},
      {"/(\\bab)", "/ab", true},
      {"/(a\\Bb)", "/ab", true},
      {"/(a\\bb)", "/ab", false},
      {"/(\\d\\D\\s\\S\\w\\W)", "/1a 7_-", true},
      {"/(\\d\\D\\s\\S\\w\\W)", "/1a 7_a", false},
      {"/([\\d\\s])+", "/1/ /2", true},
      {"/(a{0})b", "/b", true},
      {"/(a{2})", "/aa", true},
      {"/(a{2})", "/aaa", false},
      {"/(ab|a)(bc|c)", "/abc", true},
      {"/(\\x41\\u0042)", "/AB", true},
      {"/(\\.)", "/.", true},
      {"/(\\.)", "/x", false},
      {"/(.)", "/x", true},
      {"/([\\-\\]])", "/]", true},
      {"/([.])", "/x", false},
      {":x([\\w]+)", "a_1", true},
      {"/(a(?:b|c)d)", "/acd", true},
      {"/:x(a*?)a", "/aaa", true},
      {"/:x([])", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(component(c.pattern, c.pattern[0] == '/' ? kPath : kPlain).test(c.input), c.matches)
        << c.pattern << " on " << c.input;
  }
  Groups lazy;
  ASSERT_TRUE(component("(a*?)(a*)", kPlain).exec("aaa", lazy));
  EXPECT_EQ(lazy, (Groups{"", "aaa"}));
  Groups optional;
  ASSERT_TRUE(component("/(a)?b", kPath).exec("b", optional));
  EXPECT_EQ(optional, Groups{std::nullopt});
}

TEST(UrlPatternComponent, RefusesRegexpFeaturesItCannotRunFaithfully) {
  const char* refused[] = {
      "/((?<=a)b)",         // lookbehind
      "/((?!a)b)",          // lookahead
      "/((?<n>a))",         // named group
      "/(a\\1)",            // backreference
      "/(\\p{L})",          // property escape
      "/(\\u{41})",         // code point escape
      "/(\\u00e9)",         // non-ASCII escape
      "/([a-z&&[aeiou]])",  // class set operation
      "/([[a-z]])",         // nested class
      "/([^/]+)",           // '/' must be escaped in a class under the "v" flag
      "/([a-])",            // so must '-'
      "/(a{2,1})",          // out of order
      "/(a{)",              // lone brace
      "/(a])",              // lone bracket
      "/(*a)",              // nothing to repeat
      "/(^*)",              // an assertion takes no quantifier
      "/(\\q)",             // invalid escape
      "/(\\-)",             // '-' escaped outside a class
      "/(a{1001})",         // beyond the repetition counts accepted
  };
  for (const char* p : refused) EXPECT_FALSE(UrlPatternComponent::compile(p, nullptr, kPath).ok()) << p;
  // Outside a regexp group "\\1" is an escaped "1", not a backreference.
  EXPECT_TRUE(component("/(a)\\1", kPath).test("/a1"));
}

// The regular-expression parser recurses on nesting, and exec() keeps every group's captures for each
// live thread: both are bounded, and a pattern beyond the bounds is refused instead of exhausting the
// stack or the memory.
TEST(UrlPatternComponent, RefusesPatternsNestedTooDeeplyOrWithTooManyGroups) {
  const auto nested = [](int depth) {
    std::string p = "/(";
    for (int i = 0; i < depth; ++i) p += "(?:";
    p += "a";
    for (int i = 0; i < depth; ++i) p += ")";
    return p + ")";
  };
  EXPECT_TRUE(component(nested(200), kPath).test("/a"));
  Result<UrlPatternComponent> deep = UrlPatternComponent::compile(nested(100000), nullptr, kPath);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(),
            "invalid URL pattern: unsupported in a regular expression: nesting deeper than 256");

  const auto segments = [](int count) {
    std::string p;
    for (int i = 0; i < count; ++i) p += "/:g" + std::to_string(i);
    return p;
  };
  std::string input;
  for (int i = 0; i < 256; ++i) input += "/" + std::to_string(i);
  const UrlPatternComponent most = component(segments(256), kPath);
  Groups groups;
  ASSERT_TRUE(most.exec(input, groups));
  ASSERT_EQ(groups.size(), 256u);
  EXPECT_EQ(groups[255], "255");
  Result<UrlPatternComponent> too_many = UrlPatternComponent::compile(segments(257), nullptr, kPath);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "invalid URL pattern: more than 256 groups");
}

// "*" is JavaScript's ".*": it stops at line terminators. The shortcuts for fixed text and for fixed
// text then "*" must agree with the engine (exec runs the engine).
TEST(UrlPatternComponent, ShortcutsAgreeWithTheEngine) {
  const Options path_ci{'/', '/', true};
  const struct {
    const char* pattern;
    Options options;
    const char* input;
    bool matches;
  } cases[] = {
      {"*", kPlain, "", true},
      {"*", kPlain, "a\nb", false},
      {"*", kPlain, "a\rb", false},
      {"*", kPlain, "a\u2028b", false},
      {"*", kPlain, "a\u2027b", true},
      {"/foo/*", kPath, "/foo/", true},
      {"/foo/*", kPath, "/foo", false},
      {"/foo/*", kPath, "/fo", false},
      {"/foo/*", kPath, "/FOO/x", false},
      {"/foo/*", path_ci, "/FOO/x", true},
      {"/foo/*", kPath, "/foo/a\u2029", false},
      {"example.com", kHost, "example.com", true},
      {"example.com", kHost, "example.co", false},
      {"/Foo", path_ci, "/fOO", true},
      {"", kPlain, "", true},
      {"", kPlain, "x", false},
  };
  for (const auto& c : cases) {
    const UrlPatternComponent comp = component(c.pattern, c.options);
    Groups groups;
    EXPECT_EQ(comp.test(c.input), c.matches) << c.pattern << " on " << c.input;
    EXPECT_EQ(comp.exec(c.input, groups), c.matches) << c.pattern << " on " << c.input;
  }
}

// The engine does not recurse on the input, so a long address is no risk to the stack.
TEST(UrlPatternComponent, MatchesLongInputsInLinearTime) {
  const std::string input = "/" + std::string(1 << 20, 'a');
  const struct {
    const char* pattern;
    bool matches_with_trailing_slash;
  } cases[] = {{"/(a+)", false}, {"/:x+", false}, {"/((?:a|aa)*)", false}, {"/*", true}};
  for (const auto& c : cases) {
    const UrlPatternComponent comp = component(c.pattern, kPath);
    EXPECT_TRUE(comp.test(input)) << c.pattern;
    EXPECT_EQ(comp.test(input + "/"), c.matches_with_trailing_slash) << c.pattern;
    Groups groups;
    ASSERT_TRUE(comp.exec(input, groups)) << c.pattern;
    EXPECT_EQ(groups[0]->size(), input.size() - 1) << c.pattern;
  }
}

// ------------------------------------------------------------------------------------------------
// Whole patterns.

TEST(UrlPattern, CompilesConstructorStrings) {
  Result<UrlPattern> p =
      UrlPattern::compile("https://user:*@{*.}?example.com:8080/api/:version/*\\?q=:q#top");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->pattern(UrlPattern::kProtocol), "https");
  EXPECT_EQ(p->pattern(UrlPattern::kUsername), "user");
  EXPECT_EQ(p->pattern(UrlPattern::kPassword), "*");
  EXPECT_EQ(p->pattern(UrlPattern::kHostname), "{*.}?example.com");
  EXPECT_EQ(p->pattern(UrlPattern::kPort), "8080");
  EXPECT_EQ(p->pattern(UrlPattern::kPathname), "/api/:version/*");
  EXPECT_EQ(p->pattern(UrlPattern::kSearch), "q=:q");
  EXPECT_EQ(p->pattern(UrlPattern::kHash), "top");
  const auto m = p->exec("https://user:pw@eu.example.com:8080/api/v2/items/7?q=shoes#top");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[UrlPattern::kHostname].groups.at("0"), "eu");
  EXPECT_EQ((*m)[UrlPattern::kPathname].groups.at("version"), "v2");
  EXPECT_EQ((*m)[UrlPattern::kPathname].groups.at("0"), "items/7");
  EXPECT_EQ((*m)[UrlPattern::kSearch].groups.at("q"), "shoes");
  EXPECT_EQ((*m)[UrlPattern::kPassword].input, "pw");
  EXPECT_FALSE(p->test("https://user:pw@eu.example.com:8081/api/v2/items/7?q=shoes#top"));
  EXPECT_FALSE(p->test("https://other:pw@eu.example.com:8080/api/v2/items/7?q=shoes#top"));
  EXPECT_FALSE(p->test("not a url"));
}

TEST(UrlPattern, CanonicalizesFixedTextLikeTheUrlParser) {
  struct Case {
    const char* pattern;
    UrlPattern::Component component;
    const char* expected;
  };
  const Case cases[] = {
      {"HTTPS://example.com", UrlPattern::kProtocol, "https"},
      {"https://example.com:443/", UrlPattern::kPort, ""},  // the scheme's default port
      {"http://example.com:0443/", UrlPattern::kPort, "443"},
      {"http://example.com:080/", UrlPattern::kPort, ""},  // canonically the default port
      {"https://example.com/a b/%7e/./x/../y", UrlPattern::kPathname, "/a%20b/%7e/y"},
      {"https://example.com/caf\u00e9", UrlPattern::kPathname, "/caf%C3%A9"},
      {"https://example.com/?a b", UrlPattern::kSearch, "a%20b"},
      {"https://example.com/#a b", UrlPattern::kHash, "a%20b"},
      {"https://a{@}b@example.com", UrlPattern::kUsername, "a%40b"},
      {"http://[\\:\\:AB\\::num]/", UrlPattern::kHostname, "[\\:\\:ab\\::num]"},
      {"data\\:a b", UrlPattern::kPathname, "a b"},
  };
  for (const Case& c : cases) {
    Result<UrlPattern> p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->pattern(c.component), c.expected) << c.pattern;
  }
  const char* invalid[] = {
      "https://example.com:99999/",  // port out of range
      "https://exa mple.com/",       // forbidden host code point
      "https://a{/}b.com/",          // text the hostname setter would cut off
      "ht tp://example.com/",        // invalid scheme
      "/relative",                   // no protocol and no base URL
  };
  for (const char* p : invalid) EXPECT_FALSE(UrlPattern::compile(p).ok()) << p;
  Result<UrlPattern> default_port = UrlPattern::compile("http://example.com:080/*");
  ASSERT_TRUE(default_port.ok());
  EXPECT_TRUE(default_port->test("http://example.com/x"));
  EXPECT_TRUE(default_port->test("http://example.com:80/x"));
  EXPECT_FALSE(default_port->test("http://example.com:8080/x"));
}

// Under a special protocol (or "*", which matches the special schemes) the hostname's fixed text goes
// through the host parser of a special URL: lower case, IDNA, IPv4 forms. Under any other protocol it is
// an opaque host, as the URL parser keeps it.
TEST(UrlPattern, CanonicalizesHostnamesAsTheProtocolDoes) {
  const struct {
    const char* pattern;
    const char* hostname;               // the normalized hostname pattern
    std::vector<const char*> matching;  // addresses that match
    std::vector<const char*> other;     // addresses that do not
  } cases[] = {
      {"https://EXAMPLE.com/*", "example.com", {"https://example.com/a", "https://EXAMPLE.COM/a"}, {}},
      {"http{s}?://Example.COM/*", "example.com", {"http://example.com/"}, {"http://example.org/"}},
      {"*://EXAMPLE.com/*", "example.com", {"wss://example.com/"}, {}},
      {"https://\xE2\x98\x83.net/*",
       "xn--n3h.net",
       {"https://xn--n3h.net/", "https://\xE2\x98\x83.net/"},
       {}},
      {"https://i\xE2\x9D\xA4.ws/*", "xn--i-7iq.ws", {"https://i\xE2\x9D\xA4.ws/x"}, {}},
      {"https://caf\xC3\xA9.com/*", "xn--caf-dma.com", {"https://CAF\xC3\x89.com/"}, {}},
      {"http://0x7f.1/*", "127.0.0.1", {"http://127.0.0.1/"}, {}},
      {"https://:sub.EXAMPLE.com/*",
       ":sub.example.com",
       {"https://api.Example.com/"},
       {"https://example.com/"}},
      {"velmiron://AUTH/*", "AUTH", {"velmiron://AUTH/callback"}, {"velmiron://auth/callback"}},
      {"velmiron://caf\xC3\xA9/*", "caf%C3%A9", {"velmiron://caf\xC3\xA9/"}, {}},
  };
  for (const auto& c : cases) {
    Result<UrlPattern> p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->pattern(UrlPattern::kHostname), c.hostname) << c.pattern;
    for (const char* address : c.matching) EXPECT_TRUE(p->test(address)) << c.pattern << " on " << address;
    for (const char* address : c.other) EXPECT_FALSE(p->test(address)) << c.pattern << " on " << address;
  }
  const auto sub = UrlPattern::compile("https://:sub.EXAMPLE.com/*")->exec("https://API.example.com/");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)[UrlPattern::kHostname].groups.at("sub"), "api");
  for (const char* refused : {
           "https://a\\\\b.com/",         // a special host ends at a backslash: text would be lost
           "https://xn--pokxncvks.com/",  // not valid Punycode
           "https://a%2Fb.com/",          // decodes to a forbidden domain code point
       }) {
    EXPECT_FALSE(UrlPattern::compile(refused).ok()) << refused;
  }
}

TEST(UrlPattern, ResolvesAgainstABaseUrl) {
  Result<UrlPattern> p = UrlPattern::compile("x/:name", "https://example.com/a/b/c?x#y");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->pattern(UrlPattern::kProtocol), "https");
  EXPECT_EQ(p->pattern(UrlPattern::kHostname), "example.com");
  EXPECT_EQ(p->pattern(UrlPattern::kUsername), "*");  // never taken from the base
  EXPECT_EQ(p->pattern(UrlPattern::kPathname), "/a/b/x/:name");
  EXPECT_EQ(p->pattern(UrlPattern::kSearch), "*");
  EXPECT_FALSE(UrlPattern::compile("/x", "not a base").ok());
}

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
  Result<UrlPattern> p = UrlPattern::compile("https://example.com/Foo?Bar#Baz", std::nullopt, {true});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->test("https://EXAMPLE.com/fOO?bAR#bAZ"));
  Result<UrlPattern> strict = UrlPattern::compile("https://example.com/Foo?Bar#Baz");
  ASSERT_TRUE(strict.ok());
  EXPECT_FALSE(strict->test("https://example.com/foo?Bar#Baz"));
}

TEST(UrlPattern, TestOnAParsedUrlAllocatesNothing) {
  const Url hit = Url::parse("https://www.example.com/docs/42/b?lang=en#top").value();
  const Url miss = Url::parse("https://www.example.org/docs/42/b?lang=en#top").value();
  for (const char* text : {"https://{*.}?example.com/:section/*\\?lang=:lang#*",
                           "https://(www|api).example.com/docs/(\\d+)/*", "https://www.example.com/*"}) {
    Result<UrlPattern> p = UrlPattern::compile(text);
    ASSERT_TRUE(p.ok()) << text;
    const long before = g_allocations.load();
    const bool a = p->test(hit);
    const bool b = p->test(miss);
    const long after = g_allocations.load();
    EXPECT_TRUE(a) << text;
    EXPECT_FALSE(b) << text;
    EXPECT_EQ(after - before, 0) << text;
    // The counter does count: exec() builds its result.
    ASSERT_TRUE(p->exec(hit).has_value());
    EXPECT_GT(g_allocations.load(), after);
  }
}

TEST(UrlPattern, CopiesShareTheCompiledForm) {
  Result<UrlPattern> p = UrlPattern::compile("https://example.com/*");
  ASSERT_TRUE(p.ok());
  const UrlPattern copy = p.value();
  EXPECT_EQ(&copy.component(UrlPattern::kPathname), &p->component(UrlPattern::kPathname));
  EXPECT_TRUE(copy.test("https://example.com/x"));
}

// ------------------------------------------------------------------------------------------------
// The grant's widened form.

TEST(WidenedUrlPattern, MatchesTheWorkspaceOriginOnly) {
  Result<UrlPattern> p = compile_widened_url_pattern("https://app.velmiron.com/*");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->pattern(UrlPattern::kPathname), "/*");
  EXPECT_EQ(p->pattern(UrlPattern::kSearch), "*");
  EXPECT_EQ(p->pattern(UrlPattern::kHash), "*");
  EXPECT_EQ(p->pattern(UrlPattern::kPort), "");
  const struct {
    const char* url;
    bool matches;
  } cases[] = {
      {"https://app.velmiron.com/", true},
      {"https://app.velmiron.com", true},
      {"https://app.velmiron.com/workspace?x=1#y", true},
      {"https://app.velmiron.com:443/inbox", true},
      {"https://APP.velmiron.com/inbox", true},
      {"http://app.velmiron.com/", false},
      {"https://app.velmiron.com:8443/", false},
      {"https://evil.com/?https://app.velmiron.com/", false},
      {"https://app.velmiron.com.evil.com/", false},
      {"https://evil.com/app.velmiron.com/", false},
      {"https://xapp.velmiron.com/", false},
      {"https://sub.app.velmiron.com/", false},
      {"wss://app.velmiron.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->test(c.url), c.matches) << c.url;
}

TEST(WidenedUrlPattern, WidensAbsentOrEmptyPathSearchAndHash) {
  for (const char* text :
       {"https://app.velmiron.com", "https://app.velmiron.com/", "https://app.velmiron.com/?#"}) {
    Result<UrlPattern> p = compile_widened_url_pattern(text);
    ASSERT_TRUE(p.ok()) << text << ": " << p.error();
    EXPECT_EQ(p->pattern(UrlPattern::kPathname), "*") << text;
    EXPECT_EQ(p->pattern(UrlPattern::kSearch), "*") << text;
    EXPECT_EQ(p->pattern(UrlPattern::kHash), "*") << text;
    for (const char* url :
         {"https://app.velmiron.com/", "https://app.velmiron.com/a/b/c", "https://app.velmiron.com/a?b=c",
          "https://app.velmiron.com/#frag", "https://app.velmiron.com/x?y#z"}) {
      EXPECT_TRUE(p->test(url)) << text << " on " << url;
    }
    EXPECT_FALSE(p->test("https://velmiron.com/")) << text;
  }
  // Text that is there is kept.
  Result<UrlPattern> p = compile_widened_url_pattern("https://app.velmiron.com/docs?lang=en#top");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->test("https://app.velmiron.com/docs?lang=en#top"));
  EXPECT_FALSE(p->test("https://app.velmiron.com/docs?lang=de#top"));
  EXPECT_FALSE(p->test("https://app.velmiron.com/other?lang=en#top"));
  // The unwidened pattern is narrower.
  Result<UrlPattern> plain = UrlPattern::compile("https://app.velmiron.com/");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->test("https://app.velmiron.com/workspace"));
  EXPECT_FALSE(compile_widened_url_pattern("/relative").ok());
}

// ------------------------------------------------------------------------------------------------
// urlpatterntestdata.json

// Entries whose constructor-string checks are known to fail, keyed by the entry's pattern (as JSON),
// with the reason. This list must not grow; an entry that starts passing must be removed (the test
// fails until it is).
const std::map<std::string, std::string>& known_failures() {
  static const std::map<std::string, std::string> list = {};
  return list;
}

constexpr const char* kComponentNames[] = {"protocol", "username", "password", "hostname",
                                           "port",     "pathname", "search",   "hash"};

bool contains(const nlohmann::json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v == name) return true;
  }
  return false;
}

// The component patterns the harness expects when the entry leaves one out: "" if listed as exactly
// empty, the base URL's component when there is a base (never the username or password), else "*".
std::string expected_component_pattern(const nlohmann::json& entry, std::size_t c,
                                       const std::optional<Url>& base) {
  const nlohmann::json& obj = entry["expected_obj"];
  if (obj.contains(kComponentNames[c])) return obj[kComponentNames[c]].get<std::string>();
  if (entry.contains("exactly_empty_components") &&
      contains(entry["exactly_empty_components"], kComponentNames[c])) {
    return "";
  }
  if (base && c != UrlPattern::kUsername && c != UrlPattern::kPassword) {
    switch (c) {
      case UrlPattern::kProtocol:
        return std::string(base->scheme());
      case UrlPattern::kHostname:
        return std::string(base->hostname());
      case UrlPattern::kPort:
        return std::string(base->port());
      case UrlPattern::kPathname:
        return std::string(base->pathname());
      case UrlPattern::kSearch:
        return std::string(base->query().value_or(""));
      case UrlPattern::kHash:
        return std::string(base->fragment().value_or(""));
      default:
        break;
    }
  }
  return "*";
}

// Runs one entry with a constructor-string pattern; returns the failures (empty when it passes).
std::vector<std::string> run_entry(const nlohmann::json& entry, int& skipped_inputs) {
  std::vector<std::string> failures;
  const nlohmann::json& pattern = entry["pattern"];
  const std::string text = pattern[0].get<std::string>();
  std::optional<std::string> base;
  UrlPattern::Options options;
  const nlohmann::json* options_obj = nullptr;
  if (pattern.size() > 1 && pattern[1].is_string()) {
    base = pattern[1].get<std::string>();
    if (pattern.size() > 2 && pattern[2].is_object()) options_obj = &pattern[2];
  } else if (pattern.size() > 1 && pattern[1].is_object()) {
    options_obj = &pattern[1];  // (input, options): a further argument is not a base URL
  }
  if (options_obj != nullptr && options_obj->contains("ignoreCase")) {
    options.ignore_case = (*options_obj)["ignoreCase"].get<bool>();
  }
  Result<UrlPattern> compiled =
      UrlPattern::compile(text, base ? std::optional<std::string_view>(*base) : std::nullopt, options);
  if (entry.contains("expected_obj") && entry["expected_obj"] == "error") {
    if (compiled.ok()) failures.push_back("compiled, expected an error");
    return failures;
  }
  if (!compiled.ok()) {
    failures.push_back("compile error: " + compiled.error());
    return failures;
  }
  if (entry.contains("expected_obj")) {
    std::optional<Url> base_url;
    if (base) base_url = Url::parse(*base).value();
    for (std::size_t c = 0; c < UrlPattern::kComponentCount; ++c) {
      const std::string want = expected_component_pattern(entry, c, base_url);
      const std::string& got = compiled->pattern(static_cast<UrlPattern::Component>(c));
      if (got != want)
        failures.push_back(std::string(kComponentNames[c]) + " pattern '" + got + "', expected '" + want +
                           "'");
    }
  }
  if (!entry.contains("inputs")) return failures;
  const nlohmann::json& inputs = entry["inputs"];
  bool all_strings = !inputs.empty();
  for (const auto& in : inputs) all_strings = all_strings && in.is_string();
  if (!all_strings) {
    ++skipped_inputs;
    return failures;
  }
  const std::string input = inputs[0].get<std::string>();
  std::optional<std::string> input_base;
  if (inputs.size() > 1) input_base = inputs[1].get<std::string>();
  const auto base_view = input_base ? std::optional<std::string_view>(*input_base) : std::nullopt;
  const nlohmann::json& expected = entry["expected_match"];
  const bool want_match = !expected.is_null();
  if (compiled->test(input, base_view) != want_match) {
    failures.push_back(std::string("test() gave ") + (want_match ? "false" : "true"));
  }
  const auto result = compiled->exec(input, base_view);
  if (result.has_value() != want_match) {
    failures.push_back(std::string("exec() ") + (want_match ? "did not match" : "matched"));
    return failures;
  }
  if (!want_match) return failures;
  for (std::size_t c = 0; c < UrlPattern::kComponentCount; ++c) {
    std::string want_input;
    std::map<std::string, std::optional<std::string>> want_groups;
    if (expected.contains(kComponentNames[c])) {
      const nlohmann::json& e = expected[kComponentNames[c]];
      want_input = e["input"].get<std::string>();
      for (const auto& [name, value] : e["groups"].items()) {
        want_groups[name] =
            value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
      }
    } else if (!(entry.contains("exactly_empty_components") &&
                 contains(entry["exactly_empty_components"], kComponentNames[c]))) {
      want_groups["0"] = "";
    }
    const auto& got = (*result)[c];
    if (got.input != want_input) {
      failures.push_back(std::string(kComponentNames[c]) + " input '" + got.input + "', expected '" +
                         want_input + "'");
    }
    if (got.groups != want_groups) failures.push_back(std::string(kComponentNames[c]) + " groups differ");
  }
  return failures;
}

TEST(UrlPatternTestData, ConstructorStringEntries) {
  std::ifstream f(std::string(VM_TESTDATA_DIR) + "/wpt/urlpatterntestdata.json", std::ios::binary);
  ASSERT_TRUE(f) << "missing urlpatterntestdata.json";
  std::stringstream ss;
  ss << f.rdbuf();
  const nlohmann::json data = nlohmann::json::parse(ss.str());
  int passed = 0;
  int failed = 0;
  int skipped_init_pattern = 0;
  int skipped_no_pattern = 0;
  int skipped_inputs = 0;
  std::map<std::string, std::string> failing;
  for (const nlohmann::json& entry : data) {
    const nlohmann::json& pattern = entry["pattern"];
    if (pattern.empty()) {
      ++skipped_no_pattern;
      continue;
    }
    if (!pattern[0].is_string()) {
      ++skipped_init_pattern;
      continue;
    }
    const std::vector<std::string> failures = run_entry(entry, skipped_inputs);
    const std::string key = pattern.dump();
    if (failures.empty()) {
      ++passed;
      EXPECT_EQ(known_failures().count(key), 0u) << key << " passes now: remove it from the known failures";
      continue;
    }
    ++failed;
    std::string text;
    for (const std::string& f2 : failures) text += (text.empty() ? "" : "; ") + f2;
    failing[key] = text;
    EXPECT_EQ(known_failures().count(key), 1u) << key << ": " << text;
  }
  std::cout << "urlpatterntestdata: " << passed << " passed, " << failed << " failed, "
            << (skipped_init_pattern + skipped_no_pattern) << " skipped (by kind: " << skipped_init_pattern
            << " init-dictionary patterns, " << skipped_no_pattern << " empty patterns); " << skipped_inputs
            << " entries with dictionary inputs ran their pattern checks only\n";
  EXPECT_EQ(passed + failed + skipped_init_pattern + skipped_no_pattern, static_cast<int>(data.size()));
  EXPECT_GT(passed, 50);
}

}  // namespace
}  // namespace support
