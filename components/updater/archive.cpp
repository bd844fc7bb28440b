#include "components/updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace updater {

std::string os_error(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

using support::Error;
using support::Result;

// An entry path as it may appear in one line of an error text.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(std::min<std::size_t>(text.size(), 200));
  for (char c : text.substr(0, 200)) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (text.size() > 200) out += "...";
  return out;
}

Error leads_outside(std::string_view path) {
  return Error("archive entry `" + printable(path) + "` leads outside the extraction folder");
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::string archive_failure(archive* a) {
  if (const char* text = archive_error_string(a)) return text;
  if (int e = archive_errno(a); e > 0) return os_error(e);
  return "the update package cannot be read";
}

bool is_symlink_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<void> write_all(int fd, const void* data, std::size_t size, std::int64_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error(errno));
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return support::ok();
}

// A folder entry's attributes, applied once everything inside it has been written (writing a child
// changes a folder's modification time, and a read-only folder could not take children).
struct FolderAttributes {
  std::vector<std::string> parts;
  mode_t mode;
  timespec mtime;
};

class Extractor {
 public:
  explicit Extractor(int root) : root_(root) {}

  Result<void> entry(archive* a, archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return Error("archive entry without a path");
    std::string_view path = raw;
    auto target = entry_target(path);
    if (!target) return Error(target.error());
    const std::vector<std::string>& parts = *target;

    if (archive_entry_hardlink(e) != nullptr) {
      return Error("archive entry `" + printable(path) +
                   "` is a hard link, which an update package may not hold");
    }
    const mode_t type = archive_entry_filetype(e);
    const auto mode = static_cast<mode_t>(archive_entry_perm(e) & 0777);
    timespec mtime{0, UTIME_OMIT};
    if (archive_entry_mtime_is_set(e)) mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};

