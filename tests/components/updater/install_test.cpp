#include "components/updater/install.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/components/updater/fixture.hpp"

namespace {

using namespace update_test;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An installed bundle at <root>/Applications/Name.app, a temporary folder of the test's own (so that
// nothing left behind goes unseen) and an empty folder that no archive entry may reach.
struct Installed {
  TempRoot root;
  fs::path apps = root.path / "Applications";
  fs::path bundle = apps / "Name.app";
  fs::path temp = root.path / "tmp";
  fs::path outside = root.path / "outside";
  ScopedEnv tmpdir{"TMPDIR", temp.string()};
  std::map<std::string, std::string> before;

  explicit Installed(const std::string& folder_name = "Applications") : apps(root.path / folder_name) {
    bundle = apps / "Name.app";
    make_bundle(bundle, "1.0.0");
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms(0777) | fs::perms::sticky_bit);
    fs::create_directories(outside);
    before = snapshot(bundle);
  }

  // The new version's package, its top folder named otherwise than the installed bundle.
  std::vector<std::uint8_t> package(const std::string& version = "2.0.0") const {
    const fs::path work = root.path / "work";
    make_bundle(work / "Other.app", version);
    auto bytes = tar_gz(work, "Other.app");
    fs::remove_all(work);
    return bytes;
  }

  void expect_unchanged() const {
    EXPECT_EQ(snapshot(bundle), before) << "the installed bundle changed";
    expect_no_leftovers();
    EXPECT_TRUE(is_empty_folder(outside)) << "an entry reached outside the extraction folder";
  }
  // Nothing of the install beside the bundle or in the temporary folder.
  void expect_no_leftovers() const {
    EXPECT_TRUE(is_empty_folder(temp)) << "a temporary folder stayed behind";
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"Name.app"}) << "a folder stayed beside the bundle";
  }
};

TEST(Install, ReplacesTheBundleUnderItsInstalledName) {
  Installed installed;
  const auto package = installed.package("2.0.0");
  const auto started = std::chrono::system_clock::now() - std::chrono::seconds(2);
  auto done = updater::install_package(package, installed.bundle);
  ASSERT_TRUE(done.ok()) << done.error();

  // What the real tar makes of the same package.
  const fs::path expected = installed.root.path / "expected";
  fs::create_directories(expected);
  const fs::path package_file = installed.root.path / "package.tar.gz";
  std::ofstream(package_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
  ASSERT_EQ(run("tar -xzf " + shell_word(package_file.string()) + " -C " + shell_word(expected.string())), 0);
  // The top folder's time is the install's (touch); everything else is as packaged.
  EXPECT_EQ(snapshot(installed.bundle, false), snapshot(expected / "Other.app", false));
  EXPECT_FALSE(fs::exists(installed.apps / "Other.app"));
  EXPECT_GE(fs::last_write_time(installed.bundle).time_since_epoch(),
            std::chrono::file_clock::from_sys(started).time_since_epoch());
  installed.expect_no_leftovers();
}

TEST(Install, TouchMissingFromTheSearchPathDoesNotFailTheInstall) {
  Installed installed;
  const auto package = installed.package("2.0.0");
  ScopedEnv path("PATH", (installed.root.path / "empty-path").string());
  auto done = updater::install_package(package, installed.bundle);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_bytes(installed.bundle / "Contents/Resources/notes.txt").size(),
            std::string("notes of 2.0.0\n").size());
  EXPECT_TRUE(is_empty_folder(installed.temp));
}

constexpr const char* kNamesNoProgram =
    "the package names no program in Contents/Info.plist (CFBundleExecutable): No such file or directory "
    "(os error 2)";

