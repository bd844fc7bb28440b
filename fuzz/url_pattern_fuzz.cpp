// libFuzzer target for URL patterns: compiling any constructor string, plain or widened, with or without
// a base URL, and matching any address against what compiles, never fails badly; test() and exec()
// agree.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/url_pattern.hpp"

namespace {

constexpr std::string_view kBase = "https://h.example/a/b?q#f";

}  // namespace

// Input: one selector byte, then the constructor string, then U+0001 and the address to match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  std::string_view pattern(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view address;
  if (const std::size_t sep = pattern.find('\x01'); sep != std::string_view::npos) {
    address = pattern.substr(sep + 1);
    pattern = pattern.substr(0, sep);
  }
  support::UrlPattern::Options options;
  options.ignore_case = (selector & 1) != 0;
  const std::optional<std::string_view> base = (selector & 4) != 0 ? std::optional(kBase) : std::nullopt;
  auto compiled = (selector & 2) != 0 ? support::compile_widened_url_pattern(pattern)
                                      : support::UrlPattern::compile(pattern, base, options);
  if (!compiled.ok()) {
    if (compiled.error().empty()) std::abort();  // a failure must say what was wrong
    return 0;
  }
  const bool matched = compiled->test(address, kBase);
  if (matched != compiled->exec(address, kBase).has_value()) std::abort();
  return 0;
}
