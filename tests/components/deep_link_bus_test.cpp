// The deep-link receiver's hand-over over a real session bus: a private dbus-daemon for this test program.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/deep_link/receiver.hpp"
#include "components/deep_link/session_bus.hpp"
#include "config/context.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"

namespace {

using Strings = std::vector<std::string>;

// A session bus of our own; every local user may connect to it, so that the receiver's own check of its
// callers is what keeps other users out.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vm-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const auto config = dir_ / "bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const std::string command =
        "dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    pid_ = std::atoi(line);
    pclose(out);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) kill(pid_, SIGTERM);
    std::filesystem::remove_all(dir_);
  }
  static const std::string& address() { return address_; }

 private:
  static inline std::string address_;
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

[[maybe_unused]] const auto* const bus_environment = ::testing::AddGlobalTestEnvironment(new PrivateBus);

constexpr const char* kIdentifier = "test.velmiron.bus";

struct Built {
  platform::headless::Driver driver;
  platform::App app;
};

Built build(deep_link_receiver::Options options) {
  config::Settings settings = config::Settings::defaults();
  settings.workspace_host = "bus.velmiron.test";  // identifier test.velmiron.bus
  auto context = config::build_app_context({}, settings);
  EXPECT_TRUE(context.ok());
  EXPECT_EQ(context->config.identifier, kIdentifier);
  auto headless = platform::headless::create();
  platform::AppBuilder builder;
  builder.context(std::make_shared<const config::AppContext>(std::move(context).value()));
  builder.component(deep_link_receiver::component(std::move(options)));
  auto app = std::move(builder).build(std::move(headless.backend));
  EXPECT_TRUE(app.ok());
  return Built{headless.driver, std::move(app).value()};
}

deep_link_receiver::Options no_arguments() {
  deep_link_receiver::Options options;
  options.arguments = [] { return Strings{"prog"}; };
  return options;
}

std::optional<Strings> kept(const Built& b) {
  auto k = deep_link_receiver::kept_urls(b.app.handle());
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : std::nullopt;
}

// Calls a method of the running application as another program of this user would.
GVariant* call(const char* method, GVariant* parameters, GError** error) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kIdentifier, "/test/velmiron/bus",
                                                "org.freedesktop.Application", method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, error);
  g_object_unref(bus);
  return reply;
}

