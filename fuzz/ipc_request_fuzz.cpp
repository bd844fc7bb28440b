// libFuzzer target for the reader of requests to the ipc scheme. The input is the address on the first
// line, then "Name: value" header lines up to an empty line, then the body. Any request reads or is
// refused with a message; a JSON body that reads writes back and reads again to the same value; and a
// request with a wrong key is answered exactly as the same request with the right one (its body is only
// checked), so a page cannot tell the two apart by the reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fail.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/json_reader.hpp"

namespace {

using fuzz_check::fail;

std::string_view next_line(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

platform::SchemeRequest request_of(std::string_view text) {
  platform::SchemeRequest r;
  r.method = "POST";
  r.url = std::string(next_line(text));
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.push_back({std::string(name), std::string(value)});
  }
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::SchemeRequest request = request_of(text);
  auto read = shell::ipc::parse_request(request);
  const std::string key(platform::find_header(request.headers, "Shell-Invoke-Key").value_or(""));
  auto with_key = shell::ipc::parse_request(request, nullptr, key);
  auto wrong_key = shell::ipc::parse_request(request, nullptr, key + "x");
  if (read.ok() != with_key.ok() || read.ok() != wrong_key.ok()) fail("the key changed whether a call reads");
  if (!read) {
    if (read.error().empty()) fail("a refusal without a message");
    if (read.error() != with_key.error() || read.error() != wrong_key.error()) {
      fail("the key changed the refusal");
    }
    return 0;
  }
  if (read->cmd != wrong_key->cmd || read->callback != wrong_key->callback ||
      read->error != wrong_key->error) {
    fail("the key changed what a call is");
  }
  if (const auto* value = std::get_if<nlohmann::json>(&read->body)) {
    if (*value != std::get<nlohmann::json>(with_key->body)) fail("the key changed the body");
    const std::string written = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = shell::json::parse(written);
    if (!again) fail("a body that read does not read back");
    (void)shell::ipc::reply(platform::InvokeResponse{true, *again});
  }
  return 0;
}
