#include "shell/args.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace shell::args {
namespace {

using nlohmann::json;

support::Error arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return support::Error(invalid(key, command, reason));
}

// Compact JSON text; invalid UTF-8 in a string is replaced rather than thrown on.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The shortest digits that read back as the same double, written out in plain decimal notation (never an
// exponent) and always with a decimal point: 2.5, 3.0, 100000000000000000000.0, 0.00000015.
std::string plain_decimal(double value) {
  if (!std::isfinite(value)) return dump(json(value));
  // Scientific notation gives the shortest digits: [-]d[.ddd]e(+|-)xx.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return dump(json(value));
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (exponent + 1 >= count) {
    out.append(digits).append(static_cast<std::size_t>(exponent + 1 - count), '0').append(".0");
  } else {
    const auto point = static_cast<std::size_t>(exponent + 1);
    out.append(digits, 0, point).append(".").append(digits, point);
  }
  return out;
}

// A quoted string literal: quotes, backslashes and every control character (C0, DEL, C1) escaped.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  auto hex = [&out](unsigned code) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
    out.append("\\u{").append(digits, end).append("}");
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      hex(byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      hex(static_cast<unsigned char>(text[++i]));  // U+0080 to U+009F
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

support::Error invalid_type(std::string_view command, std::string_view key, const json& found,
                            std::string_view expected) {
  return arg_error(command, key, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

}  // namespace

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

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
      return "floating point `" + plain_decimal(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + string_literal(value.get_ref<const std::string&>());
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

const json* json_of(const platform::InvokeBody& args) {
  return std::get_if<json>(&args);
}

support::Result<const json*> member(std::string_view command, std::string_view key, const json* arguments,
                                    bool required) {
  if (arguments == nullptr) {
    std::string reason = "command ";
    reason.append(command).append(" expected a value for key ").append(key);
    reason.append(" but the IPC call used a bytes payload");
    return arg_error(command, key, reason);
  }
  if (arguments->is_object()) {
    if (auto it = arguments->find(key); it != arguments->end()) return &*it;
  }
  if (!required) return static_cast<const json*>(nullptr);
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return arg_error(command, key, reason);
}

support::Result<const json*> member(std::string_view command, std::string_view key,
                                    const platform::InvokeBody& args, bool required) {
  return member(command, key, json_of(args), required);
}

support::Result<std::string> required_string(std::string_view command, std::string_view key,
                                             const json* arguments) {
  auto found = member(command, key, arguments);
  if (!found) return support::Error(found.error());
  const json& value = **found;
  if (!value.is_string()) return invalid_type(command, key, value, "a string");
  return value.get<std::string>();
}

support::Result<std::string> required_string(std::string_view command, std::string_view key,
                                             const platform::InvokeBody& args) {
  return required_string(command, key, json_of(args));
}

support::Result<std::optional<std::string>> optional_string(std::string_view command, std::string_view key,
                                                            const json* arguments) {
  auto found = member(command, key, arguments, false);
  if (!found) return support::Error(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
  const json& value = **found;
  if (!value.is_string()) return invalid_type(command, key, value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

support::Result<std::optional<std::string>> optional_string(std::string_view command, std::string_view key,
                                                            const platform::InvokeBody& args) {
  return optional_string(command, key, json_of(args));
}

support::Result<std::uint32_t> u32(std::string_view command, std::string_view key, const json* arguments) {
  auto found = member(command, key, arguments);
  if (!found) return support::Error(found.error());
  const json& value = **found;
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

support::Result<std::uint32_t> u32(std::string_view command, std::string_view key,
                                   const platform::InvokeBody& args) {
  return u32(command, key, json_of(args));
}

}  // namespace shell::args