// Every hostile or broken package fails with its error, leaves the bundle as it was, reaches nothing
// outside and leaves no temporary folder.
TEST(Install, BadPackagesFailAndChangeNothing) {
  Installed installed;
  const fs::path made = installed.root.path / "made";
  fs::create_directories(made);
  ASSERT_EQ(run("python3 " + shell_word(VM_UPDATE_TEST_TOOLS "/make_archives.py") + " " +
                shell_word(made.string()) + " " + shell_word(installed.outside.string())),
            0);
  const std::string out = installed.outside.string();
  const auto leads_outside = [](const std::string& path) {
    return "archive entry `" + path + "` leads outside the extraction folder";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"parent-first", leads_outside("../x")},
      {"absolute", leads_outside("/abs")},
      {"absolute-outside", leads_outside(out + "/x")},
      {"parent-inside", leads_outside("a/../../x")},
      {"parent-last", leads_outside("Name.app/Contents/../")},
      {"symlink-to-root", leads_outside("Name.app/root" + out + "/x")},
      {"symlink-to-outside", leads_outside("Name.app/out/x")},
      {"symlink-up", leads_outside("Name.app/up/x")},
      {"symlink-then-folder", leads_outside("Name.app/out/")},
      {"hardlink-outside",
       "archive entry `Name.app/passwd` is a hard link, which an update package may not hold"},
      {"hardlink-inside",
       "archive entry `Name.app/same` is a hard link, which an update package may not hold"},
      {"device-node",
       "archive entry `Name.app/null` is a device node or another special file, which an update package may "
       "not hold"},
      {"fifo",
       "archive entry `Name.app/pipe` is a device node or another special file, which an update package may "
       "not hold"},
      {"top-level-file", "archive entry `README` lies beside the package's top folder"},
      {"top-level-symlink", "archive entry `link` lies beside the package's top folder"},
      {"announced-10gib", "Truncated tar archive"},
      {"plain-tar", "invalid gzip header"},
      {"garbage", "invalid gzip header"},
      {"empty", "invalid gzip header"},
      {"gzip-of-text", "Unrecognized archive format"},
      {"gzip-twice", "the update package is not a gzip-compressed tar archive"},
      // Signed and well formed, but the restart would find no program to start.
      {"top-only", kNamesNoProgram},
      {"empty-tar", kNamesNoProgram},
      {"no-info-plist", kNamesNoProgram},
      {"no-executable-key", kNamesNoProgram},
      {"names-a-path", kNamesNoProgram},
      {"names-a-missing-program",
       "the package has no program at Contents/MacOS/other: No such file or directory (os error 2)"},
      {"program-not-executable",
       "the package's Contents/MacOS/name is no executable file: Permission denied (os error 13)"},
      {"program-is-a-folder",
       "the package's Contents/MacOS/name is no executable file: Permission denied (os error 13)"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto done = updater::install_package(read_bytes(made / name), installed.bundle);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().find(error), std::string::npos) << done.error();
    installed.expect_unchanged();
  }

  // Not a bad package: a later entry of the same name replaces the earlier copy.
  auto replaced = updater::install_package(read_bytes(made / "replaced"), installed.bundle);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_bytes(installed.bundle / "Contents/MacOS/name"),
            (std::vector<std::uint8_t>{'s', 'e', 'c', 'o', 'n', 'd', '\n'}));
  EXPECT_EQ(fs::status(installed.bundle / "Contents/MacOS/name").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::read_symlink(installed.bundle / "notes"), "Contents");
  EXPECT_TRUE(is_empty_folder(installed.temp));
  make_bundle(installed.bundle.parent_path() / "Fresh.app", "1.0.0");
  fs::remove_all(installed.bundle);
  fs::rename(installed.bundle.parent_path() / "Fresh.app", installed.bundle);
  installed.before = snapshot(installed.bundle);

  // A real package cut short, at several places.
  const auto whole = installed.package("2.0.0");
  for (std::size_t keep : {std::size_t{10}, whole.size() / 2, whole.size() - 9}) {
    SCOPED_TRACE(keep);
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    auto done = updater::install_package(cut, installed.bundle);
    ASSERT_FALSE(done.ok());
    installed.expect_unchanged();
  }
}

// The old bundle of a real size goes whole (its files are removed on several threads), read-only
// folders included, and its links are removed, never followed: what they point at stays.
TEST(Install, ALargeOldBundleGoesWholeAndNothingBeyondItsLinks) {
  Installed installed;
  const fs::path resources = installed.bundle / "Contents/Resources";
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 100; ++f)
      write_text(resources / ("folder" + std::to_string(d)) / ("file" + std::to_string(f)), "old\n");
  }
  write_text(installed.outside / "keep", "kept\n");
  fs::create_directory_symlink(installed.outside, resources / "folder3/outside-folder");
  fs::create_symlink(installed.outside / "keep", resources / "folder5/outside-file");
  fs::permissions(resources / "folder2", fs::perms(0500));
  fs::permissions(resources / "folder6", fs::perms(0));

  auto done = updater::install_package(installed.package("2.0.0"), installed.bundle);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(fs::exists(resources / "folder0"));
  EXPECT_EQ(read_bytes(installed.bundle / "Contents/Resources/notes.txt").size(),
            std::string("notes of 2.0.0\n").size());
  EXPECT_TRUE(is_empty_folder(installed.temp)) << "the old bundle stayed behind";
  EXPECT_EQ(read_bytes(installed.outside / "keep").size(), 5u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(installed.outside)));
}

