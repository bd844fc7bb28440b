// libFuzzer target for the single-instance hand-over message: any bytes either decode or are dropped as
// not UTF-8, never crash; bytes with the 0x00 0x00 pair encode back to themselves from what they decode to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "components/single_instance/message.hpp"
#include "fuzz/fail.hpp"
#include "support/utf8.hpp"

using fuzz_check::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = single_instance::decode_message(bytes);
  if (message.has_value() != support::utf8::is_valid(bytes)) fail("decoding does not follow UTF-8 validity");
  if (!message) return 0;
  if (message->arguments.empty()) fail("no argument at all");
  const std::string again = single_instance::encode_message(message->working_folder, message->arguments);
  if (bytes.find(std::string_view("\0\0", 2)) != std::string_view::npos) {
    if (again != bytes) fail("a message does not encode back to its bytes");
  } else if (again != std::string_view("\0\0", 2)) {
    fail("a text without the pair is not an empty folder and one empty argument");
  }
  return 0;
}
