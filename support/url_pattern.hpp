// URL Pattern Standard: constructor-string parsing, compiling and matching.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/regexp.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace support {

// One component of a pattern (the pathname, say): its pattern string parsed into parts, the normalized
// pattern string, and a matcher for the component's input. The matcher runs the standard's regular
// expression for the component on support::Regexp: linear time, and no allocation in test().
// Regexp groups may use the regular part of the regular-expression grammar; patterns whose regexp groups
// use more (lookaround, backreferences, named groups, property escapes, class set operations) are
// refused when compiled, and so are components with more than 256 groups or with parentheses nested
// more than 256 deep.
class UrlPatternComponent {
 public:
  struct Options {
    char delimiter = '\0';  // what a segment wildcard stops at: '/' for paths, '.' for hosts, '\0' none
    char prefix = '\0';     // the character that a group takes as its prefix: '/' for paths
    bool ignore_case = false;
  };
  // Canonicalizes one piece of the component's fixed text (the standard's encoding callback); null
  // leaves the text as it is.
  using Encoder = Result<std::string> (*)(std::string_view);

  // Matches the empty string only (the compiled form of the pattern "").
  UrlPatternComponent();

  static Result<UrlPatternComponent> compile(std::string_view pattern, Encoder encoder, Options options);

  // The normalized pattern string.
  const std::string& pattern() const noexcept { return pattern_; }
  // The standard's regular expression for the component ("^...$").
  const std::string& regular_expression() const noexcept { return regexp_; }
  // One name per group, in order; unnamed groups are numbered from "0".
  const std::vector<std::string>& group_names() const noexcept { return names_; }
  bool has_regexp_groups() const noexcept { return has_regexp_groups_; }

  // Allocates nothing unless the component compiles to more than 8192 steps.
  bool test(std::string_view input) const;
  // On a match, sets `groups` to one value per group name; a group that took part in no match is nullopt.
  bool exec(std::string_view input, std::vector<std::optional<std::string>>& groups) const;

 private:
  std::string pattern_;
  std::string regexp_;
  std::vector<std::string> names_;
  bool has_regexp_groups_ = false;
  bool ignore_case_ = false;
  Regexp matcher_;
  enum class Shape : std::uint8_t { kGeneral, kFixedText, kFixedTextThenAnything };
  Shape shape_ = Shape::kFixedText;  // the default component is the fixed text ""
  std::string fixed_text_;
};

// Declared outside UrlPattern so that its default member initializer can serve UrlPattern's default
// arguments.
struct UrlPatternOptions {
  bool ignore_case = false;
};

class UrlPattern {
 public:
  enum Component { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash };
  static constexpr std::size_t kComponentCount = 8;

  using Options = UrlPatternOptions;

  // Compiles a constructor string ("https://example.com/*"), resolved against `base_url` where the
  // string leaves components to it. Errors name the fault (TypeError cases of the standard).
  static Result<UrlPattern> compile(std::string_view constructor_string,
                                    std::optional<std::string_view> base_url = std::nullopt,
                                    Options options = {});

  // The normalized pattern string of one component (what the standard's getters return).
  const std::string& pattern(Component c) const noexcept;

  // Whole-address match. Allocates nothing (unless a component compiles to more than 8192 steps, which
  // takes a pattern thousands of characters long).
  bool test(const Url& url) const;
  // Parses `input` (against `base_url`) first; false when it is not a URL.
  bool test(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;

  struct ComponentResult {
    std::string input;
    std::map<std::string, std::optional<std::string>> groups;  // unmatched optional groups are nullopt
  };
  using MatchResult = std::array<ComponentResult, kComponentCount>;
  // The standard's exec(): nullopt when the address does not match.
  std::optional<MatchResult> exec(const Url& url) const;
  std::optional<MatchResult> exec(std::string_view input,
                                  std::optional<std::string_view> base_url = std::nullopt) const;

  bool has_regexp_groups() const noexcept;

  // The compiled component (for callers that match one component alone).
  const UrlPatternComponent& component(Component c) const noexcept;

  // The components of a constructor string before compiling: what the string sets, unset ones absent.
  using Init = std::array<std::optional<std::string>, kComponentCount>;
  static Result<Init> parse_constructor_string(std::string_view constructor_string);
  // Compiles parsed components (the standard's "create" after the string is parsed).
  static Result<UrlPattern> compile_init(const Init& init, std::optional<std::string_view> base_url,
                                         Options options = {});

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;  // shared: copies of a pattern share the compiled form
};

// The grant's form of a pattern: an absent or empty search or hash becomes "*", and an absent, empty or
// "/" path becomes "*", before compiling the constructor string.
Result<UrlPattern> compile_widened_url_pattern(std::string_view constructor_string);

}  // namespace support