// The bundle on another file system than the temporary folder (where /tmp is a tmpfs): the install
// unpacks beside it, so that its moves stay renames, and leaves nothing in either place.
TEST(Install, ABundleOnAnotherFileSystemThanTheTemporaryFolderInstalls) {
  Installed installed;
  const auto package = installed.package("2.0.0");
  // A tmpfs of the test's own, in a mount namespace of this test process (one process per test).
  const fs::path mount_point = installed.root.path / "volume";
  fs::create_directories(mount_point);
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  struct Unmount {
    fs::path point;
    ~Unmount() { (void)::umount2(point.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  struct stat temp_st {
  }, volume_st{};
  ASSERT_EQ(::stat(installed.temp.c_str(), &temp_st), 0);
  ASSERT_EQ(::stat(mount_point.c_str(), &volume_st), 0);
  ASSERT_NE(temp_st.st_dev, volume_st.st_dev);

  const fs::path apps = mount_point / "Applications";
  const fs::path bundle = apps / "Name.app";
  make_bundle(bundle, "1.0.0");
  auto done = updater::install_package(package, bundle);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_bytes(bundle / "Contents/Resources/notes.txt").size(),
            std::string("notes of 2.0.0\n").size());
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Name.app"});
  EXPECT_TRUE(is_empty_folder(installed.temp));
}

// Once the new bundle has been moved into place, the path it was unpacked at is no longer the install's:
// whatever appears there before the install ends (here while "touch" runs) is left alone.
TEST(Install, ThePathTheNewBundleLeftIsNotRemovedAfterTheMove) {
  Installed installed;
  const auto package = installed.package("2.0.0");
  const fs::path planted = installed.root.path / "planted";
  const fs::path bin = installed.root.path / "bin";
  fs::create_directories(bin);
  write_text(bin / "touch",
             "#!/bin/sh\nfor i in $(seq 1000); do [ -e " + shell_word(planted.string()) +
                 " ] && exit 0; sleep 0.01; done\n",
             fs::perms(0755));
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  // Watches both places an install may unpack in; once the unpacked folder has been moved away, another
  // user's folder takes its name.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  std::map<int, fs::path> watched;
  for (const fs::path& folder : {installed.apps, installed.temp})
    watched[::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_FROM)] = folder;
  fs::path taken;
  std::thread planter([&] {
    std::string unpacked;
    alignas(inotify_event) char buffer[4096];
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len ? event->name : "";
        if ((event->mask & IN_CREATE) && name.starts_with("velmiron-update-") &&
            !name.starts_with("velmiron-update-backup-"))
          unpacked = name;
        if ((event->mask & IN_MOVED_FROM) && !unpacked.empty() && name == unpacked) {
          taken = watched[event->wd] / name;
          fs::create_directories(taken);
          write_text(taken / "someone-elses", "mine\n");
          write_text(planted, "");
          return;
        }
      }
    }
  });
  auto done = updater::install_package(package, installed.bundle);
  planter.join();
  ::close(watch);
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_FALSE(taken.empty());
  EXPECT_TRUE(fs::exists(taken / "someone-elses")) << "the install removed " << taken;
  fs::remove_all(taken);
  installed.expect_no_leftovers();
}

// --- Folders the user may not write to. Root may write anywhere, so when the tests run as root these run
// in a child process whose user is "nobody" but that keeps root as its saved user, which the stand-in
// administrator runner takes back (it never asks anyone for rights).

void chown_tree(const fs::path& root, uid_t uid) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(root.c_str(), uid, static_cast<gid_t>(-1)), 0);
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, static_cast<gid_t>(-1)), 0);
  }
}

// Makes `folder` one the unprivileged user may not write to.
void lock(const fs::path& folder) {
  if (::geteuid() == 0) {
    chown_tree(folder, 0);
    fs::permissions(folder, fs::perms(0755));
  } else {
    fs::permissions(folder, fs::perms(0555));
  }
}

// Runs fn as an unprivileged user in a child process; gives its text.
std::string unprivileged(const std::function<std::string()>& fn) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && ::setresuid(kNobody, kNobody, 0) != 0) ::_exit(3);
    std::string text = fn();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

// The stand-in for pkexec: runs its command line (after "pkexec") as the administrator, that is as
// root taken back from the saved user, or with the locked folder opened for the run when the tests do
// not run as root. It records what it was asked.
struct StandInAdmin {
  fs::path locked;
  int exit_status_override = -1;  // >= 0: answer as if the user dismissed the prompt
  std::vector<std::string> command_line;
  std::string applescript;
  std::string shell_command;