    if (type == AE_IFDIR) return folder(path, parts, mode, mtime);
    if (type != AE_IFREG && type != AE_IFLNK) {
      return Error("archive entry `" + printable(path) +
                   "` is a device node or another special file, which an update package may not hold");
    }
    if (parts.empty()) {
      return Error("archive entry `" + printable(path) + "` lies beside the package's top folder");
    }
    auto dir = parent(path, parts);
    if (!dir) return Error(dir.error());
    const char* name = parts.back().c_str();
    const timespec times[2] = {mtime, mtime};
    // Created anew, never opened through what is there; an existing copy is replaced, a folder is not
    // (unlinkat refuses it). The removal is tried only when the name is taken, which is rare.
    auto create = [&](const auto& make) -> Result<void> {
      if (make() == 0) return support::ok();
      if (errno != EEXIST) return Error(os_error(errno));
      if (::unlinkat(*dir, name, 0) != 0) return Error(os_error(errno));
      if (make() != 0) return Error(os_error(errno));
      return support::ok();
    };
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(e);
      if (link == nullptr) link = archive_entry_symlink_utf8(e);
      if (link == nullptr) return Error("archive entry `" + printable(path) + "` is a link without a target");
      if (auto made = create([&] { return ::symlinkat(link, *dir, name); }); !made) return made;
      if (::utimensat(*dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) return Error(os_error(errno));
      return support::ok();
    }
    Fd file;
    auto opened = create([&] {
      file = Fd(::openat(*dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return file ? 0 : -1;
    });
    if (!opened) return opened;
    std::int64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Error(archive_failure(a));
      if (auto written = write_all(file.get(), block, size, offset); !written) return written;
      end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
    }
    // A sparse file's trailing hole.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > end) {
      if (::ftruncate(file.get(), static_cast<off_t>(archive_entry_size(e))) != 0)
        return Error(os_error(errno));
    }
    if (::fchmod(file.get(), mode) != 0) return Error(os_error(errno));
    if (::futimens(file.get(), times) != 0) return Error(os_error(errno));
    return support::ok();
  }

  // Applies the folder entries' attributes, innermost (latest) first.
  Result<void> finish() {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const timespec times[2] = {it->mtime, it->mtime};
      if (it->parts.empty()) {
        if (::fchmod(root_, it->mode) != 0 || ::futimens(root_, times) != 0) return Error(os_error(errno));
        continue;
      }
      auto dir = parent({}, it->parts);
      if (!dir) return Error(dir.error());
      const char* name = it->parts.back().c_str();
      // Folders are never replaced during the unpacking, so this is still the folder made for the entry.
      if (::fchmodat(*dir, name, it->mode, 0) != 0) return Error(os_error(errno));
      if (::utimensat(*dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) return Error(os_error(errno));
    }
    return support::ok();
  }

 private:
  Result<void> folder(std::string_view path, const std::vector<std::string>& parts, mode_t mode,
                      timespec mtime) {
    if (!parts.empty()) {
      auto dir = parent(path, parts);
      if (!dir) return Error(dir.error());
      const char* name = parts.back().c_str();
      if (::mkdirat(*dir, name, 0700) != 0) {
        int err = errno;
        if (err != EEXIST) return Error(os_error(err));
        struct stat st {};
        if (::fstatat(*dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error(os_error(errno));
        if (S_ISLNK(st.st_mode)) return leads_outside(path);
        if (!S_ISDIR(st.st_mode)) return Error(os_error(EEXIST));
      }
    }
    folders_.push_back({parts, mode, mtime});
    return support::ok();
  }

  // The folder that holds the target (all parts but the last), its missing folders created with mode
  // 0777 less the file-creation mask. Every step refuses a symbolic link: the archive may have put one
  // there, and writing through it could reach any place. The last folder opened is kept for the next
  // entry, which in a package usually lies in the same folder.
  Result<int> parent(std::string_view path, const std::vector<std::string>& parts) {
    const std::size_t count = parts.size() - 1;
    if (count == 0) return root_;
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      key += parts[i];
      key.push_back('/');
    }
    if (cached_ && key == cached_key_) return cached_.get();
    cached_ = Fd();
    const bool create = !path.empty();
    Fd current;
    for (std::size_t i = 0; i < count; ++i) {
      const int at = current ? current.get() : root_;
      const char* name = parts[i].c_str();
      constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int next = ::openat(at, name, kFlags);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return Error(os_error(errno));
        next = ::openat(at, name, kFlags);
      }
      if (next < 0) {
        int err = errno;
        if ((err == ENOTDIR || err == ELOOP) && is_symlink_at(at, name))
          return leads_outside(path.empty() ? key : path);
        return Error(os_error(err));
      }
      current = Fd(next);
    }
    cached_key_ = std::move(key);
    cached_ = std::move(current);
    return cached_.get();
  }

  int root_;
  std::string cached_key_;
  Fd cached_;
  std::vector<FolderAttributes> folders_;
};

}  // namespace

Result<std::vector<std::string>> entry_target(std::string_view entry_path) {
  if (!entry_path.empty() && entry_path.front() == '/') return leads_outside(entry_path);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= entry_path.size()) {
    std::size_t slash = entry_path.find('/', start);
    if (slash == std::string_view::npos) slash = entry_path.size();
    std::string_view part = entry_path.substr(start, slash - start);
    if (part == "..") return leads_outside(entry_path);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

Result<void> extract_package(std::span<const std::uint8_t> package, const std::filesystem::path& folder) {
  // Checked here because the reader would take a tar archive without compression as well.
  if (package.size() < 2 || package[0] != 0x1f || package[1] != 0x8b) return Error("invalid gzip header");
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  if (!reader) return Error(os_error(ENOMEM));
  archive* a = reader.get();
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK) {
    return Error(archive_failure(a));
  }
  if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK)
    return Error(archive_failure(a));
  // One gzip layer over the tar archive, nothing else (the reader would peel any number of layers).
  if (archive_filter_count(a) != 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return Error("the update package is not a gzip-compressed tar archive");
  }

  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return Error(os_error(errno));
  Extractor extractor(root.get());
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Error(archive_failure(a));
    if (auto written = extractor.entry(a, entry); !written) return written;
  }
  return extractor.finish();
}

}  // namespace updater
