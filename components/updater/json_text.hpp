// How the updater's JSON readers name a value in their error texts ("invalid type: integer `5`, expected a
// string"). Quoted strings are cut short so that an error stays one short line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace updater::json_text {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "an array", "an object".
std::string describe(const nlohmann::json& value);

// "invalid type: <describe(value)>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// "missing field `<name>`", "duplicate field `<name>`", "invalid value for `<name>`: <reason>".
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_value(std::string_view name, std::string_view reason);

// A JSON string literal of `text` with at most about 64 bytes of it, cut at a character boundary.
std::string quote(std::string_view text);

}  // namespace updater::json_text