  support::Result<void> operator()(const updater::admin::Request& request) {
    command_line = request.command_line;
    applescript = request.applescript;
    shell_command = request.shell_command;
    if (exit_status_override >= 0) return support::Error("dismissed");
    if (request.command_line.size() < 2 || request.command_line[0] != "pkexec")
      return support::Error("not pkexec");
    uid_t real = 0, effective = 0, saved = 0;
    ::getresuid(&real, &effective, &saved);
    const bool take_back_root = effective != 0 && saved == 0;
    if (!take_back_root) fs::permissions(locked, fs::perms(0755));
    pid_t pid = ::fork();
    if (pid == 0) {
      if (take_back_root && (::seteuid(0) != 0 || ::setuid(0) != 0)) ::_exit(125);
      std::vector<char*> argv;
      for (std::size_t i = 1; i < request.command_line.size(); ++i) {
        argv.push_back(const_cast<char*>(request.command_line[i].c_str()));
      }
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!take_back_root) fs::permissions(locked, fs::perms(0555));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return support::Error("failed");
    return support::ok();
  }
};

// Paths with both kinds of quotes, a backslash and a dollar sign show that the command keeps each path one
// word, whatever it holds.
constexpr const char* kAwkwardFolder = "Joe's \"Apps\" \\ $HOME";

TEST(InstallAsAdministrator, APermissionDeniedMoveGoesThroughTheAdministratorCommand) {
  Installed installed(kAwkwardFolder);
  const auto package = installed.package("2.0.0");
  chown_tree(installed.bundle, kNobody);
  lock(installed.apps);
  chown_tree(installed.temp, kNobody);

  const std::string result = unprivileged([&] {
    StandInAdmin admin;
    admin.locked = installed.apps;
    updater::InstallOptions options;
    options.run_as_admin = std::ref(admin);
    auto done = updater::install_package(package, installed.bundle, options);
    if (!done.ok()) return "error: " + done.error();
    const std::string expected_prefix = "rm -rf " + shell_word(installed.bundle.string()) + " && mv -f " +
                                        shell_word((installed.temp / "velmiron-update-").string());
    if (admin.shell_command.rfind(expected_prefix.substr(0, expected_prefix.size() - 1), 0) != 0) {
      return "unexpected command: " + admin.shell_command;
    }
    if (admin.command_line != std::vector<std::string>{"pkexec", "/bin/sh", "-c", admin.shell_command}) {
      return std::string("unexpected command line");
    }
    return std::string("ok");
  });
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(read_bytes(installed.bundle / "Contents/MacOS/name").size(),
            std::string("#!/bin/sh\necho 2.0.0\n").size());
  EXPECT_TRUE(fs::exists(installed.bundle / "Contents/Resources/notes.txt"));
  EXPECT_EQ(fs::read_symlink(installed.bundle / "Contents/Resources/current"), "notes.txt");
  EXPECT_TRUE(is_empty_folder(installed.temp));
}

TEST(InstallAsAdministrator, ADismissedPromptFailsAndKeepsTheBundle) {
  Installed installed(kAwkwardFolder);
  const auto package = installed.package("2.0.0");
  chown_tree(installed.bundle, kNobody);
  installed.before = snapshot(installed.bundle);
  lock(installed.apps);
  chown_tree(installed.temp, kNobody);

  const std::string result = unprivileged([&] {
    StandInAdmin admin;
    admin.locked = installed.apps;
    admin.exit_status_override = 126;
    updater::InstallOptions options;
    options.run_as_admin = std::ref(admin);
    auto done = updater::install_package(package, installed.bundle, options);
    return done.ok() ? std::string("ok") : done.error();
  });
  EXPECT_EQ(result, "Failed to move the new app into place");
  installed.expect_unchanged();
}

// The old bundle has been moved aside when the new one cannot take its place: the old one goes back.
TEST(Install, TheOldBundleGoesBackWhenTheNewOneCannotBeMovedIn) {
  Installed installed;
  const auto package = installed.package("2.0.0");
  updater::InstallOptions options;
  options.rename = [](const fs::path& from, const fs::path& to) {
    if (from.filename().string().starts_with("velmiron-update-")) return EIO;
    return updater::rename_error(from, to);
  };
  auto done = updater::install_package(package, installed.bundle, options);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Input/output error (os error 5)");
  installed.expect_unchanged();
}

}  // namespace
