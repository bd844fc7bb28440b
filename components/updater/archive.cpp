#include "components/updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "components/updater/shared_library.hpp"

namespace updater {

std::string os_error(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

using support::Error;
using support::Result;

// libarchive's functions, named and typed as the library declares them, from the library opened by the
// first unpacking.
// clang-format off
#define VM_LIBARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_read_open_memory) \
  X(archive_filter_count) \
  X(archive_filter_code) \
  X(archive_read_next_header) \
  X(archive_read_data_block) \
  X(archive_error_string) \
  X(archive_errno) \
  X(archive_entry_pathname) \
  X(archive_entry_pathname_utf8) \
  X(archive_entry_hardlink) \
  X(archive_entry_filetype) \
  X(archive_entry_perm) \
  X(archive_entry_mtime_is_set) \
  X(archive_entry_mtime) \
  X(archive_entry_mtime_nsec) \
  X(archive_entry_symlink) \
  X(archive_entry_symlink_utf8) \
  X(archive_entry_size_is_set) \
  X(archive_entry_size)
// clang-format on
struct Libarchive {
  VM_LIBARCHIVE_FUNCTIONS(VM_LIBRARY_MEMBER)
};

// Opened and bound once, by whichever unpacking comes first.
const Result<Libarchive>& libarchive() {
  static const Result<Libarchive> loaded = load_functions<Libarchive>(
      "libarchive.so.13",
      [](SharedLibrary& library, Libarchive& table) { VM_LIBARCHIVE_FUNCTIONS(VM_BIND_LIBRARY_MEMBER) });
  return loaded;
}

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

std::string archive_failure(const Libarchive& f, archive* a) {
  if (const char* text = f.archive_error_string(a)) return text;
  if (int e = f.archive_errno(a); e > 0) return os_error(e);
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

// What the reader knows of an entry from its header, in the form the writer acts on.
struct EntryHead {
  std::optional<std::string> path;
  bool hard_link = false;
  mode_t type = 0;
  mode_t mode = 0;
  timespec mtime{0, UTIME_OMIT};
  std::optional<std::string> link;  // a symbolic link's target
  std::optional<std::int64_t> size;
};

EntryHead read_head(const Libarchive& f, archive_entry* e) {
  EntryHead head;
  const char* raw = f.archive_entry_pathname(e);
  if (raw == nullptr) raw = f.archive_entry_pathname_utf8(e);
  if (raw != nullptr) head.path = raw;
  head.hard_link = f.archive_entry_hardlink(e) != nullptr;
  head.type = f.archive_entry_filetype(e);
  head.mode = static_cast<mode_t>(f.archive_entry_perm(e) & 0777);
  if (f.archive_entry_mtime_is_set(e)) head.mtime = {f.archive_entry_mtime(e), f.archive_entry_mtime_nsec(e)};
  if (head.type == AE_IFLNK) {
    const char* link = f.archive_entry_symlink(e);
    if (link == nullptr) link = f.archive_entry_symlink_utf8(e);
    if (link != nullptr) head.link = link;
  }
  if (f.archive_entry_size_is_set(e)) head.size = f.archive_entry_size(e);
  return head;
}

// Writes the entries into the extraction folder, in archive order: each entry's head, then (for a
// regular file) its data blocks, then its end.
class Extractor {
 public:
  explicit Extractor(int root) : root_(root) {}

  Result<void> begin(const EntryHead& head) {
    file_ = Fd();
    if (!head.path) return Error("archive entry without a path");
    const std::string& path = *head.path;
    auto target = entry_target(path);
    if (!target) return Error(target.error());
    const std::vector<std::string>& parts = *target;

    if (head.hard_link) {
      return Error("archive entry `" + printable(path) +
                   "` is a hard link, which an update package may not hold");
    }
    const mode_t type = head.type;
    const timespec mtime = head.mtime;

    if (type == AE_IFDIR) return folder(path, parts, head.mode, mtime);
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
      if (!head.link) return Error("archive entry `" + printable(path) + "` is a link without a target");
      const char* link = head.link->c_str();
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
    file_ = std::move(file);
    file_end_ = 0;
    file_size_ = head.size;
    file_mode_ = head.mode;
    file_mtime_ = mtime;
    return support::ok();
  }

  // A block of the regular file begun last.
  Result<void> data(const void* block, std::size_t size, std::int64_t offset) {
    if (!file_) return support::ok();
    if (auto written = write_all(file_.get(), block, size, offset); !written) return written;
    file_end_ = std::max<std::int64_t>(file_end_, offset + static_cast<std::int64_t>(size));
    return support::ok();
  }

  // The end of the entry begun last: a regular file gets its length, mode and times.
  Result<void> end() {
    if (!file_) return support::ok();
    Fd file = std::move(file_);
    // A sparse file's trailing hole.
    if (file_size_ && *file_size_ > file_end_) {
      if (::ftruncate(file.get(), static_cast<off_t>(*file_size_)) != 0) return Error(os_error(errno));
    }
    const timespec times[2] = {file_mtime_, file_mtime_};
    if (::fchmod(file.get(), file_mode_) != 0) return Error(os_error(errno));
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
  // The regular file being written.
  Fd file_;
  std::int64_t file_end_ = 0;
  std::optional<std::int64_t> file_size_;
  mode_t file_mode_ = 0;
  timespec file_mtime_{0, UTIME_OMIT};
};

// One step of the unpacking, handed from the reader to the writer.
struct Step {
  enum Kind { kHead, kData, kEnd, kFailed } kind;
  EntryHead head;           // kHead
  std::vector<char> bytes;  // kData: the block; kFailed: the reader's error text
  std::int64_t offset = 0;
};

// The writer on a thread of its own, so that decompressing the archive and writing the files overlap
// (as gzip and tar do in two processes). Steps are applied strictly in archive order, so every check
// sees what the entries before it made; the first failure in that order is the result. At most
// kMaxQueuedBytes of file data wait at any time.
class Pipeline {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 16u << 20;

  explicit Pipeline(Extractor& extractor) : extractor_(extractor) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No second thread: every step is applied as it is handed over.
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { (void)close(); }

  // False once the writer has failed: the reader stops there.
  bool push(Step step) {
    if (!thread_.joinable()) {
      if (failed_) return false;
      apply(step);
      return !failed_;
    }
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return failed_ || queued_bytes_ < kMaxQueuedBytes; });
    if (failed_) return false;
    queued_bytes_ += cost(step);
    steps_.push_back(std::move(step));
    ready_.notify_one();
    return true;
  }

  // Waits for every step handed over; the first failure, if any.
  Result<void> close() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      ready_.notify_one();
      thread_.join();
    }
    return result_;
  }

