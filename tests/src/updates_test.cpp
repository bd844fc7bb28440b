// Self-update in the program on the headless backend: what each check outcome says and stages, the
// background schedule on a clock the test drives, and the install with its restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/notification/notification.hpp"
#include "components/updater/component.hpp"
#include "components/updater/settings.hpp"
#include "harness.hpp"
#include "src/tray.hpp"
#include "src/updates.hpp"
#include "tests/components/updater/fixtures.hpp"
#include "tests/components/updater/server_log.hpp"

namespace {

using namespace std::chrono_literals;
using support::Error;

updater::UpdateRecord record_of(std::string version) {
  updater::UpdateRecord r;
  r.version = std::move(version);
  r.current_version = "1.0.0";
  r.bundle_path = "/opt/Velmiron.app";
  return r;
}

// Scripted updater answers; counts what the program asked for. Every member is read on the checking
// thread and by the test after the check has ended.
struct Script {
  std::optional<std::string> create_error;
  support::Result<std::optional<updater::UpdateRecord>> check_answer = std::optional<updater::UpdateRecord>();
  support::Result<std::vector<std::uint8_t>> download_answer = std::vector<std::uint8_t>{};
  support::Result<void> install_answer = support::ok();

  std::atomic<int> creates{0}, checks{0}, downloads{0}, installs{0}, restarts{0}, refreshes{0};
  std::vector<std::uint8_t> installed_package;
  std::string installed_version;
  std::optional<std::string> version_at_refresh;
  std::size_t notifications_at_refresh = 0;
};

class Updates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }

  platform::AppHandle app() const { return run.handle(); }

  updates::Operations ops() {
    updates::Operations o;
    o.create = [this](const platform::AppHandle&) -> support::Result<updater::Updater> {
      ++script.creates;
      if (script.create_error) return Error(*script.create_error);
      return updater::Updater{};
    };
    o.check = [this](const updater::Updater&, std::stop_token) {
      ++script.checks;
      return script.check_answer;
    };
    o.download = [this](const updater::UpdateRecord&, std::stop_token) {
      ++script.downloads;
      return script.download_answer;
    };
    o.install = [this](std::span<const std::uint8_t> package,
                       const updater::UpdateRecord& record) -> support::Result<void> {
      ++script.installs;
      script.installed_package.assign(package.begin(), package.end());
      script.installed_version = record.version;
      return script.install_answer;
    };
    o.restart = [this](const platform::AppHandle&) { ++script.restarts; };
    o.refresh_tray = [this](const platform::AppHandle& a) {
      // Overlapping checks refresh the tray from their own threads.
      std::lock_guard lock(refresh_mutex);
      ++script.refreshes;
      script.version_at_refresh = updates::pending_version(a);
      script.notifications_at_refresh = run.driver.notifications().size();
    };
    return o;
  }

  // Turns the loop until `expected` notifications have reached the system, then a little longer, so that
  // one too many would show too.
  void settle(std::size_t expected) {
    EXPECT_TRUE(run.driver.run_until([&] { return run.driver.notifications().size() >= expected; }, 5s));
    ASSERT_TRUE(run.driver.run_until_idle());
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(run.driver.run_until_idle());
  }

  // A check as the tray or the checker runs it: on the async run time, the main loop turning meanwhile.
  std::string check(bool manual, std::size_t expected_notices) {
    testing::internal::CaptureStderr();
    auto o = ops();
    app().async_runtime().block_on(updates::check(app(), manual, o));
    settle(expected_notices);
    return testing::internal::GetCapturedStderr();
  }

  std::vector<std::pair<std::string, std::string>> notices() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : run.driver.notifications())
      out.emplace_back(n.notification.title, n.notification.body.value_or(""));
    return out;
  }

  void stage(std::string version, std::vector<std::uint8_t> package = {7, 7}) {
    app().state<updates::PendingUpdate>().lock()->staged =
        updates::StagedUpdate{record_of(std::move(version)), std::move(package)};
  }

  harness::Running run = harness::start();
  Script script;
  std::mutex refresh_mutex;
};

using Notices = std::vector<std::pair<std::string, std::string>>;

const std::pair<std::string, std::string> kReady140{
    "Update ready", "Velmiron 1.4.0 is ready. Choose Restart to update in the tray menu."};

