// Unpacking an update package (a gzip-compressed tar archive held in memory) into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace updater {

// The description of a system error in the form "Permission denied (os error 13)".
std::string os_error(int error_number);

// Where an archive entry lands, relative to the extraction folder: the entry's path without its first
// component, as its folder names. Empty and "." components are dropped first. Refused: an absolute path
// and any ".." component. An empty result means the extraction folder itself.
support::Result<std::vector<std::string>> entry_target(std::string_view entry_path);

// Unpacks the package into `folder`, an existing empty folder. Folders, regular files and symbolic
// links are recreated with their permission bits (read, write, execute; no set-id or sticky bits) and
// modification times; owners and extended attributes are not. Sparse files keep their holes. Refused:
// input that is not gzip, a stream or archive that cannot be read, entries whose target lies outside the
// folder (see entry_target), entries at the top level other than folders, hard links, device nodes and
// other special files, and any entry that would be written through a symbolic link, because such a link
// can lead anywhere. On failure whatever was unpacked stays in `folder` for the caller to remove. libarchive
// is opened by the first call; when it cannot be, the error is the loader's text.
support::Result<void> extract_package(std::span<const std::uint8_t> package,
                                      const std::filesystem::path& folder);

}  // namespace updater
