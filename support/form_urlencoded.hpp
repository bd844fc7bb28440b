// application/x-www-form-urlencoded as the WHATWG URL Standard defines it: the parser that turns a query
// or body into ordered name/value pairs and the serializer that writes them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::form_urlencoded {

using Pair = std::pair<std::string, std::string>;

// Splits at "&" (empty sequences skipped), each sequence at its first "=" (no "=" gives an empty value),
// turns "+" into a space, decodes percent escapes (a "%" not followed by two hex digits stays as it is),
// and UTF-8 decodes the bytes, invalid sequences becoming U+FFFD. Never fails: every input parses.
std::vector<Pair> parse(std::string_view input);

// The value of the first pair whose decoded name equals `name` (an empty value counts), else nullopt.
std::optional<std::string> first_value(std::string_view input, std::string_view name);

// The byte serializer: ASCII letters, digits and "*-._" stay, a space becomes "+", every other byte
// becomes "%" and two upper-case hex digits. Appends to `out`.
void serialize_component(std::string_view bytes, std::string& out);
std::string serialize_component(std::string_view bytes);

// name=value pairs, each side through serialize_component, joined by "&".
std::string serialize(const std::vector<Pair>& pairs);

}  // namespace support::form_urlencoded
