// Where a webview's persistent website data (cookies, local storage, IndexedDB, the cache) is kept, and the
// checks made on those folders before a webview is given them. Backends call these; nothing here knows a
// window system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace platform {

// The cookie database inside a store's data folder (SQLite).
inline constexpr std::string_view kCookieFileName = "cookies.sqlite";

struct DataStoreFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// The default persistent store: `<data home>/<name>` and `<cache home>/<name>`. The name is the
// application identifier, so that a renamed or moved executable finds the same store. A name that is not a
// single folder name (empty, ".", "..", or with a "/") gives nothing.
std::optional<DataStoreFolders> default_data_store(const std::filesystem::path& data_home,
                                                   const std::filesystem::path& cache_home,
                                                   std::string_view name);

// Makes the folder and its missing parents (owner-only) and checks that it is a folder this process can
// write to. The error names the folder and says what is wrong with it.
support::Result<void> prepare_folder(const std::filesystem::path& folder);

// A cookie file that is not an SQLite database (cut short by a crash, or another program's file) would
// keep every cookie of this and later runs from being stored. Such a file is renamed to
// `<file>.unreadable` (its bytes kept; an older one of that name is replaced) so that a new database can be
// made in its place. Gives the new name when it moved the file, nothing when the file is absent, empty or a
// database; an error when the file cannot be read or moved.
support::Result<std::optional<std::filesystem::path>> set_aside_unreadable_cookie_file(
    const std::filesystem::path& file);

}  // namespace platform