TEST(DeepLinkBus, OpenDeliversTheUrlsOnTheMainThread) {
  auto first = build(no_arguments());
  ASSERT_TRUE(first.driver.run_until_idle());
  EXPECT_FALSE(kept(first).has_value());

  GError* error = nullptr;
  const char* uris[] = {"velmiron://open?path=/a", "velmiron://auth/callback?code=x y", nullptr};
  GVariant* reply = call("Open", g_variant_new("(^asa{sv})", uris, nullptr), &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
  ASSERT_TRUE(first.driver.run_until([&] { return kept(first).has_value(); }));
  EXPECT_EQ(kept(first),
            std::optional<Strings>(Strings{"velmiron://open?path=/a", "velmiron://auth/callback?code=x y"}));
}

TEST(DeepLinkBus, ActivateAsksTheProgramToComeForward) {
  auto activations = std::make_shared<std::atomic<int>>(0);
  auto options = no_arguments();
  options.on_activate = [activations](const platform::AppHandle& app) {
    EXPECT_TRUE(app.is_main_thread());
    ++*activations;
  };
  auto first = build(std::move(options));
  GError* error = nullptr;
  GVariant* reply = call("Activate", g_variant_new("(a{sv})", nullptr), &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
  ASSERT_TRUE(first.driver.run_until([&] { return activations->load() == 1; }));
  EXPECT_FALSE(kept(first).has_value());

  reply = call("ActivateAction", g_variant_new("(sava{sv})", "quit", nullptr, nullptr), &error);
  EXPECT_EQ(reply, nullptr);
  if (error) g_error_free(error);
}

TEST(DeepLinkBus, ALaunchWithUrlsHandsThemToTheRunningInstanceAndEnds) {
  auto first = build(no_arguments());
  ASSERT_TRUE(first.driver.run_until_idle());

  deep_link_receiver::Options second_options;
  second_options.arguments = [] { return Strings{"prog", "velmiron://open?path=/b"}; };
  auto second = build(std::move(second_options));
  EXPECT_EQ(second.app.ended_during_startup(), std::optional<int>(0));

  ASSERT_TRUE(first.driver.run_until([&] { return kept(first).has_value(); }));
  EXPECT_EQ(kept(first), std::optional<Strings>(Strings{"velmiron://open?path=/b"}));
}

TEST(DeepLinkBus, ALaunchWithUrlsAndNoInstanceBecomesTheInstance) {
  EXPECT_EQ(deep_link_receiver::hand_over(kIdentifier, {"velmiron://x"}).value(),
            deep_link_receiver::HandOver::kNoOwner);
  deep_link_receiver::Options options;
  options.arguments = [] { return Strings{"prog", "velmiron://open?path=/c"}; };
  auto first = build(std::move(options));
  EXPECT_FALSE(first.app.ended_during_startup().has_value());
  EXPECT_EQ(kept(first), std::optional<Strings>(Strings{"velmiron://open?path=/c"}));
  // It owns the name now: the next launch's URLs reach it.
  EXPECT_EQ(deep_link_receiver::hand_over(kIdentifier, {"velmiron://d"}).value(),
            deep_link_receiver::HandOver::kDelivered);
  ASSERT_TRUE(first.driver.run_until([&] { return kept(first) == Strings{"velmiron://d"}; }));
}

TEST(DeepLinkBus, TheNameGoesWithTheApplication) {
  {
    auto first = build(no_arguments());
    EXPECT_EQ(deep_link_receiver::hand_over(kIdentifier, {"velmiron://x"}).value(),
              deep_link_receiver::HandOver::kDelivered);
  }
  EXPECT_EQ(deep_link_receiver::hand_over(kIdentifier, {"velmiron://x"}).value(),
            deep_link_receiver::HandOver::kNoOwner);
}

TEST(DeepLinkBus, ARestartLetsTheNameGoBeforeTheNewProcessStarts) {
  // The process that the restart starts asks for the name at once; the old one's teardown comes later.
  auto first = build(no_arguments());
  ASSERT_TRUE(first.driver.run_until_idle());
  first.app.handle().restart(std::filesystem::path("/the/new/program"));
  ASSERT_TRUE(first.driver.run_until([&] { return first.driver.relaunches() == 1; }));
  EXPECT_EQ(deep_link_receiver::hand_over(kIdentifier, {"velmiron://x"}).value(),
            deep_link_receiver::HandOver::kNoOwner);
  auto successor = deep_link_receiver::SessionBusService::start(kIdentifier, {});
  EXPECT_TRUE(successor.ok()) << (successor.ok() ? "" : successor.error());
}

TEST(DeepLinkBus, ALaterLaunchsArgumentsAreNotLinksWhereTheBusHandsThemOver) {
  // With the bus, a launch's links came over it already; the single-instance hand-over only shows.
  auto first = build(no_arguments());
  ASSERT_TRUE(first.driver.run_until_idle());
  deep_link_receiver::launch_handed_over(first.app.handle(), {"prog", "velmiron://open?path=/p"});
  ASSERT_TRUE(first.driver.run_until_idle());
  EXPECT_FALSE(kept(first).has_value());
}

TEST(DeepLinkBus, ASecondOwnerDoesNotTakeTheName) {
  auto first = build(no_arguments());
  auto second = deep_link_receiver::SessionBusService::start(kIdentifier, {});
  EXPECT_FALSE(second.ok());
}

TEST(DeepLinkBus, AnotherUsersCallIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run a client as another user";
  auto first = build(no_arguments());
  ASSERT_TRUE(first.driver.run_until_idle());
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups gdbus call --address '" +
                              PrivateBus::address() + "' --dest " + kIdentifier +
                              " --object-path /test/velmiron/bus --method org.freedesktop.Application.Open "
                              "\"['velmiron://open?path=/x']\" "
                              "\"{}\" 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, out)) text += buffer;
  const int status = pclose(out);
  EXPECT_NE(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("only this user's own session"), std::string::npos) << text;
  ASSERT_TRUE(first.driver.run_until_idle());
  EXPECT_FALSE(kept(first).has_value());
}

}  // namespace
