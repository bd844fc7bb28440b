// libFuzzer target for the reader of fallback script messages and the reply scripts: any message reads or
// is refused with a message; the reader agrees with the check that builds nothing and with the library's
// reader (the same value of the same types, or the same error); and a payload that reads is written into a
// reply script without failing.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/fail.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/json_reader.hpp"
#include "tests/common/same_typed.hpp"

namespace {

using fuzz_check::fail;

using test_support::same_typed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = shell::json::parse(text);
  auto checked = shell::json::check(text);
  if (parsed.ok() != checked.ok()) fail("the check and the reader disagree");
  if (!parsed && parsed.error() != checked.error()) fail("the check and the reader give other errors");
  auto library = shell::json::detail::parse_with_library(text);
  if (parsed.ok() != library.ok()) fail("the reader and the library's reader disagree");
  if (!parsed && parsed.error() != library.error()) fail("the reader's error is not the library's");
  if (parsed && !same_typed(*parsed, *library)) fail("the reader's value is not the library's");

  auto call = shell::ipc::parse_fallback(text, "https://app.velmiron.com/workspace");
  if (!call) {
    if (call.error().empty()) fail("a refusal without a message");
    if (!parsed && call.error() != parsed.error()) fail("the message's JSON error is not the reader's");
    (void)shell::ipc::console_error_script(call.error());
    return 0;
  }
  if (!parsed) fail("a message that is no JSON was read");
  const auto& payload = std::get<nlohmann::json>(call->body);
  for (bool ok : {true, false}) {
    std::string script =
        shell::ipc::fallback_reply_script(platform::InvokeResponse{ok, payload}, call->callback, call->error);
    if (!script.starts_with("window.__SHELL_INTERNALS__.runCallback(")) fail("a reply that is no callback");
  }
  return 0;
}