// Every outcome of a check, for a check the user asked for and for a background one.
TEST_F(Updates, EachCheckOutcomeWritesItsLineShowsItsNoticeAndStagesOnlyADownload) {
  enum class Row { kStaged, kCreateFails, kCheckFails, kNoRelease, kDownloadFails, kDownloaded };
  struct Case {
    const char* name;
    Row row;
    bool manual;
    std::string stderr_text;
    Notices notices;
  };
  const std::pair<std::string, std::string> offline{"Couldn't check for updates",
                                                    "Check your connection and try again."};
  const std::vector<Case> cases = {
      {"staged, manual", Row::kStaged, true, "", {kReady140}},
      {"staged, background", Row::kStaged, false, "", {}},
      {"no updater, manual",
       Row::kCreateFails,
       true,
       "[updates] check failed: Failed to determine updater package extract path.\n",
       {offline}},
      {"no updater, background",
       Row::kCreateFails,
       false,
       "[updates] check failed: Failed to determine updater package extract path.\n",
       {}},
      {"check fails, manual",
       Row::kCheckFails,
       true,
       "[updates] check failed: error decoding response body\n",
       {offline}},
      {"check fails, background",
       Row::kCheckFails,
       false,
       "[updates] check failed: error decoding response body\n",
       {}},
      {"up to date, manual",
       Row::kNoRelease,
       true,
       "",
       {{"You're up to date", "This is the latest version of Velmiron."}}},
      {"up to date, background", Row::kNoRelease, false, "", {}},
      {"bad signature, manual",
       Row::kDownloadFails,
       true,
       "[updates] download failed: Signature mismatch\n",
       {{"Update failed", "The update couldn't be downloaded. Try again later."}}},
      {"bad signature, background",
       Row::kDownloadFails,
       false,
       "[updates] download failed: Signature mismatch\n",
       {}},
      {"downloaded, manual", Row::kDownloaded, true, "", {kReady140}},
      {"downloaded, background", Row::kDownloaded, false, "", {kReady140}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run = harness::start();
    ASSERT_TRUE(run.driver.run_until_idle());
    script.creates = script.checks = script.downloads = script.refreshes = 0;
    script.create_error.reset();
    script.check_answer = std::optional<updater::UpdateRecord>(record_of("1.4.0"));
    script.download_answer = std::vector<std::uint8_t>{1, 2, 3};
    switch (c.row) {
      case Row::kStaged:
        stage("1.4.0", {9});
        break;
      case Row::kCreateFails:
        script.create_error = "Failed to determine updater package extract path.";
        break;
      case Row::kCheckFails:
        script.check_answer = Error("error decoding response body");
        break;
      case Row::kNoRelease:
        script.check_answer = std::optional<updater::UpdateRecord>();
        break;
      case Row::kDownloadFails:
        script.download_answer = Error("Signature mismatch");
        break;
      case Row::kDownloaded:
        break;
    }

    EXPECT_EQ(check(c.manual, c.notices.size()), c.stderr_text);
    EXPECT_EQ(notices(), c.notices);

    // Only a check that found nothing staged goes to the server.
    EXPECT_EQ(script.creates, c.row == Row::kStaged ? 0 : 1);
    EXPECT_EQ(script.downloads, c.row == Row::kDownloadFails || c.row == Row::kDownloaded ? 1 : 0);
    EXPECT_EQ(script.refreshes, c.row == Row::kDownloaded ? 1 : 0);

    auto& state = app().state<updates::PendingUpdate>();
    auto staged = state.lock()->staged;
    if (c.row == Row::kStaged) {
      ASSERT_TRUE(staged);
      EXPECT_EQ(staged->package, std::vector<std::uint8_t>{9});
    } else if (c.row == Row::kDownloaded) {
      ASSERT_TRUE(staged);
      EXPECT_EQ(staged->record.version, "1.4.0");
      EXPECT_EQ(staged->package, (std::vector<std::uint8_t>{1, 2, 3}));
      // The tray is rebuilt with the staged version before the notice goes out.
      EXPECT_EQ(script.version_at_refresh, "1.4.0");
      EXPECT_EQ(script.notifications_at_refresh, 0u);
    } else {
      EXPECT_FALSE(staged);
    }
  }
}

// Missing or poisoned state: a download is announced all the same, and nothing is stored.
TEST_F(Updates, APoisonedStateStoresNothingButTheDownloadIsStillAnnounced) {
  platform::poison_for_testing(app().state<updates::PendingUpdate>());
  script.check_answer = std::optional<updater::UpdateRecord>(record_of("1.4.0"));
  EXPECT_EQ(check(false, 1), "");
  EXPECT_EQ(notices(), Notices{kReady140});
  EXPECT_EQ(script.refreshes, 1);
  EXPECT_FALSE(updates::pending_version(app()));
  EXPECT_FALSE(app().state<updates::PendingUpdate>().lock()->staged);

  // And the install finds nothing to take.
  updates::install_and_restart(app(), ops());
  EXPECT_EQ(script.installs, 0);
}

TEST_F(Updates, WithoutAnUpdaterSectionNothingOfSelfUpdateExists) {
  run = harness::start([](config::AppContext& c) { c.config.plugins.erase("updater"); });
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_FALSE(updates::is_configured(app()));
  EXPECT_EQ(app().try_state<updates::PendingUpdate>(), nullptr);
  EXPECT_EQ(app().try_state<updater::RegisteredSettings>(), nullptr);
  EXPECT_FALSE(updates::pending_version(app()));
  testing::internal::CaptureStderr();
  updates::install_and_restart(app(), ops());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(script.installs, 0);
}

TEST_F(Updates, TheSetupStepRegistersTheUpdaterAndAnEmptyPendingUpdate) {
  EXPECT_TRUE(updates::is_configured(app()));
  EXPECT_NE(app().try_state<updater::RegisteredSettings>(), nullptr);
  ASSERT_NE(app().try_state<updates::PendingUpdate>(), nullptr);
  EXPECT_FALSE(updates::pending_version(app()));
}

// Run from outside a bundle (the build tree, an install into the system's folders) no update can ever be
// installed: the updater is not available, which one line says at start-up; no update items, no state.
TEST(UpdatesSetup, OutsideABundleTheUpdaterIsNotAvailable) {
  auto headless = platform::headless::create();
  platform::headless::Driver driver = headless.driver;
  auto startup = harness::startup(std::move(headless.backend));
  startup.update_executable.reset();  // the test program's own, in no bundle
  testing::internal::CaptureStderr();
  harness::Running run{driver, velmiron_desktop::start(std::move(startup))};
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[updates] the updater is not available: Failed to determine updater package extract path.\n");
  const platform::AppHandle app = run.handle();
  EXPECT_TRUE(updates::is_configured(app));
  EXPECT_FALSE(updates::is_available(app));
  EXPECT_EQ(app.try_state<updates::PendingUpdate>(), nullptr);
  const auto* tray = run.driver.tray(tray::kTrayId);
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->menu);
  ASSERT_NE(platform::find_menu_entry(*tray->menu, "quit"), nullptr);
  EXPECT_EQ(platform::find_menu_entry(*tray->menu, "check-updates"), nullptr);
  EXPECT_EQ(platform::find_menu_entry(*tray->menu, "restart-update"), nullptr);
}

