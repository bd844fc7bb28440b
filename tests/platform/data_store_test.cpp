#include "platform/data_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class DataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vm-data-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  fs::path root_;
};

TEST_F(DataStoreTest, DefaultStoreIsNamedAfterTheIdentifierAndRefusesOtherNames) {
  auto folders = platform::default_data_store("/home/u/.local/share", "/home/u/.cache", "com.velmiron.app");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->data, fs::path("/home/u/.local/share/com.velmiron.app"));
  EXPECT_EQ(folders->cache, fs::path("/home/u/.cache/com.velmiron.app"));
  const std::string_view bad_names[] = {"", ".", "..", "a/b", "../x", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names) {
    EXPECT_FALSE(platform::default_data_store("/d", "/c", bad)) << bad;
  }
}

TEST_F(DataStoreTest, PrepareFolderMakesMissingParentsOwnerOnly) {
  fs::path folder = root_ / "share" / "com.velmiron.app";
  ASSERT_TRUE(platform::prepare_folder(folder)) << folder;
  EXPECT_TRUE(fs::is_directory(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Once more: the folder is there and usable.
  EXPECT_TRUE(platform::prepare_folder(folder));
}

TEST_F(DataStoreTest, PrepareFolderNamesWhatMakesAFolderUnusable) {
  write(root_ / "file", "x");
  auto in_place = platform::prepare_folder(root_ / "file");
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error(), (root_ / "file").string() + ": not a folder");
  auto under_file = platform::prepare_folder(root_ / "file" / "store");
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().find((root_ / "file" / "store").string()), std::string::npos)
      << under_file.error();
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(root_ / "locked");
    fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(platform::prepare_folder(root_ / "locked"));
    EXPECT_FALSE(platform::prepare_folder(root_ / "locked" / "store"));
  }
}

TEST_F(DataStoreTest, CookieFileThatIsNoDatabaseIsSetAsideWithItsBytes) {
  const std::string database = std::string("SQLite format 3\0", 16) + "rest of the pages";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    bool moved;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty (made, never written)", "", false},
      {"a database", database, false},
      {"garbage", "not a database at all, but long enough", true},
      {"cut short before the header ended", "SQLite for", true},
  };
  for (const Case& c : cases) {
    fs::path file = root_ / "cookies.sqlite";
    fs::remove(file);
    fs::remove(root_ / "cookies.sqlite.unreadable");
    if (c.content) write(file, *c.content);
    auto result = platform::set_aside_unreadable_cookie_file(file);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(result->has_value(), c.moved) << c.what;
    if (c.moved) {
      EXPECT_EQ(**result, root_ / "cookies.sqlite.unreadable") << c.what;
      EXPECT_FALSE(fs::exists(file)) << c.what;
      EXPECT_EQ(read(**result), *c.content) << c.what;
    } else if (c.content) {
      EXPECT_EQ(read(file), *c.content) << c.what;
    }
  }
  // A folder in the file's place is moved aside too; one in the way of the new name is an error.
  fs::remove(root_ / "cookies.sqlite.unreadable");
  fs::create_directory(root_ / "cookies.sqlite");
  auto moved = platform::set_aside_unreadable_cookie_file(root_ / "cookies.sqlite");
  ASSERT_TRUE(moved && *moved);
  EXPECT_TRUE(fs::is_directory(**moved));
  fs::create_directory(root_ / "cookies.sqlite");
  EXPECT_FALSE(platform::set_aside_unreadable_cookie_file(root_ / "cookies.sqlite"));
}

}  // namespace
