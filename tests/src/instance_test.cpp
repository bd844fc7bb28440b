// One running instance and the remembered placement, as the program installs them: the components' order,
// a later launch bringing the main window forward, what an orderly end and the update's restart leave on
// disk.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "components/single_instance/single_instance.hpp"
#include "components/updater/bundle.hpp"
#include "components/window_state/window_state.hpp"
#include "src/startup.hpp"
#include "tests/common/places.hpp"
#include "tests/src/harness.hpp"

namespace {

namespace fs = std::filesystem;

// One set of places for every start in this file, so that a later start finds what an earlier one left.
const velmiron_desktop::ComponentPlaces& places() {
  static const velmiron_desktop::ComponentPlaces shared = test_common::private_places();
  return shared;
}
const std::string& socket_path() {
  return *places().instance_socket;
}
fs::path state_file() {
  return *places().window_state_folder / std::string(window_state::kFileName);
}
harness::Running start() {
  return harness::start({}, {}, places());
}

// Connects to the instance's socket; the connect's errno when it fails.
int connect_to_instance(int* error = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    fs::remove(socket_path(), ignored);
    fs::remove(state_file(), ignored);
  }
};

TEST_F(Instance, TheGuardStartsFirstAndTheKeeperAdmitsTheMainWindowOnly) {
  std::vector<std::string> names;
  for (const auto& c : velmiron_desktop::platform_components(/*session_bus=*/false)) names.push_back(c.name);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "single-instance");
  EXPECT_EQ(names[1], "deep-link");
  EXPECT_EQ(names[2], "window-state");
  for (std::string_view label : {"main"}) EXPECT_TRUE(velmiron_desktop::window_state_filter(label));
  for (std::string_view label :
       {"Main", "main ", " main", "mai", "call-main", "incoming-call", "timer-1", ""}) {
    EXPECT_FALSE(velmiron_desktop::window_state_filter(label)) << label;
  }
}

TEST_F(Instance, ALaterLaunchEndsAtOnceAndBringsTheHiddenMainWindowForward) {
  auto first = start();
  ASSERT_TRUE(first.driver.run_until_idle());
  auto main = *first.handle().get_window("main");
  ASSERT_TRUE(main.minimize().ok());
  ASSERT_TRUE(main.hide().ok());
  const auto loads = first.driver.window("main")->loads.size();

  // The second launch of the program hands over before anything of its own exists.
  auto second = start();
  EXPECT_EQ(second.app.ended_during_startup(), 0);
  EXPECT_EQ(second.app.run(), 0);
  EXPECT_TRUE(second.driver.requests().empty());

  ASSERT_TRUE(first.driver.run_until([&] {
    const auto* w = first.driver.window("main");
    return w->visible && !w->minimized && w->focused;
  }));
  EXPECT_EQ(first.driver.window("main")->loads.size(), loads) << "the launch's arguments lead nowhere";
}

TEST_F(Instance, QuitRemovesTheSocketFileAndRecordsTheHiddenMainWindow) {
  auto app = start();
  ASSERT_TRUE(app.driver.run_until_idle());
  ASSERT_TRUE(fs::exists(socket_path()));
  ASSERT_TRUE(app.driver.move_window("main", {123, 45}).ok());
  ASSERT_TRUE(app.driver.press_close_button("main").ok());  // hidden, not closed
  ASSERT_TRUE(app.driver.run_until_idle());
  ASSERT_TRUE(app.driver.choose_menu_item("quit").ok());
  EXPECT_EQ(app.driver.exit_status(), 0);

  EXPECT_FALSE(fs::exists(socket_path()));
  const auto map = window_state::read_file(state_file());
  ASSERT_EQ(map.count("main"), 1u);
  EXPECT_FALSE(map.at("main").visible);
  EXPECT_EQ(map.at("main").x, 123);
  EXPECT_EQ(map.at("main").y, 45);

  // The next start puts the window back where it was.
  auto again = start();
  ASSERT_TRUE(again.driver.run_until_idle());
  EXPECT_EQ(again.driver.window("main")->position, (platform::PhysicalPosition{123, 45}));
}

TEST_F(Instance, TheUpdatesRestartLeavesTheSocketToTheNewProcess) {
  auto app = start();
  ASSERT_TRUE(app.driver.run_until_idle());
  updater::restart(app.handle());
  ASSERT_EQ(app.driver.relaunches(), 1);
  int error = 0;
  EXPECT_EQ(connect_to_instance(&error), -1);
  EXPECT_EQ(error, ECONNREFUSED) << "the file is there, nobody accepts on it";
  EXPECT_FALSE(fs::exists(state_file())) << "the restart writes no placement";

  auto next = start();
  EXPECT_FALSE(next.app.ended_during_startup().has_value())
      << "the new process starts instead of handing over";
  ASSERT_TRUE(next.driver.run_until_idle());
  EXPECT_EQ(next.driver.window_labels(), std::vector<std::string>{"main"});
}

}  // namespace
