// URL Pattern Standard: constructor-string parsing, compiling and matching.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/url.hpp"

namespace support {

class UrlPattern {
 public:
  enum Component { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash };
  static constexpr std::size_t kComponentCount = 8;

  struct Options {
    bool ignore_case = false;
  };

  // Compiles a constructor string ("https://example.com/*"), resolved against `base_url` where the
  // string leaves components to it. Errors name the fault (TypeError cases of the standard).
  static Result<UrlPattern> compile(std::string_view constructor_string,
                                    std::optional<std::string_view> base_url = std::nullopt,
                                    Options options = {});

  // The normalized pattern string of one component (what the standard's getters return).
  const std::string& pattern(Component c) const noexcept;

  // Whole-address match. Allocates nothing for patterns without regular-expression groups.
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

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;  // shared: copies of a pattern share the compiled form
};

// The grant's form of a pattern: an absent or empty search or hash becomes "*", and an absent, empty or
// "/" path becomes "*", before compiling the constructor string.
Result<UrlPattern> compile_widened_url_pattern(std::string_view constructor_string);

}  // namespace support