TEST(UpdatesSetup, AMalformedUpdaterSectionEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto headless = platform::headless::create();
        velmiron_desktop::run_with(harness::startup(std::move(headless.backend), [](config::AppContext& c) {
          c.config.plugins["updater"] = nullptr;
        }));
      },
      testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: invalid `updater` settings: ");
}

TEST_F(Updates, InstallTakesThePairOutInstallsItAndRestarts) {
  stage("1.4.0", {4, 5, 6});
  testing::internal::CaptureStderr();
  updates::install_and_restart(app(), ops());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(script.installs, 1);
  EXPECT_EQ(script.installed_package, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(script.installed_version, "1.4.0");
  EXPECT_EQ(script.restarts, 1);
  EXPECT_FALSE(updates::pending_version(app()));
}

TEST_F(Updates, AFailedInstallSaysSoOnceLeavesNothingStagedAndTheNextCheckAsksAgain) {
  stage("1.4.0");
  script.install_answer = Error("Failed to move the new app into place");
  testing::internal::CaptureStderr();
  updates::install_and_restart(app(), ops());
  settle(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[updates] install failed: Failed to move the new app into place\n");
  EXPECT_EQ(notices(), (Notices{{"Update failed", "The update couldn't be installed. Try again later."}}));
  EXPECT_EQ(script.restarts, 0);
  EXPECT_FALSE(updates::pending_version(app()));

  // Chosen again: nothing staged, nothing done, nothing shown.
  testing::internal::CaptureStderr();
  updates::install_and_restart(app(), ops());
  settle(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(script.installs, 1);
  EXPECT_EQ(notices().size(), 1u);

  // A manual check goes to the server again and, while it still offers the release, downloads it again.
  script.check_answer = std::optional<updater::UpdateRecord>(record_of("1.4.0"));
  EXPECT_EQ(check(true, 2), "");
  EXPECT_EQ(script.creates, 1);
  EXPECT_EQ(script.downloads, 1);
  EXPECT_EQ(notices().back(), kReady140);
  EXPECT_EQ(updates::pending_version(app()), "1.4.0");
}

bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Checks never overlap: one that starts while another runs joins it, sends no request of its own and is
// answered, by its own flag, with the outcome of the one under way; a check after that asks again.
TEST_F(Updates, ACheckThatStartsWhileAnotherRunsJoinsIt) {
  const std::pair<std::string, std::string> offline{"Couldn't check for updates",
                                                    "Check your connection and try again."};
  const std::pair<std::string, std::string> current{"You're up to date",
                                                    "This is the latest version of Velmiron."};
  struct Case {
    const char* name;
    support::Result<std::optional<updater::UpdateRecord>> answer;
    std::string stderr_text;
    Notices notices;
  };
  const std::vector<Case> cases = {
      {"up to date", std::optional<updater::UpdateRecord>(), "", {current, current}},
      {"check fails",
       Error("couldn't connect to server"),
       "[updates] check failed: couldn't connect to server\n",
       {offline, offline}},
      {"downloaded",
       std::optional<updater::UpdateRecord>(record_of("1.4.0")),
       "",
       {kReady140, kReady140, kReady140}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run = harness::start();
    ASSERT_TRUE(run.driver.run_until_idle());
    script.checks = script.downloads = 0;
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    std::atomic<bool> in_check{false};
    auto o = ops();
    o.check = [&](const updater::Updater&, std::stop_token) {
      ++script.checks;
      in_check = true;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return let_go; });
      return c.answer;
    };
    testing::internal::CaptureStderr();
    // A background check is under way; two clicks come while it waits for the server, and neither waits.
    ASSERT_TRUE(app().async_runtime().spawn(updates::check(app(), false, o)));
    ASSERT_TRUE(eventually([&] { return in_check.load(); }));
    app().async_runtime().block_on(updates::check(app(), true, o));
    app().async_runtime().block_on(updates::check(app(), true, o));
    EXPECT_TRUE(run.driver.notifications().empty());
    {
      std::lock_guard lock(m);
      let_go = true;
    }
    cv.notify_all();
    settle(c.notices.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(notices(), c.notices);
    EXPECT_EQ(script.checks, 1);
    EXPECT_EQ(script.downloads, c.notices.size() == 3 ? 1 : 0);
    if (c.notices.size() == 3) continue;  // staged: a later check ends before asking

    // Ended: the next check asks the server itself.
    script.check_answer = c.answer;
    EXPECT_EQ(check(true, c.notices.size() + 1), c.stderr_text);
    EXPECT_EQ(script.checks, 2);
  }
}

// The tray's two update items, on the real updater: the update server refuses connections; a package
// that is no archive cannot be installed.
TEST_F(Updates, TheTrayItemsRunTheManualCheckAndTheInstall) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run.driver.choose_menu_item("check-updates").ok());
  settle(1);
  const std::string check_err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      check_err.starts_with("[updates] check failed: error sending request for url (https://127.0.0.1:1/"))
      << check_err;
  EXPECT_EQ(std::count(check_err.begin(), check_err.end(), '\n'), 1);
  EXPECT_EQ(notices(), (Notices{{"Couldn't check for updates", "Check your connection and try again."}}));

  const auto folder =
      std::filesystem::temp_directory_path() / ("vm-updates-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "Velmiron.app");
  auto record = record_of("1.4.0");
  record.bundle_path = folder / "Velmiron.app";
  app().state<updates::PendingUpdate>().lock()->staged = updates::StagedUpdate{record, {'n', 'o', 't'}};
  // As a check that staged it would: the restart item is enabled by the rebuild.
  tray::refresh(app());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run.driver.choose_menu_item("restart-update").ok());
  settle(2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[updates] install failed: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{
                                  "Update failed", "The update couldn't be installed. Try again later."}));
  EXPECT_FALSE(run.driver.loop_ended());
  EXPECT_FALSE(updates::pending_version(app()));
  // The installed bundle is left as it was.
  EXPECT_TRUE(std::filesystem::is_directory(folder / "Velmiron.app"));
  std::filesystem::remove_all(folder);
}

