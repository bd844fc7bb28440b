// libFuzzer target for the readers of command arguments, on any JSON value a page can send: each reader
// gives a value or the argument error, and the description of any value is one line of text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fail.hpp"
#include "shell/args.hpp"
#include "shell/json_reader.hpp"

namespace {

using fuzz_check::fail;

void refused_well(const std::string& error, std::string_view key) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `fuzz`: ";
  if (!error.starts_with(prefix) || error.size() == prefix.size())
    fail("an argument error of the wrong form");
}

void describe_all(const nlohmann::json& value) {
  const std::string text = shell::args::describe(value);
  if (text.empty() || text.find('\n') != std::string::npos) fail("a description that is no line");
  if (value.is_structured()) {
    for (const auto& element : value) describe_all(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = shell::json::parse(text);
  if (!parsed) return 0;
  const nlohmann::json& args = *parsed;
  describe_all(args);
  std::vector<std::string> keys = {"url", "count", "label", "path", ""};
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    if (auto s = shell::args::required_string("fuzz", key, &args); !s) refused_well(s.error(), key);
    if (auto s = shell::args::optional_string("fuzz", key, &args); !s) refused_well(s.error(), key);
    if (auto n = shell::args::u32("fuzz", key, &args); !n) {
      refused_well(n.error(), key);
    } else if (!args.is_object() || !args.contains(key)) {
      fail("a number read from no member");
    }
    if (auto m = shell::args::member("fuzz", key, &args, false); !m) refused_well(m.error(), key);
  }
  return 0;
}
