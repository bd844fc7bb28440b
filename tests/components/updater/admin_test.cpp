#include "components/updater/admin.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/components/updater/fixture.hpp"

namespace {

using namespace update_test;
using namespace updater::admin;

// What the shell makes of a command's output, read back through a pipe.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("/bin/sh -c " + shell_word(command)).c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(ShellQuote, EveryCharacterStaysPartOfTheOneWord) {
  EXPECT_EQ(shell_quote("/Applications/Name.app"), "'/Applications/Name.app'");
  EXPECT_EQ(shell_quote("Joe's"), "'Joe'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  // The real shell agrees: each text comes back as one argument, unchanged.
  for (std::string text : {"Joe's \"Best\" App.app", "''", "\\'\\", "$(echo no) `echo no` $HOME *",
                           " lead and trail ", "tab\there", "line\nbreak", "-rf"}) {
    EXPECT_EQ(shell_output("printf '[%s]' " + shell_quote(text)), "[" + text + "]") << text;
  }
}

// The script's text, character by character, for paths holding both kinds of quotes and a backslash.
TEST(AdministratorScript, IsOneDoShellScriptWithTheCommandAsAStringLiteral) {
  const std::string bundle = "/Applications/Joe's \"Best\" App.app";
  const std::string unpacked = "/tmp/velmiron-update-AbC123";
  const std::string command = move_into_place_command(bundle, unpacked);
  EXPECT_EQ(command,
            "rm -rf '/Applications/Joe'\\''s \"Best\" App.app' && "
            "mv -f '/tmp/velmiron-update-AbC123' '/Applications/Joe'\\''s \"Best\" App.app'");
  EXPECT_EQ(applescript(command),
            "do shell script \"rm -rf '/Applications/Joe'\\\\''s \\\"Best\\\" App.app' && "
            "mv -f '/tmp/velmiron-update-AbC123' '/Applications/Joe'\\\\''s \\\"Best\\\" App.app'\" "
            "with administrator privileges");
  EXPECT_EQ(applescript_string("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(pkexec_command_line(command), (std::vector<std::string>{"pkexec", "/bin/sh", "-c", command}));

  const auto request = request_for(command);
  EXPECT_EQ(request.shell_command, command);
  EXPECT_EQ(request.applescript, applescript(command));
  EXPECT_EQ(request.command_line, pkexec_command_line(command));
}

// The command does what it says with awkward paths: run by a real shell (as the user, no rights asked).
TEST(AdministratorScript, TheCommandMovesAwkwardPathsForReal) {
  TempRoot root;
  const fs::path bundle = root.path / "Joe's \"Best\" \\ $HOME App.app";
  const fs::path unpacked = root.path / "un'packed";
  write_text(bundle / "old", "old");
  write_text(unpacked / "new", "new");
  ASSERT_EQ(run("/bin/sh -c " + shell_word(move_into_place_command(bundle, unpacked))), 0);
  EXPECT_FALSE(fs::exists(bundle / "old"));
  EXPECT_TRUE(fs::exists(bundle / "new"));
  EXPECT_FALSE(fs::exists(unpacked));

  // When the removal fails, nothing is moved.
  const fs::path blocked = root.path / "blocked";
  write_text(blocked / "x", "x");
  const std::string failing = "false && " + move_into_place_command(bundle, blocked);
  EXPECT_NE(run("/bin/sh -c " + shell_word(failing)), 0);
  EXPECT_TRUE(fs::exists(blocked / "x"));
}

// This desktop's runner starts "pkexec" from the search path: here a stand-in that records its arguments
// and answers with a chosen status (126 is pkexec's answer to a dismissed prompt).
TEST(PkexecRunner, RunsTheCommandLineAndCountsOnlyStatusZero) {
  TempRoot root;
  const fs::path bin = root.path / "bin";
  const fs::path record = root.path / "record";
  write_text(
      bin / "pkexec",
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_word(record.string()) + "\nexit \"$STAND_IN_STATUS\"\n",
      fs::perms(0755));
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const auto request = request_for("rm -rf '/x' && mv -f '/y' '/x'");
  {
    ScopedEnv status("STAND_IN_STATUS", "0");
    EXPECT_TRUE(run_with_pkexec(request).ok());
    auto bytes = read_bytes(record);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "/bin/sh\n-c\nrm -rf '/x' && mv -f '/y' '/x'\n");
  }
  {
    ScopedEnv status("STAND_IN_STATUS", "126");
    auto result = run_with_pkexec(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the administrator command ended with status 126");
  }
  ScopedEnv nowhere("PATH", (root.path / "nowhere").string());
  auto missing = run_with_pkexec(request);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