// A clock the test drives: each sleep waits until the test lets it go, or ends the checker.
class DrivenClock {
 public:
  bool sleep(std::chrono::seconds d) {
    std::unique_lock lock(m_);
    asked_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0 || stopping_; });
    if (stopping_) return false;
    --released_;
    return true;
  }
  // Waits until the checker has asked for its n-th sleep; gives that sleep's length.
  std::optional<std::chrono::seconds> wait_for_sleep(std::size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 10s, [&] { return asked_.size() >= n; })) return std::nullopt;
    return asked_[n - 1];
  }
  std::size_t sleeps() {
    std::lock_guard lock(m_);
    return asked_.size();
  }
  void release() {
    std::lock_guard lock(m_);
    ++released_;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(m_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> asked_;
  int released_ = 0;
  bool stopping_ = false;
};

// First check 30 seconds after start, then six hours after each check has ended, silent when there is
// nothing new, and going on after a failure.
TEST_F(Updates, TheCheckerWaitsThirtySecondsThenSixHoursAfterEachCheckHasEnded) {
  auto clock = std::make_shared<DrivenClock>();
  std::mutex m;
  std::condition_variable cv;
  bool let_check_end = false;
  std::atomic<bool> in_check{false};

  updates::Schedule schedule;
  schedule.sleep = [clock](std::chrono::seconds d) { return clock->sleep(d); };
  schedule.operations = ops();
  schedule.operations.check = [&](const updater::Updater&,
                                  std::stop_token) -> support::Result<std::optional<updater::UpdateRecord>> {
    ++script.checks;
    in_check = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return let_check_end; });
    let_check_end = false;
    in_check = false;
    if (script.checks == 2) return Error("couldn't connect to server");
    return std::optional<updater::UpdateRecord>();
  };

  testing::internal::CaptureStderr();
  updates::start(app(), schedule);
  EXPECT_EQ(clock->wait_for_sleep(1), updates::kFirstDelay);
  EXPECT_EQ(updates::kFirstDelay, 30s);
  EXPECT_EQ(script.checks, 0);

  clock->release();
  ASSERT_TRUE(eventually([&] { return in_check.load(); }));
  // A slow check: no sleep is asked for while it runs.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock->sleeps(), 1u);
  {
    std::lock_guard lock(m);
    let_check_end = true;
  }
  cv.notify_all();
  EXPECT_EQ(clock->wait_for_sleep(2), updates::kPeriod);
  EXPECT_EQ(updates::kPeriod, 21600s);
  EXPECT_EQ(script.checks, 1);

  // The second check fails; the schedule goes on unchanged.
  clock->release();
  ASSERT_TRUE(eventually([&] { return in_check.load(); }));
  {
    std::lock_guard lock(m);
    let_check_end = true;
  }
  cv.notify_all();
  EXPECT_EQ(clock->wait_for_sleep(3), updates::kPeriod);
  EXPECT_EQ(script.checks, 2);
  clock->stop();
  settle(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[updates] check failed: couldn't connect to server\n");
  // Background checks that found nothing or failed show nothing.
  EXPECT_TRUE(run.driver.notifications().empty());
}

