// The page scripts of shell/scripts, compiled into the program.
#pragma once

#include <optional>
#include <string_view>

namespace shell::embedded {

// The text of the script file `name` (without ".js"), or nullopt.
std::optional<std::string_view> script(std::string_view name) noexcept;

}  // namespace shell::embedded
