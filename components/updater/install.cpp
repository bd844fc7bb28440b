#include "components/updater/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "components/updater/archive.hpp"
#include "components/updater/bundle.hpp"

namespace updater {

namespace {

using support::Error;
using support::Result;

constexpr std::string_view kBackupPrefix = "velmiron-update-backup-";
constexpr std::string_view kUnpackPrefix = "velmiron-update-";
constexpr std::string_view kCurrentApp = "current_app";

// A new folder in `parent` named by the prefix and six random characters; 0 or the system's error.
int make_folder(const std::filesystem::path& parent, std::string_view prefix, mode_t mode,
                std::filesystem::path& made) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(random)]);
    std::filesystem::path path = parent / name;
    if (::mkdir(path.c_str(), mode) == 0) {
      made = std::move(path);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool refused(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == EROFS;
}

// The unpacked bundle must hold the program that the restart will start: the file its Info.plist names
// under CFBundleExecutable in Contents/MacOS, executable. Without it the restart would leave the user
// with no application at all.
Result<void> check_program(const std::filesystem::path& unpacked) {
  const std::filesystem::path contents = unpacked / "Contents";
  auto name = bundle_executable(contents / "Info.plist");
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
    return Error("the package names no program in Contents/Info.plist (CFBundleExecutable): " +
                 os_error(ENOENT));
  const std::filesystem::path program = contents / "MacOS" / *name;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0)
    return Error("the package has no program at Contents/MacOS/" + *name + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return Error("the package's Contents/MacOS/" + *name + " is no executable file: " + os_error(EACCES));
  return support::ok();
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int rename_error(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// Below this many files a tree is removed by the calling thread alone.
constexpr std::size_t kParallelRemovalFiles = 256;
constexpr unsigned kMaxRemovalThreads = 8;

// Removes a tree that may hold read-only folders (a package can make them so), never through a link.
// Unlinking a file whose blocks are on disk waits on the file system's journal, and for a bundle of
// thousands of files those waits make up most of an install: the files go on a few threads, whose waits
// overlap, then the folders, innermost first.
void remove_tree(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, ec))) {
    std::filesystem::remove(root, ec);
    return;
  }
  std::vector<std::filesystem::path> folders{root};
  std::vector<std::filesystem::path> files;
  // Folders are listed before what they hold; a folder the owner may not read or change is opened up
  // first (chmod on a real folder, as the listing's own type says, never on a link).
  for (std::size_t i = 0; i < folders.size(); ++i) {
    struct stat st {};
    if (::lstat(folders[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(folders[i].c_str(), 0700);
    std::error_code list_ec;
    for (std::filesystem::directory_iterator it(folders[i], list_ec), end; !list_ec && it != end;
         it.increment(list_ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
        folders.push_back(it->path());
      } else {
        files.push_back(it->path());
      }
    }
  }

  auto unlink_stride = [&files](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < files.size(); i += step) (void)::unlink(files[i].c_str());
  };
  const unsigned threads = files.size() < kParallelRemovalFiles
                               ? 1
                               : std::clamp(std::thread::hardware_concurrency(), 2u, kMaxRemovalThreads);
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(unlink_stride, t, threads);
    } catch (const std::system_error&) {
      // Without another thread this one removes the share: files are unlinked once either way.
      unlink_stride(t, threads);
    }
  }
  unlink_stride(0, threads);
  for (auto& worker : workers) worker.join();

  for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)::rmdir(it->c_str());
  // Whatever the listing missed (a folder it could not read).
  if (std::filesystem::exists(std::filesystem::symlink_status(root, ec)))
    std::filesystem::remove_all(root, ec);
}

// Removes the temporary folders when the install ends, whatever its outcome; a folder moved away is no
// longer there, and a backup that still holds the only copy of the installed bundle is kept.
struct TemporaryFolders {
  std::filesystem::path backup;
  std::filesystem::path unpacked;
  bool keep_backup = false;
  ~TemporaryFolders() {
    if (!unpacked.empty()) remove_tree(unpacked);
    if (!backup.empty() && !keep_backup) remove_tree(backup);
  }
};

}  // namespace

Result<void> install_package(std::span<const std::uint8_t> package, const std::filesystem::path& bundle,
                             const InstallOptions& options) {
  const auto rename_error = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    return options.rename ? options.rename(from, to) : updater::rename_error(from, to);
  };
  std::error_code ec;
  TemporaryFolders folders;
  // Beside the bundle, on its file system, so that both moves are renames (the system's temporary folder
  // is often another one, a tmpfs); there only when the bundle's folder refuses new folders, and then the
  // administrator's move, which may copy, puts the new bundle in place.
  std::filesystem::path parent = bundle.parent_path();
  if (parent.empty()) parent = ".";
  std::filesystem::path made;
  int err = make_folder(parent, kBackupPrefix, 0700, made);
  if (refused(err)) {
    parent = std::filesystem::temp_directory_path(ec);
    if (ec) return Error(os_error(ec.value()));
    err = make_folder(parent, kBackupPrefix, 0700, made);
  }
  if (err != 0) return Error(os_error(err));
  folders.backup = made;
  // It becomes the bundle: a folder as any other made by this user, until the package's top folder
  // entry gives it its own mode.
  if (int e = make_folder(parent, kUnpackPrefix, 0777, made); e != 0) return Error(os_error(e));
  folders.unpacked = made;

  if (auto extracted = extract_package(package, folders.unpacked); !extracted) return extracted;
  if (auto program = check_program(folders.unpacked); !program) return program;

  const std::filesystem::path current = folders.backup / kCurrentApp;
  if (err = rename_error(bundle, current); err == 0) {
    Result<void> placed;
    if (exists_no_follow(bundle)) {
      std::filesystem::remove_all(bundle, ec);
      if (ec) placed = Error(os_error(ec.value()));
    }
    if (placed) {
      if (int moved = rename_error(folders.unpacked, bundle); moved != 0) {
        placed = Error(os_error(moved));
      } else {
        // It is the bundle now: the path it had is no longer ours, and another user could put something
        // there before the clean-up.
        folders.unpacked.clear();
      }
    }
    if (!placed) {
      // Never lose the installed bundle: it goes back to where it was.
      if (rename_error(current, bundle) != 0) {
        folders.keep_backup = true;
        return Error(placed.error() + "; the installed application was kept at " + current.string());
      }
      return placed;
    }
  } else if (err == EACCES || err == EPERM) {
    const auto request = admin::request_for(admin::move_into_place_command(bundle, folders.unpacked));
    const auto& run = options.run_as_admin ? options.run_as_admin : admin::Runner(&admin::run_with_pkexec);
    if (!run(request)) return Error(std::string(kAdminMoveFailed));
    folders.unpacked.clear();  // moved into place
  } else {
    return Error(os_error(err));
  }

  // A new modification time for the bundle; whether touch ran does not matter.
  (void)admin::run_and_wait({"touch", bundle.string()});
  return support::ok();
}

}  // namespace updater