// The checks against a local https update server, with the real updater: the waits for the server hold
// no worker of the async run time, and leaving the application does not wait for them.
class UpdatesOnTheNetwork : public Updates {
 protected:
  static void SetUpTestSuite() {
    dir_ = new updater_test::TempDir();
    server_ = new updater_test::UpdateServer(dir_->path());
    keys_ = new updater_test::Keys(updater_test::make_keys(*dir_, "release"));
    std::string package;
    for (int i = 0; i < 300000; ++i) package.push_back(static_cast<char>((i * 131) >> 3));
    updater_test::write_file(*dir_ / "package.tar.gz", package);
    const std::string signature = updater_test::sign(*keys_, *dir_ / "package.tar.gz");
    // About four seconds of download.
    const nlohmann::json record = {
        {"version", "1.4.0"}, {"url", server_->url("/trickle/50/package.tar.gz")}, {"signature", signature}};
    updater_test::write_file(*dir_ / "slow.json", record.dump());
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete server_;
    delete dir_;
  }

  // The real check and download against `endpoint`, for an executable inside a bundle.
  updates::Operations network_ops(const std::string& endpoint) {
    auto o = ops();
    o.create = [this, endpoint](const platform::AppHandle&) -> support::Result<updater::Updater> {
      ++script.creates;
      auto settings = updater::read_settings({{"endpoints", {endpoint}}, {"pubkey", keys_->pubkey}});
      if (!settings) return Error(settings.error());
      updater::Environment env;
      env.executable = std::filesystem::path("/opt/Velmiron.app/Contents/MacOS/velmiron");
      env.trust_anchor_file = server_->certificate();
      return updater::create(*settings, *support::semver::parse("1.0.0"), env);
    };
    o.check = [](const updater::Updater& u, std::stop_token stop) {
      return updater::check(u, std::move(stop));
    };
    o.download = [](const updater::UpdateRecord& r, std::stop_token stop) {
      return updater::download(r, {}, {}, std::move(stop));
    };
    return o;
  }

