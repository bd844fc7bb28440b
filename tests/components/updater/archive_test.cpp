#include "components/updater/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/components/updater/fixture.hpp"

namespace {

using namespace update_test;

TEST(EntryTarget, DropsTheTopFolderAndRefusesEveryWayOut) {
  struct Case {
    std::string path;
    std::vector<std::string> target;
  };
  const std::vector<Case> kept = {
      {"Name.app/Contents/Info.plist", {"Contents", "Info.plist"}},
      {"Other.app/Contents/MacOS/", {"Contents", "MacOS"}},
      {"Name.app", {}},
      {"Name.app/", {}},
      {"./Name.app/Contents", {"Contents"}},
      {"Name.app//a/./b/", {"a", "b"}},
      {"Name.app/..x/x..", {"..x", "x.."}},
      {"README", {}},
  };
  for (const auto& c : kept) {
    auto target = updater::entry_target(c.path);
    ASSERT_TRUE(target.ok()) << c.path << ": " << target.error();
    EXPECT_EQ(*target, c.target) << c.path;
  }
  for (std::string path :
       {"../x", "/abs", "/", "a/../../x", "Name.app/..", "Name.app/a/../b", "Name.app/../../etc"}) {
    auto target = updater::entry_target(path);
    ASSERT_FALSE(target.ok()) << path;
    EXPECT_EQ(target.error(), "archive entry `" + path + "` leads outside the extraction folder");
  }
}

// A tree with the kinds of entries a bundle has, made by the real tar, unpacks to the same tree.
TEST(ExtractPackage, RecreatesFoldersFilesLinksModesAndTimes) {
  TempRoot root;
  const fs::path source = root.path / "Other.app";
  make_bundle(source, "2.0.0");
  write_text(source / "Contents/MacOS/helper", "#!/bin/sh\n", fs::perms(0700));
  write_text(source / "Contents/Resources/empty", "");
  fs::create_directories(source / "Contents/Empty folder");
  fs::permissions(source / "Contents/Empty folder", fs::perms(0750));
  fs::create_symlink("/usr/share/does-not-exist", source / "Contents/dangling");
  fs::create_symlink("Resources", source / "Contents/Links");
  ASSERT_EQ(run("touch -h -d '2021-03-04 05:06:07' " + shell_word((source / "Contents/Links").string())), 0);
  ASSERT_EQ(run("touch -d '2020-01-02 03:04:05' " + shell_word((source / "Contents/Empty folder").string())),
            0);
  ASSERT_EQ(run("touch -d '2019-01-02 03:04:05' " + shell_word(source.string())), 0);
  const auto package = tar_gz(root.path, "Other.app");

  const fs::path out = root.path / "out";
  fs::create_directory(out);
  auto done = updater::extract_package(package, out);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(snapshot(out), snapshot(source));
}

// Set-user-ID, set-group-ID and sticky bits are not applied; the other nine bits are, exactly.
TEST(ExtractPackage, AppliesOnlyTheNinePermissionBits) {
  TempRoot root;
  const fs::path source = root.path / "Name.app";
  write_text(source / "suid", "x", fs::perms(04755));
  write_text(source / "sgid", "x", fs::perms(02711));
  write_text(source / "none", "x", fs::perms(0));
  fs::create_directories(source / "sticky");
  fs::permissions(source / "sticky", fs::perms(01777));
  const auto package = tar_gz(root.path, "Name.app");
  const fs::path out = root.path / "out";
  fs::create_directory(out);
  ASSERT_TRUE(updater::extract_package(package, out).ok());
  auto mode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::lstat((out / name).c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("suid"), 0755u);
  EXPECT_EQ(mode("sgid"), 0711u);
  EXPECT_EQ(mode("none"), 0u);
  EXPECT_EQ(mode("sticky"), 0777u);
}

// A 10 GiB file that is all hole but its last bytes, archived sparse by the real tar, unpacks at once
// and takes no room.
TEST(ExtractPackage, SparseFilesKeepTheirHoles) {
  TempRoot root;
  const fs::path source = root.path / "Name.app";
  fs::create_directories(source);
  ASSERT_EQ(run("truncate -s 10G " + shell_word((source / "big").string()) + " && printf end >> " +
                shell_word((source / "big").string())),
            0);
  const auto package = tar_gz(root.path, "Name.app", "--sparse");
  fs::remove(source / "big");
  ASSERT_LT(package.size(), 1u << 20);
  const fs::path out = root.path / "out";
  fs::create_directory(out);
  auto started = std::chrono::steady_clock::now();
  auto done = updater::extract_package(package, out);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  struct stat st {};
  ASSERT_EQ(::stat((out / "big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (10LL << 30) + 3);
  EXPECT_LT(st.st_blocks * 512, 1LL << 20);
}

TEST(OsError, HasTheSystemsTextAndNumber) {
  EXPECT_EQ(updater::os_error(13), "Permission denied (os error 13)");
  EXPECT_EQ(updater::os_error(18), "Invalid cross-device link (os error 18)");
}

}  // namespace
