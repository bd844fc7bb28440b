// The scripts every page gets at document start, and the scripts the native side evaluates in pages.
// Values go into the script text only as JSON literals, so no page-supplied text can become code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::scripts {

// The window property of the event delivery function, and of the page listener table.
inline constexpr std::string_view kDeliveryFunction = "__internal_unstable_listeners_function_id__";
inline constexpr std::string_view kListenerTable = "__internal_unstable_listeners_object_id__";

// The text of `value` as a JSON string literal that is also safe inside script source: U+2028 and U+2029,
// line terminators in older engines, are escaped. Invalid UTF-8 becomes U+FFFD.
std::string json_literal(std::string_view value);
// Escapes U+2028 and U+2029 in JSON text (they only occur inside its strings, where the escapes mean the
// same), making it safe as script source.
void escape_line_separators(std::string& json_text);
// A JSON value as script source, with the same escaping.
std::string json_source(const nlohmann::json& value);

// Replaces every __TEMPLATE_<name>__ in `script` with the given source text. A placeholder without a value
// is a programming error and aborts.
std::string fill(std::string_view script, std::span<const std::pair<std::string_view, std::string>> values);

struct BridgeSettings {
  std::string invoke_key;
  std::string window_label;
  std::string webview_label;
  nlohmann::json pattern = {{"pattern", "brownfield"}};
  bool freeze_prototype = false;
};

// The bridge's own scripts in injection order: window.ipc, the globals, the request script, the metadata,
// and one script of the pattern, ipc and core (callbacks, invoke, event delivery; with the prototype freeze
// first when asked).
std::vector<std::string> bridge_scripts(const BridgeSettings& settings);

// The shell's component scripts, by name: "notification", "opener", "path", "event_internals", "drag",
// "print".
std::string_view component_script(std::string_view name);

// Delivers one event to the listed page listeners. `event` must be a valid event name and `payload_json`
// JSON text: the event name is written between single quotes as it is.
std::string delivery_script(std::string_view event, std::string_view payload_json,
                            std::span<const std::uint32_t> listener_ids);

}  // namespace shell::scripts
