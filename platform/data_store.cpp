#include "platform/data_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace platform {

namespace {

// Every SQLite 3 database file begins with these 16 bytes.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

std::string describe(const std::filesystem::path& path, const std::string& why) {
  return path.string() + ": " + why;
}

}  // namespace

std::optional<DataStoreFolders> default_data_store(const std::filesystem::path& data_home,
                                                   const std::filesystem::path& cache_home,
                                                   std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return DataStoreFolders{data_home / name, cache_home / name};
}

support::Result<void> prepare_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return support::Error("no folder");
  std::error_code ec;
  // Parents first, one by one, so that each new folder is the owner's only.
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return support::Error(describe(built, std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return support::Error(describe(folder, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return support::Error(describe(folder, "not a folder"));
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    return support::Error(describe(folder, std::strerror(errno)));
  }
  return {};
}

support::Result<std::optional<std::filesystem::path>> set_aside_unreadable_cookie_file(
    const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::filesystem::path>();
    return support::Error(describe(file, std::strerror(errno)));
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) return std::optional<std::filesystem::path>();
  bool database = false;
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return support::Error(describe(file, "cannot be read"));
    std::array<char, kSqliteHeader.size()> head{};
    in.read(head.data(), head.size());
    database = in.gcount() == static_cast<std::streamsize>(head.size()) &&
               std::string_view(head.data(), head.size()) == kSqliteHeader;
  }
  if (database) return std::optional<std::filesystem::path>();
  std::filesystem::path aside = file;
  aside += ".unreadable";
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(aside, ec))) {
    return support::Error(describe(aside, "is a folder"));
  }
  std::filesystem::rename(file, aside, ec);
  if (ec) return support::Error(describe(file, ec.message()));
  return std::optional<std::filesystem::path>(aside);
}

}  // namespace platform
