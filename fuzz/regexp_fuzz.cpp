// libFuzzer target for the regular-expression engine: compiling any expression, case-sensitive or not,
// and matching any input against what compiles, never fails badly; the plain and the capturing run
// agree, and every capture is a piece of the input.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "support/regexp.hpp"

// Input: one selector byte, then the expression, then U+0001 and the input to match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view input;
  if (const std::size_t sep = source.find('\x01'); sep != std::string_view::npos) {
    input = source.substr(sep + 1);
    source = source.substr(0, sep);
  }
  auto compiled = support::Regexp::compile(source, {.ignore_case = (selector & 1) != 0});
  if (!compiled.ok()) {
    if (compiled.error().empty()) std::abort();  // a failure must say what was wrong
    return 0;
  }
  std::vector<std::optional<std::string_view>> groups;
  const bool matched = compiled->full_match(input, groups);
  if (matched != compiled->full_match(input)) std::abort();
  if (!matched) return 0;
  if (groups.size() != compiled->group_count()) std::abort();
  for (const std::optional<std::string_view>& g : groups) {
    if (g && (g->data() < input.data() || g->data() + g->size() > input.data() + input.size())) std::abort();
  }
  return 0;
}
