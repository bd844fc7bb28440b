// A regular-expression engine for the regular part of JavaScript's "v"-flag grammar: characters,
// classes without set operations, ASCII escapes, capturing and non-capturing groups, alternation,
// greedy and lazy quantifiers, ^ $ \b \B. Lookaround, backreferences, named groups, property escapes,
// \u{...}, nested classes and class set operations are refused when an expression is compiled.
//
// Expressions compile to a small automaton run as a Pike VM over code points: time linear in the
// input, no recursion on it, and no allocation in the plain match. The capturing run keeps its threads
// in the backtracking order of JavaScript's matcher, so the captures it reports are JavaScript's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace support {

// Declared outside Regexp so that its default member initializer can serve compile()'s default argument.
struct RegexpOptions {
  // ASCII letters match either case (the "i" flag; outside ASCII no case folding is done).
  bool ignore_case = false;
};

class Regexp {
 public:
  using Options = RegexpOptions;

  // Bounds that keep compiling and the capturing run in reach on any input: capturing groups, levels of
  // parentheses (the parser recurses once per level), the count of a {n,m} quantifier, and the steps of
  // the compiled automaton.
  static constexpr std::size_t kMaxGroups = 256;
  static constexpr std::size_t kMaxNesting = 256;
  static constexpr std::size_t kMaxRepeat = 1000;
  static constexpr std::size_t kMaxSteps = std::size_t{1} << 16;

  // Matches the empty string only.
  Regexp();

  // Errors start "invalid regular expression: " for what JavaScript would reject too, and
  // "unsupported in a regular expression: " for what it accepts but this engine does not.
  static Result<Regexp> compile(std::string_view source, Options options = {});

  std::size_t group_count() const noexcept;

  // Whether the expression matches the whole of `input` (as if it were wrapped in ^(?:...)$). Allocates
  // nothing unless the expression compiles to more than 8192 steps.
  bool full_match(std::string_view input) const;
  // The same, and on a match sets `groups` to one entry per capturing group: the text it captured (a
  // view into `input`), or nullopt for a group that took part in no match.
  bool full_match(std::string_view input, std::vector<std::optional<std::string_view>>& groups) const;

 private:
  struct Program;
  std::shared_ptr<const Program> program_;
};

}  // namespace support
