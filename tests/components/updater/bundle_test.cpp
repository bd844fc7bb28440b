#include "components/updater/bundle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"
#ifdef VM_PORTABLE_BUNDLE
#include "config/built_in_config.hpp"
#include "config/settings.hpp"
#endif
#include "platform/headless/headless.hpp"
#include "tests/components/updater/fixture.hpp"

namespace {

using namespace update_test;

// Writes property lists with python's plistlib, an independent writer, in its XML or binary form: one
// run for all of them (each file, python value and whether binary).
struct PlistFile {
  fs::path path;
  std::string python_value;
  bool binary = false;
};
void write_plists(const std::vector<PlistFile>& files) {
  std::string script = "import plistlib\n";
  for (const auto& f : files) {
    fs::create_directories(f.path.parent_path());
    script += "plistlib.dump(" + f.python_value + ", open(" + shell_word(f.path.string()) +
              ", 'wb'), fmt=" + (f.binary ? "plistlib.FMT_BINARY" : "plistlib.FMT_XML") + ")\n";
  }
  ASSERT_EQ(run("python3 -c " + shell_word(script)), 0);
}

TEST(RestartProgram, InABundleItIsTheExecutableThatInfoPlistNames) {
  TempRoot root;
  struct Case {
    std::string plist;  // python value, or empty for no file
    bool binary;
    std::string expected;  // the file in MacOS that starts
  };
  const std::vector<Case> cases = {
      {"{'CFBundleExecutable': 'new-name', 'CFBundleIdentifier': 'com.velmiron.app'}", false, "new-name"},
      {"{'CFBundleExecutable': 'new name \\u00e9'}", true, "new name \u00e9"},
      {"{'CFBundleExecutable': 'old-name'}", false, "old-name"},
      {"{'CFBundleName': 'Name'}", false, "old-name"},
      {"{'CFBundleExecutable': 7}", true, "old-name"},
      {"{'CFBundleExecutable': ''}", false, "old-name"},
      {"{'CFBundleExecutable': '../../../bin/sh'}", false, "old-name"},
      {"{'CFBundleExecutable': '..'}", false, "old-name"},
      {"['CFBundleExecutable', 'new-name']", false, "old-name"},
      {"", false, "old-name"},
  };
  auto bundle = [&](std::size_t i) { return root.path / std::to_string(i) / "Name.app"; };
  std::vector<PlistFile> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::create_directories(bundle(i) / "Contents/MacOS");
    if (!cases[i].plist.empty())
      files.push_back({bundle(i) / "Contents/Info.plist", cases[i].plist, cases[i].binary});
  }
  files.push_back({root.path / "bin/Contents/Info.plist", "{'CFBundleExecutable': 'other'}"});
  files.push_back({root.path / "Other/Contents/Info.plist", "{'CFBundleExecutable': 'other'}"});
  write_plists(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].plist);
    const fs::path macos = bundle(i) / "Contents/MacOS";
    EXPECT_EQ(updater::restart_program(macos / "old-name"), macos / cases[i].expected);
  }

  const fs::path broken = root.path / "broken/Name.app";
  write_text(broken / "Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExecutable");
  EXPECT_EQ(updater::restart_program(broken / "Contents/MacOS/x"), broken / "Contents/MacOS/x") << "broken";

  // Outside a bundle a property list nearby does not count.
  EXPECT_EQ(updater::restart_program(root.path / "bin/velmiron-desktop"), root.path / "bin/velmiron-desktop");
  EXPECT_EQ(updater::restart_program(root.path / "Other/Contents/bin/x"), root.path / "Other/Contents/bin/x");
  EXPECT_EQ(updater::restart_program(root.path / "Other/Resources/MacOS/x"),
            root.path / "Other/Resources/MacOS/x");
}

TEST(Restart, StartsTheRunningProgramAndEndsWithoutTheExitHooks) {
  auto exits = std::make_shared<int>(0);
  platform::AppBuilder builder;
  platform::Component keeper;
  keeper.name = "keeper";
  keeper.on_exit = [exits](const platform::AppHandle&) { ++*exits; };
  builder.component(std::move(keeper));
  auto h = platform::headless::create({});
  platform::headless::Driver driver = h.driver;
  auto app = std::move(builder).build(std::move(h.backend));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(driver.run_until_idle());

  updater::restart(app->handle());
  ASSERT_TRUE(driver.run_until([&] { return driver.loop_ended(); }));
  EXPECT_EQ(driver.exit_status(), 0);
  // The test program is not in a bundle: it starts itself again.
  const auto exe = updater::running_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "test_update_install");
  EXPECT_EQ(driver.relaunched_programs(), (std::vector<fs::path>{*exe}));
  app->shutdown();
  EXPECT_EQ(*exits, 0);
}

#ifdef VM_PORTABLE_BUNDLE
// The portable bundle the build lays out: the bundle layout, an Info.plist that plistlib reads, and the
// restart finds the executable through it.
TEST(PortableBundle, HasTheBundleLayoutAndNamesItsExecutable) {
  const fs::path bundle = VM_PORTABLE_BUNDLE;
  const fs::path exe = bundle / "Contents/MacOS/velmiron-desktop";
  ASSERT_TRUE(fs::exists(exe));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(updater::bundle_executable(bundle / "Contents/Info.plist"), "velmiron-desktop");
  EXPECT_EQ(updater::restart_program(exe), exe);
  const std::string script =
      "import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); "
      "print(p['CFBundleExecutable'], p['CFBundleIdentifier'], p['CFBundleShortVersionString'])";
  TempRoot root;
  ASSERT_EQ(
      run("python3 -c " + shell_word(script) + " " + shell_word((bundle / "Contents/Info.plist").string()) +
          " > " + shell_word((root.path / "out").string())),
      0);
  auto bytes = read_bytes(root.path / "out");
  auto config = config::build_built_in_config(config::Settings::defaults());
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "velmiron-desktop " + config->identifier + " " + config->version.value_or("") + "\n");
  EXPECT_EQ(bundle.filename(), config->product_name.value_or("") + ".app");
}
#endif

}  // namespace
