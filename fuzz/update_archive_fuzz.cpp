// The update package reader: the input is a tar stream (gzip-compressed here, so that the fuzzer works on
// the archive's own structure), unpacked into a fresh folder. Besides memory errors, any entry that lands
// beside that folder (an escape) stops the run. The path rule is also fed the input as an entry path.
#include <zlib.h>

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "components/updater/archive.hpp"

namespace {

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<std::uint8_t> out(deflateBound(&z, size) + 32);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::filesystem::path& sandbox() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "update-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)updater::entry_target(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size > (1u << 20)) return 0;

  const auto& box = sandbox();
  const auto folder = box / "in";
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  (void)updater::extract_package(gzip(data, size), folder);
  for (const auto& entry : std::filesystem::directory_iterator(box, ec)) {
    if (entry.path() != folder) std::abort();  // something was written beside the extraction folder
  }
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    // Read-only folders from the archive must not keep the next run from starting afresh.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    ec.clear();
    std::filesystem::remove_all(folder, ec);
    if (ec) std::abort();
  }
  return 0;
}
