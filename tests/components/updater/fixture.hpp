// Folders, packages and snapshots for the install tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace update_test {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  std::vector<std::uint8_t> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

inline void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

inline std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline int run(const std::string& command) {
  return std::system(command.c_str());
}

// Makes every folder below `root` (not through links) writable by its owner, so that a tree with
// read-only folders can be removed.
inline void make_removable(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

// A fresh folder in /tmp that anyone may enter, removed with everything in it at the end.
struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "update-install-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fs::permissions(path, fs::perms(0755));
  }
  ~TempRoot() {
    make_removable(path);
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

// Sets an environment variable for the life of the value.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// Everything below root as text, one line per entry: type, permission bits, size, modification time
// (seconds) and contents or link target. Equal snapshots mean an unchanged tree.
inline std::map<std::string, std::string> snapshot(const fs::path& root, bool with_root_time = true) {
  std::map<std::string, std::string> out;
  auto describe = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("missing");
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) {
      auto bytes = read_bytes(p);
      line += " file " + std::string(bytes.begin(), bytes.end());
    } else if (S_ISLNK(st.st_mode)) {
      line += " link " + fs::read_symlink(p).string();
    }
    return line;
  };
  out["."] = describe(root);
  if (!with_root_time) out["."] = "root";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    out[it->path().lexically_relative(root).string()] = describe(it->path());
  }
  return out;
}

inline bool is_empty_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && fs::is_empty(path, ec);
}

// A small bundle: Info.plist, the executable, a resource and a link to it.
inline void make_bundle(const fs::path& bundle, const std::string& version) {
  write_text(bundle / "Contents/Info.plist",
             "<plist><dict><key>CFBundleExecutable</key><string>name</string>"
             "<key>CFBundleShortVersionString</key><string>" +
                 version + "</string></dict></plist>\n");
  write_text(bundle / "Contents/MacOS/name", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
  write_text(bundle / "Contents/Resources/notes.txt", "notes of " + version + "\n", fs::perms(0640));
  fs::create_symlink("notes.txt", bundle / "Contents/Resources/current");
}

// The package of `top` (a folder in `dir`) made by the real tar and gzip.
inline std::vector<std::uint8_t> tar_gz(const fs::path& dir, const std::string& top,
                                        const std::string& flags = "") {
  const fs::path out = dir / (top + ".tar.gz");
  int status = run("tar " + flags + " -czf " + shell_word(out.string()) + " -C " + shell_word(dir.string()) +
                   " " + shell_word(top));
  EXPECT_EQ(status, 0);
  auto bytes = read_bytes(out);
  fs::remove(out);
  return bytes;
}

}  // namespace update_test
