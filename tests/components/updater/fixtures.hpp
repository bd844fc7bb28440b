// What the updater's tests share: temporary folders, keys and signatures made by the real minisign, and
// the local https update server (update_server.py).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/base64.hpp"

namespace updater_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Single-quoted for the shell.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(status, 0) << command;
}

// A key pair made by `minisign -G -W` (no password).
struct Keys {
  fs::path public_file;
  fs::path secret_file;
  std::string pubkey;  // standard base64 of the public key file, as the configuration holds it
};

inline Keys make_keys(const TempDir& dir, const std::string& name) {
  Keys keys{dir / (name + ".pub"), dir / (name + ".key"), ""};
  run("minisign -G -W -f -p " + sh_quote(keys.public_file.string()) + " -s " +
      sh_quote(keys.secret_file.string()));
  keys.pubkey = support::base64::encode(read_file(keys.public_file));
  return keys;
}

// Signs `file` with minisign (prehashed, or legacy with `-l`) and gives the signature file's text.
inline std::string sign_text(const Keys& keys, const fs::path& file, bool legacy = false,
                             const std::string& trusted_comment = "timestamp:1 file:package.tar.gz") {
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sh_quote(keys.secret_file.string()) +
      " -m " + sh_quote(file.string()) + " -x " + sh_quote(sig.string()) + " -t " +
      sh_quote(trusted_comment));
  return read_file(sig);
}

inline std::string sign(const Keys& keys, const fs::path& file, bool legacy = false,
                        const std::string& trusted_comment = "timestamp:1 file:package.tar.gz") {
  return support::base64::encode(sign_text(keys, file, legacy, trusted_comment));
}

// The update server, started once per test program and stopped when its stdin closes.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& files) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execlp("python3", "python3", VM_UPDATE_SERVER, "--dir", files.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    auto info = nlohmann::json::parse(line, nullptr, false);
    if (info.is_discarded()) std::abort();
    port_ = info.at("port").get<int>();
    http_port_ = info.at("http_port").get<int>();
    certificate_ = info.at("certificate").get<std::string>();
  }
  ~UpdateServer() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  // The same paths without TLS.
  std::string http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  const std::string& certificate() const { return certificate_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int http_port_ = 0;
  std::string certificate_;
};

}  // namespace updater_test
