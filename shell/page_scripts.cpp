#include "shell/page_scripts.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/embedded_scripts.hpp"

namespace shell::scripts {
namespace {

std::string_view embedded(std::string_view name) {
  auto text = embedded::script(name);
  if (!text) {
    std::fprintf(stderr, "page script %.*s is not built in\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *text;
}

}  // namespace

void escape_line_separators(std::string& text) {
  for (std::size_t at = text.find("\xE2\x80"); at != std::string::npos; at = text.find("\xE2\x80", at + 1)) {
    if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      text.replace(at, 3, text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    }
  }
}

std::string json_source(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  escape_line_separators(text);
  return text;
}

std::string json_literal(std::string_view value) {
  return json_source(nlohmann::json(std::string(value)));
}

std::string fill(std::string_view script, std::span<const std::pair<std::string_view, std::string>> values) {
  static constexpr std::string_view kPrefix = "__TEMPLATE_";
  std::string out;
  out.reserve(script.size() + 64);
  std::size_t from = 0;
  for (std::size_t at = script.find(kPrefix); at != std::string_view::npos; at = script.find(kPrefix, from)) {
    std::size_t end = at + kPrefix.size();
    while (end < script.size() && (script[end] == '_' || (script[end] >= 'a' && script[end] <= 'z'))) ++end;
    std::string_view run = script.substr(at + kPrefix.size(), end - at - kPrefix.size());
    if (run.size() < 3 || !run.ends_with("__")) {
      out.append(script.substr(from, end - from));
      from = end;
      continue;
    }
    std::string_view name = run.substr(0, run.size() - 2);
    const std::string* value = nullptr;
    for (const auto& [key, text] : values) {
      if (key == name) value = &text;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "no value for script placeholder %.*s\n", static_cast<int>(name.size()),
                   name.data());
      std::abort();
    }
    out.append(script.substr(from, at - from));
    out.append(*value);
    from = end;
  }
  out.append(script.substr(from));
  return out;
}

std::vector<std::string> bridge_scripts(const BridgeSettings& settings) {
  using Values = std::pair<std::string_view, std::string>;
  std::vector<std::string> scripts;
  scripts.emplace_back(embedded("ipc"));
  scripts.emplace_back(embedded("init"));
  const Values key[] = {{"invoke_key", json_literal(settings.invoke_key)}};
  scripts.push_back(fill(embedded("request"), key));
  const Values labels[] = {{"window_label", json_literal(settings.window_label)},
                           {"webview_label", json_literal(settings.webview_label)}};
  scripts.push_back(fill(embedded("metadata"), labels));

  std::string bundle;
  if (settings.freeze_prototype) {
    bundle.append(embedded("freeze_prototype")).append("\n");
  }
  const Values pattern[] = {{"pattern", json_source(settings.pattern)}};
  bundle.append(fill(embedded("pattern"), pattern)).append("\n");
  bundle.append(embedded("ipc_brownfield")).append("\n");
  bundle.append(embedded("core"));
  scripts.push_back(std::move(bundle));
  return scripts;
}

std::string_view component_script(std::string_view name) {
  return embedded(name);
}

std::string delivery_script(std::string_view event, std::string_view payload_json,
                            std::span<const std::uint32_t> listener_ids) {
  std::string ids = "[";
  for (std::size_t i = 0; i < listener_ids.size(); ++i) {
    if (i > 0) ids += ',';
    ids += std::to_string(listener_ids[i]);
  }
  ids += ']';
  std::string script;
  script.reserve(96 + kDeliveryFunction.size() + event.size() + payload_json.size() + ids.size());
  script.append("(function () { const fn = window['")
      .append(kDeliveryFunction)
      .append("']; fn && fn({event: '")
      .append(event)
      .append("', payload: ")
      .append(payload_json)
      .append("}, ")
      .append(ids)
      .append(") })()");
  return script;
}

}  // namespace shell::scripts
