#include "components/updater/json_text.hpp"

#include "support/utf8.hpp"

namespace updater::json_text {

namespace {

constexpr std::size_t kQuoteLimit = 64;

}  // namespace

std::string quote(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && end < kQuoteLimit) end += support::utf8::next(text.substr(end)).length;
  std::string shown(text.substr(0, end));
  std::string out = nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (end < text.size()) out.insert(out.size() - 1, "...");
  return out;
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + quote(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_value(std::string_view name, std::string_view reason) {
  return "invalid value for `" + std::string(name) + "`: " + std::string(reason);
}

}  // namespace updater::json_text
