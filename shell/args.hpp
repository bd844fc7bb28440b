// Readers of the shell's own command arguments, by key, with the shell's argument error:
// "invalid args `<key>` for command `<command>`: <reason>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/invoke.hpp"
#include "support/result.hpp"

namespace shell::args {

std::string invalid(std::string_view key, std::string_view command, std::string_view reason);

// The member of `key`, or the argument error for a bytes payload or a missing key (absent when optional).
support::Result<const nlohmann::json*> member(std::string_view command, std::string_view key,
                                              const platform::InvokeBody& args, bool required = true);

support::Result<std::string> string(std::string_view command, std::string_view key,
                                    const platform::InvokeBody& args);
support::Result<std::uint32_t> u32(std::string_view command, std::string_view key,
                                   const platform::InvokeBody& args);

}  // namespace shell::args
