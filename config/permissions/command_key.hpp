// The name under which a page calls a command: the bare command for one of the application's own, or
// "plugin:<component>|<command>" for a command of a shell component.
#pragma once

#include <string>
#include <string_view>

namespace config {

struct CommandKey {
  static constexpr std::string_view kComponentPrefix = "plugin:";

  // False for an application command, which pages call by its bare name.
  bool of_component = false;
  // The component as pages name it: "window" for the core:window manifest, "notification".
  std::string_view component;
  std::string_view command;

  static constexpr CommandKey application(std::string_view command) noexcept { return {false, {}, command}; }
  static constexpr CommandKey component_command(std::string_view component,
                                                std::string_view command) noexcept {
    return {true, component, command};
  }

  // The key of `command` of the manifest named `manifest`: the application's manifest gives bare names,
  // a core component is named without its "core:" prefix.
  static CommandKey of_manifest(std::string_view manifest, std::string_view command) noexcept;

  // Reads a key as a page sends it. Anything after "plugin:" up to the first "|" is the component and the
  // rest the command (empty without a "|"); a key without the prefix is an application command. The
  // views point into `key`.
  static CommandKey parse(std::string_view key) noexcept;

  // The key's text, which `parse` reads back.
  std::string text() const;

  friend bool operator==(const CommandKey&, const CommandKey&) = default;
};

}  // namespace config
