// libFuzzer target for the release record reader: any body reads to a release or to a one-line error, and
// what it accepts is consistent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "components/updater/release.hpp"
#include "fuzz/fail.hpp"
#include "support/semver.hpp"

namespace {

using fuzz_check::fail;

void check_error(const std::string& error) {
  if (error.empty()) fail("empty error", error);
  if (error.find('\n') != std::string::npos) fail("error is not one line", error);
  if (error.size() > 4096) fail("error is unbounded", error.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto json = updater::parse_json(body);
  if (!json) {
    if (json.error() != updater::kDecodeError) fail("unexpected decoding error", json.error());
    return 0;
  }
  auto release = updater::read_release(*json);
  if (!release) {
    check_error(release.error());
    return 0;
  }
  const std::string version = release->version.to_string();
  auto again = support::semver::parse(version);
  if (!again || !(*again == release->version)) fail("version does not parse back to itself", version);
  if (!release->platforms && (!release->url || !release->signature)) fail("no download accepted", body);
  auto download = updater::choose_download(*release, {"darwin-x86_64-app", "darwin-x86_64"});
  if (!download) check_error(download.error());
  return 0;
}
