// The reader of JSON text that comes from pages. It refuses text nested deeper than kMaxJsonDepth, so no
// later copy, dump or comparison of a value it gave can recurse without bound, and it can check text
// without building the value.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace shell::json {

// Arrays and objects may nest this deep; one level more is refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The refusal of deeper text.
inline constexpr std::string_view kTooDeep = "JSON nested deeper than 128 levels";

// The value of the text; the error is the JSON reader's message, or kTooDeep.
support::Result<nlohmann::json> parse(std::string_view text);

// Whether the text would parse, with parse()'s error when not; builds nothing.
support::Result<void> check(std::string_view text);

// Destroys the members of a flat array or object (no member is a non-empty array or object) in place.
// The library's destructor moves the members of every array and object it destroys to a stack it
// allocates, so that deep values cannot exhaust the call stack; a flat one needs none. Anything else is
// left as it is.
void release(nlohmann::json& value) noexcept;

namespace detail {
// parse() with the library's reader alone, which parse() falls back on for any text its own quick reader
// does not take. For the tests that hold the two to the same values.
support::Result<nlohmann::json> parse_with_library(std::string_view text);
}  // namespace detail

}  // namespace shell::json
