#include "shell/args.hpp"

namespace shell::args {
namespace {

std::string found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    default:
      return "integer `" + value.dump() + "`";
  }
}

}  // namespace

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

support::Result<const nlohmann::json*> member(std::string_view command, std::string_view key,
                                              const platform::InvokeBody& args, bool required) {
  const auto* json = std::get_if<nlohmann::json>(&args);
  if (json == nullptr) {
    std::string reason = "command ";
    reason.append(command)
        .append(" expected a value for key ")
        .append(key)
        .append(" but the IPC call used a bytes payload");
    return support::Error(invalid(key, command, reason));
  }
  if (json->is_object()) {
    if (auto it = json->find(key); it != json->end()) return &*it;
  }
  if (!required) return static_cast<const nlohmann::json*>(nullptr);
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return support::Error(invalid(key, command, reason));
}

support::Result<std::string> string(std::string_view command, std::string_view key,
                                    const platform::InvokeBody& args) {
  auto value = member(command, key, args);
  if (!value) return support::Error(value.error());
  if (!(*value)->is_string()) {
    return support::Error(invalid(key, command, "invalid type: " + found(**value) + ", expected a string"));
  }
  return (*value)->get<std::string>();
}

support::Result<std::uint32_t> u32(std::string_view command, std::string_view key,
                                   const platform::InvokeBody& args) {
  auto value = member(command, key, args);
  if (!value) return support::Error(value.error());
  const nlohmann::json& v = **value;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFF) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  const bool number = v.is_number();
  return support::Error(
      invalid(key, command,
              std::string(number ? "invalid value: " : "invalid type: ") + found(v) + ", expected u32"));
}

}  // namespace shell::args
