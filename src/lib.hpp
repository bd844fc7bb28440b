// Start-up of the process and the command dispatcher of the page commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace velmiron_desktop {

// Readers of one page argument by key. `arguments` is the call's JSON value, or nullptr when the page sent
// a bytes body. An error is the complete text the page receives:
// "invalid args `<key>` for command `<command>`: <reason>".
namespace args {

support::Result<std::string> required_string(std::string_view command, std::string_view key,
                                             const nlohmann::json* arguments);
// Absent or null: no value. The empty string counts as present.
support::Result<std::optional<std::string>> optional_string(std::string_view command, std::string_view key,
                                                            const nlohmann::json* arguments);
// A JSON integer from 0 to 4294967295.
support::Result<std::uint32_t> u32(std::string_view command, std::string_view key,
                                   const nlohmann::json* arguments);

}  // namespace args

}  // namespace velmiron_desktop
