// libFuzzer target for the window-state file: any text either reads or is refused, never crashes; what a
// document reader refuses is refused too; what reads writes back to a text that reads to the same map.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "components/window_state/file.hpp"
#include "fuzz/fail.hpp"

using fuzz_check::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = window_state::parse(text);
  if (!map) return 0;
  if (!nlohmann::json::accept(text)) fail("a text that is not JSON was read");
  const std::string written = window_state::serialize(*map);
  auto again = window_state::parse(written);
  if (!again) fail("the written text does not read");
  if (*again != *map) fail("the written text reads to another map");
  if (!written.empty() && written.back() == '\n') fail("a final line break");
  return 0;
}
