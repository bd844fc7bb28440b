// Start at login: the launch agent's property list and the autostart entry, read back by other readers
// (python3's plistlib, GLib's key-file reader, desktop-file-validate), and the three operations on real
// files, with hostile homes, folders and executable paths.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/autostart/autostart.hpp"

namespace {

namespace fs = std::filesystem;
using autostart::AutoLaunch;
using autostart::Environment;
using autostart::Kind;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command and gives its standard output; fails the test when it does not end with status 0.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A folder for one test, with an executable to point the login item at.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vm-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    executable = root / "bin" / "Velmiron & <co> \"x\" 'y' $z `w` 100% \\ end";
    fs::create_directories(executable.parent_path());
    std::ofstream(executable) << "#!/bin/sh\n";
    home = root / "home";
    fs::create_directories(home);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  AutoLaunch launcher(Kind kind, Environment env, std::string exe = "") {
    autostart::Settings s;
    s.kind = kind;
    s.name = "Velmiron";
    s.identifier = "com.example.velmiron";
    s.executable = exe.empty() ? executable.string() : exe;
    return AutoLaunch(std::move(s), [env] { return env; });
  }
  Environment env_home() const { return Environment{home.string(), std::nullopt, std::nullopt}; }

  fs::path root, home, executable;
};

TEST(LaunchAgentFile, IsTheTemplateByteForByte) {
  EXPECT_EQ(autostart::launch_agent_plist("Velmiron", {"/Applications/Velmiron.app/Contents/MacOS/Velmiron"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "  <key>Label</key>\n"
            "  <string>Velmiron</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Applications/Velmiron.app/Contents/MacOS/Velmiron</string></array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  </dict>\n"
            "</plist>");
  EXPECT_EQ(autostart::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
}

TEST_F(Folder, LaunchAgentReadsBackWithPlistlib) {
  AutoLaunch agent = launcher(Kind::kLaunchAgent, env_home());
  fs::create_directories(home / "Library");
  ASSERT_TRUE(agent.enable().ok());
  const fs::path file = home / "Library/LaunchAgents/Velmiron.plist";
  ASSERT_EQ(agent.file(), file);
  EXPECT_EQ(slurp(file), agent.content());
  const std::string script =
      "import json,plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
      "print(json.dumps([d['Label'], d['ProgramArguments'], d['RunAtLoad'], sorted(d)]))";
  const std::string got =
      run(std::string(VM_PYTHON3) + " -c " + shell_quote(script) + " " + shell_quote(file));
  EXPECT_EQ(got, "[\"Velmiron\", [" + nlohmann::json(executable.string()).dump() +
                     "], true, [\"Label\", \"ProgramArguments\", \"RunAtLoad\"]]\n");
}

TEST_F(Folder, AutostartEntryValidatesAndReadsBackTheCommandLine) {
  AutoLaunch entry = launcher(Kind::kXdgAutostart, Environment{home.string(), std::nullopt, std::nullopt});
  fs::create_directories(home / ".config");
  ASSERT_TRUE(entry.enable().ok());
  const fs::path file = home / ".config/autostart/com.example.velmiron.desktop";
  ASSERT_EQ(entry.file(), file);
  run(std::string(VM_DESKTOP_FILE_VALIDATE) + " " + shell_quote(file));
  // GLib's reader undoes the value's escapes, its shell parser the quoting; "%%" is a literal "%".
  const std::string script =
      "import sys\n"
      "from gi.repository import GLib\n"
      "k = GLib.KeyFile(); k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
      "ok, argv = GLib.shell_parse_argv(k.get_string('Desktop Entry', 'Exec').replace('%%', '%'))\n"
      "sys.stdout.write(k.get_string('Desktop Entry', 'Name') + '\\n' + argv[0] + '\\n' + str(len(argv)))\n";
  EXPECT_EQ(run(std::string(VM_PYTHON3) + " -c " + shell_quote(script) + " " + shell_quote(file)),
            "Velmiron\n" + executable.string() + "\n1");
}

TEST_F(Folder, QueryEnableDisable) {
  for (Kind kind : {Kind::kLaunchAgent, Kind::kXdgAutostart}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fs::remove_all(home);
    fs::create_directories(home / "Library");
    fs::create_directories(home / ".config");
    AutoLaunch item = launcher(kind, env_home());
    const fs::path file = *item.file();
    EXPECT_FALSE(item.is_enabled());
    // Off: disable touches nothing and creates nothing.
    EXPECT_TRUE(item.disable().ok());
    EXPECT_FALSE(fs::exists(file.parent_path()));
    // The folder is made, that level only.
    ASSERT_TRUE(item.enable().ok());
    EXPECT_TRUE(item.is_enabled());
    ASSERT_TRUE(item.enable().ok());
    EXPECT_EQ(slurp(file), item.content());
    const auto mode = fs::status(file).permissions();
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(mode), 0666 & ~mask);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    ASSERT_TRUE(item.disable().ok());
    EXPECT_FALSE(item.is_enabled());
    EXPECT_TRUE(fs::exists(file.parent_path()));
    // A folder of that name counts as on, and cannot be disabled as a file.
    fs::create_directories(file);
    EXPECT_TRUE(item.is_enabled());
    EXPECT_EQ(item.disable().error(), "Is a directory");
    EXPECT_EQ(item.enable().error(), "Is a directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    fs::remove(file);
    // A moved executable is refused; the earlier file keeps the old path.
    ASSERT_TRUE(item.enable().ok());
    const std::string before = slurp(file);
    AutoLaunch moved = launcher(kind, env_home(), (root / "gone").string());
    EXPECT_EQ(moved.enable().error(), "app path doesn't exist: " + (root / "gone").string());
    EXPECT_EQ(slurp(file), before);
  }
}

TEST_F(Folder, HomesAndFoldersThatCannotServe) {
  const fs::path account = root / "account";
  fs::create_directories(account / "Library");
  fs::create_directories(account / ".config");
  const std::string a = account.string();
  struct Case {
    const char* what;
    Environment env;
    fs::path file;  // empty: no home at all
  };
  const std::vector<Case> homes = {
      {"unset", Environment{std::nullopt, std::nullopt, a}, account / "Library/LaunchAgents/Velmiron.plist"},
      {"empty", Environment{std::string(), std::nullopt, a}, account / "Library/LaunchAgents/Velmiron.plist"},
      {"relative", Environment{std::string("home"), std::nullopt, a},
       account / "Library/LaunchAgents/Velmiron.plist"},
      {"none at all", Environment{std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : homes) {
    SCOPED_TRACE(c.what);
    AutoLaunch agent = launcher(Kind::kLaunchAgent, c.env);
    if (c.file.empty()) {
      EXPECT_FALSE(agent.file().has_value());
      EXPECT_FALSE(agent.is_enabled());
      EXPECT_EQ(agent.enable().error(), "no home folder");
      EXPECT_TRUE(agent.disable().ok());
      continue;
    }
    EXPECT_EQ(agent.file(), c.file);
    ASSERT_TRUE(agent.enable().ok());
    EXPECT_TRUE(fs::exists(c.file));
    ASSERT_TRUE(agent.disable().ok());
  }
  // XDG_CONFIG_HOME when absolute, else the home's .config.
  EXPECT_EQ(launcher(Kind::kXdgAutostart, Environment{a, (root / "cfg").string(), std::nullopt}).folder(),
            root / "cfg/autostart");
  EXPECT_EQ(launcher(Kind::kXdgAutostart, Environment{a, std::string("cfg"), std::nullopt}).folder(),
            account / ".config/autostart");
  EXPECT_EQ(launcher(Kind::kXdgAutostart, Environment{a, std::string(), std::nullopt}).folder(),
            account / ".config/autostart");

  // A home without its Library (or .config), a home that is a file, a login-item folder that is a file.
  std::ofstream(root / "file-home") << "x";
  for (Kind kind : {Kind::kLaunchAgent, Kind::kXdgAutostart}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(
        launcher(kind, Environment{(root / "bare").string(), std::nullopt, std::nullopt}).enable().error(),
        "No such file or directory");
    fs::create_directories(root / "bare");
    EXPECT_EQ(
        launcher(kind, Environment{(root / "bare").string(), std::nullopt, std::nullopt}).enable().error(),
        "No such file or directory");
    EXPECT_FALSE(fs::exists(root / "bare/Library") || fs::exists(root / "bare/.config"));
    EXPECT_EQ(launcher(kind, Environment{(root / "file-home").string(), std::nullopt, std::nullopt})
                  .enable()
                  .error(),
              "Not a directory");
    AutoLaunch item = launcher(kind, Environment{a, std::nullopt, std::nullopt});
    fs::remove_all(*item.folder());
    std::ofstream(item.folder()->string()) << "not a folder";
    EXPECT_EQ(item.enable().error(), "Not a directory");
    EXPECT_EQ(slurp(*item.folder()), "not a folder");
    fs::remove(*item.folder());
  }
  EXPECT_EQ(slurp(root / "file-home"), "x");
}

TEST_F(Folder, AnUnwritableFolderKeepsTheEarlierFileWhole) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directories(home / "Library");
  AutoLaunch agent = launcher(Kind::kLaunchAgent, env_home());
  ASSERT_TRUE(agent.enable().ok());
  const std::string before = slurp(*agent.file());
  fs::permissions(*agent.folder(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(launcher(Kind::kLaunchAgent, env_home(), "/bin/sh").enable().error(), "Permission denied");
  EXPECT_EQ(slurp(*agent.file()), before);
  EXPECT_EQ(agent.disable().error(), "Permission denied");
  fs::permissions(*agent.folder(), fs::perms::owner_all);
}

// A write that fails half-way (here: past the process's file-size limit, which binds every user) leaves
// the earlier file as it was and nothing else behind.
TEST_F(Folder, AFailedWriteKeepsTheEarlierFileWhole) {
  fs::create_directories(home / "Library");
  AutoLaunch agent = launcher(Kind::kLaunchAgent, env_home());
  ASSERT_TRUE(agent.enable().ok());
  const std::string before = slurp(*agent.file());
  AutoLaunch longer = launcher(Kind::kLaunchAgent, env_home(), executable.string() + std::string(200, 'x'));
  std::ofstream(executable.string() + std::string(200, 'x')) << "";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = longer.enable();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result.error(), "File too large");
  EXPECT_EQ(slurp(*agent.file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(*agent.folder()), fs::directory_iterator()), 1);
}

TEST(StartAtLoginExecutable, IsTheCanonicalPathOfTheRunningProgram) {
  auto path = autostart::current_executable();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_EQ(*path, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(autostart::platform_kind(), Kind::kXdgAutostart);
}

}  // namespace
