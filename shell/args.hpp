// Readers of page-command arguments, by key, with the shell's argument error:
// "invalid args `<key>` for command `<command>`: <reason>". The reasons are worded as the JSON reader's:
// "invalid type: floating point `2.5`, expected u32".
//
// `arguments` is the call's JSON value, or nullptr when the page sent a bytes body; the InvokeBody
// overloads take the call's body as it came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/invoke_resolver.hpp"
#include "support/result.hpp"

namespace shell::args {

std::string invalid(std::string_view key, std::string_view command, std::string_view reason);

// How the JSON reader names a value it did not expect: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`" (shortest digits, plain decimal), "string \"3\"" (control characters escaped),
// "sequence", "map".
std::string describe(const nlohmann::json& value);

// The body's JSON value, nullptr for a bytes body.
const nlohmann::json* json_of(const platform::InvokeBody& args);

// The member of `key`. Arguments that are not an object have no members. A bytes body fails for every
// key; a missing key fails when required and gives nullptr otherwise.
support::Result<const nlohmann::json*> member(std::string_view command, std::string_view key,
                                              const nlohmann::json* arguments, bool required = true);
support::Result<const nlohmann::json*> member(std::string_view command, std::string_view key,
                                              const platform::InvokeBody& args, bool required = true);

support::Result<std::string> required_string(std::string_view command, std::string_view key,
                                             const nlohmann::json* arguments);
support::Result<std::string> required_string(std::string_view command, std::string_view key,
                                             const platform::InvokeBody& args);

// Absent or null: no value. The empty string counts as present.
support::Result<std::optional<std::string>> optional_string(std::string_view command, std::string_view key,
                                                            const nlohmann::json* arguments);
support::Result<std::optional<std::string>> optional_string(std::string_view command, std::string_view key,
                                                            const platform::InvokeBody& args);

// A JSON integer from 0 to 4294967295.
support::Result<std::uint32_t> u32(std::string_view command, std::string_view key,
                                   const nlohmann::json* arguments);
support::Result<std::uint32_t> u32(std::string_view command, std::string_view key,
                                   const platform::InvokeBody& args);

}  // namespace shell::args