  // What the server has logged for `path`: requests, and "closed" once the client has let a stall go.
  static int logged(const std::string& path, const char* key = "path") {
    auto log = updater_test::server_log(*server_);
    if (!log) return -1;
    int n = 0;
    for (const auto& entry : *log)
      if (entry.value(key, "") == path) ++n;
    return n;
  }

  static updater_test::TempDir* dir_;
  static updater_test::UpdateServer* server_;
  static updater_test::Keys* keys_;
};
updater_test::TempDir* UpdatesOnTheNetwork::dir_ = nullptr;
updater_test::UpdateServer* UpdatesOnTheNetwork::server_ = nullptr;
updater_test::Keys* UpdatesOnTheNetwork::keys_ = nullptr;

// Four clicks and the background check against a server that accepts and never answers: one request,
// the pool stays free for the page's commands and the notifications, and Quit or the restart ends at once.
TEST_F(UpdatesOnTheNetwork, StalledChecksHoldNoWorkerAndDoNotHoldUpTheEnd) {
  const std::vector<std::pair<const char*, std::function<void(const platform::AppHandle&)>>> ends = {
      {"quit", [](const platform::AppHandle& a) { a.exit(0); }},
      {"restart", [](const platform::AppHandle& a) { a.restart(std::nullopt); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    run = harness::start();
    ASSERT_TRUE(run.driver.run_until_idle());
    script.creates = 0;
    const std::string path = std::string("/stall/api/") + name;
    auto o = network_ops(server_->url(path));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(app().async_runtime().spawn(updates::check(app(), true, o)));
    ASSERT_TRUE(app().async_runtime().spawn(updates::check(app(), false, o)));
    ASSERT_TRUE(eventually([&] { return logged(path) == 1; }));

    std::atomic<int> ran{0};
    const std::size_t workers = app().async_runtime().thread_count();
    for (std::size_t i = 0; i < 2 * workers; ++i) ASSERT_TRUE(app().spawn([&ran] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == static_cast<int>(2 * workers); }));
    EXPECT_EQ(logged(path), 1);
    EXPECT_EQ(script.creates, 1);

    const auto started = std::chrono::steady_clock::now();
    end(app());
    run.app.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(run.driver.notifications().empty());
    // The connection was let go, not left to the server.
    EXPECT_TRUE(eventually([&] { return logged(path, "closed") == 1; }));
  }
}

// Quit halfway through a download that has seconds to go: the end does not wait, and nothing is said.
TEST_F(UpdatesOnTheNetwork, QuitDuringADownloadEndsAtOnceWithoutAWord) {
  auto o = network_ops(server_->url("/file/slow.json"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(app().async_runtime().spawn(updates::check(app(), true, o)));
  ASSERT_TRUE(eventually([&] { return logged("/trickle/50/package.tar.gz") == 1; }));
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  app().exit(0);
  run.app.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(run.driver.notifications().empty());
}

}  // namespace