 private:
  // What a waiting step holds, counted with a share for the step itself so that a run of empty files
  // is bounded too.
  static std::size_t cost(const Step& step) {
    return step.bytes.size() + (step.head.path ? step.head.path->size() : 0) + 256;
  }

  void run() {
    for (;;) {
      Step step;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !steps_.empty(); });
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
        queued_bytes_ -= cost(step);
      }
      space_.notify_one();
      apply(step);
      if (failed_) {
        std::lock_guard lock(mutex_);
        steps_.clear();
        queued_bytes_ = 0;
        space_.notify_all();
        return;
      }
    }
  }

  // On the writer's side; sets the result and failed_ on the first failure.
  void apply(const Step& step) {
    Result<void> done;
    switch (step.kind) {
      case Step::kHead:
        done = extractor_.begin(step.head);
        break;
      case Step::kData:
        done = extractor_.data(step.bytes.data(), step.bytes.size(), step.offset);
        break;
      case Step::kEnd:
        done = extractor_.end();
        break;
      case Step::kFailed:
        done = Error(std::string(step.bytes.begin(), step.bytes.end()));
        break;
    }
    if (done) return;
    std::lock_guard lock(mutex_);
    result_ = std::move(done);
    failed_ = true;
    space_.notify_all();
  }

  Extractor& extractor_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Step> steps_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  Result<void> result_ = support::ok();
  std::thread thread_;
};

Step failed_step(std::string text) {
  Step step{Step::kFailed, {}, std::vector<char>(text.begin(), text.end()), 0};
  return step;
}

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
  const Result<Libarchive>& loaded = libarchive();
  if (!loaded) return Error(loaded.error());
  const Libarchive& f = *loaded;
  std::unique_ptr<archive, decltype(f.archive_read_free)> reader(f.archive_read_new(), f.archive_read_free);
  if (!reader) return Error(os_error(ENOMEM));
  archive* a = reader.get();
  if (f.archive_read_support_filter_gzip(a) != ARCHIVE_OK ||
      f.archive_read_support_format_tar(a) != ARCHIVE_OK) {
    return Error(archive_failure(f, a));
  }
  if (f.archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK)
    return Error(archive_failure(f, a));
  // One gzip layer over the tar archive, nothing else (the reader would peel any number of layers).
  if (f.archive_filter_count(a) != 2 || f.archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return Error("the update package is not a gzip-compressed tar archive");
  }

  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return Error(os_error(errno));
  Extractor extractor(root.get());
  {
    Pipeline pipeline(extractor);
    for (;;) {
      archive_entry* entry = nullptr;
      int r = f.archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        (void)pipeline.push(failed_step(archive_failure(f, a)));
        break;
      }
      EntryHead head = read_head(f, entry);
      const bool regular = head.type == AE_IFREG && !head.hard_link && head.path;
      if (!pipeline.push(Step{Step::kHead, std::move(head), {}, 0})) break;
      bool going = true;
      while (regular && going) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        r = f.archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          (void)pipeline.push(failed_step(archive_failure(f, a)));
          going = false;
          break;
        }
        const auto* bytes = static_cast<const char*>(block);
        going = pipeline.push(Step{Step::kData, {}, std::vector<char>(bytes, bytes + size), offset});
      }
      if (!going || !pipeline.push(Step{Step::kEnd, {}, {}, 0})) break;
    }
    if (auto written = pipeline.close(); !written) return written;
  }
  return extractor.finish();
}

}  // namespace updater
