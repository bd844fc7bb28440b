#include "src/lib.hpp"

#include <limits>
#include <utility>

namespace velmiron_desktop {

namespace args {
namespace {

using nlohmann::json;

support::Error arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return support::Error(std::move(text));
}

// Compact JSON text; invalid UTF-8 in a string is replaced rather than thrown on.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// How the JSON reader names a value it did not expect: "integer `-1`", "string \"3\"", "map", ...
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + dump(value) + "`";
    case json::value_t::string:
      return "string " + dump(value);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "unknown value";
}

support::Error invalid_type(std::string_view command, std::string_view key, const json& found,
                            std::string_view expected) {
  return arg_error(command, key, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// The member under `key`, nullptr when absent (arguments that are not an object have no members). A bytes
// body fails for every key.
support::Result<const json*> lookup(std::string_view command, std::string_view key, const json* arguments) {
  if (arguments == nullptr) {
    std::string reason = "command ";
    reason.append(command).append(" expected a value for key ").append(key);
    reason.append(" but the IPC call used a bytes payload");
    return arg_error(command, key, reason);
  }
  if (!arguments->is_object()) return static_cast<const json*>(nullptr);
  auto it = arguments->find(key);
  if (it == arguments->end()) return static_cast<const json*>(nullptr);
  return &*it;
}

support::Error missing(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return arg_error(command, key, reason);
}

}  // namespace

support::Result<std::string> required_string(std::string_view command, std::string_view key,
                                             const json* arguments) {
  auto member = lookup(command, key, arguments);
  if (!member) return support::Error(member.error());
  if (*member == nullptr) return missing(command, key);
  const json& value = **member;
  if (!value.is_string()) return invalid_type(command, key, value, "a string");
  return value.get<std::string>();
}

support::Result<std::optional<std::string>> optional_string(std::string_view command, std::string_view key,
                                                            const json* arguments) {
  auto member = lookup(command, key, arguments);
  if (!member) return support::Error(member.error());
  if (*member == nullptr || (*member)->is_null()) return std::optional<std::string>();
  const json& value = **member;
  if (!value.is_string()) return invalid_type(command, key, value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

support::Result<std::uint32_t> u32(std::string_view command, std::string_view key, const json* arguments) {
  auto member = lookup(command, key, arguments);
  if (!member) return support::Error(member.error());
  if (*member == nullptr) return missing(command, key);
  const json& value = **member;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= max) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint32_t>(n);
  } else {
    return invalid_type(command, key, value, "u32");
  }
  return arg_error(command, key, "invalid value: integer `" + dump(value) + "`, expected u32");
}

}  // namespace args

}  // namespace velmiron_desktop
