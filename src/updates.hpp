// Self-update: the staged update, the checks that stage it, the background checker, the install with its
// restart, and the notices that tell the user.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "components/updater/updater.hpp"
#include "config/context.hpp"
#include "platform/app.hpp"
#include "support/result.hpp"

namespace updates {

// A downloaded update whose signature has verified, waiting for the user to restart.
struct StagedUpdate {
  updater::UpdateRecord record;       // as the updater's check gave it; handed back unchanged to install
  std::vector<std::uint8_t> package;  // the whole package download
};

// Managed state, registered empty in the setup step only when self-update is configured. A missing or
// poisoned state reads as nothing staged, and writes to a poisoned one are skipped.
struct PendingUpdate {
  std::optional<StagedUpdate> staged;
};

// Managed state beside PendingUpdate: whether a check is under way, and the checks that came while it
// was and wait for its outcome (each with its `manual` flag). At most one check asks the server at a time.
struct CheckInFlight {
  bool running = false;
  std::vector<bool> joined;
};

// Whether the configuration has an "updater" section, whatever its value.
bool is_configured(const config::AppContext& context);
bool is_configured(const platform::AppHandle& app);

// Whether self-update works in this process: configured, and the setup step found a bundle to replace
// (and so registered PendingUpdate). The tray shows its update items only then.
bool is_available(const platform::AppHandle& app);

// The staged update's version, exactly as staged; nothing when none is staged or the state is missing or
// poisoned. The lock is held only for the copy.
std::optional<std::string> pending_version(const platform::AppHandle& app);

// One plain notification with a title and a body; does not wait for it, and drops its errors.
void notify(const platform::AppHandle& app, std::string title, std::string body);

// What the checks and the install reach beyond the program: the updater component, the restart and the
// tray. The defaults are the real ones; tests put their own in their place. `check` and `download` wait
// for the network: they run on a thread of their own and end soon after their stop token is asked to stop
// (at exit).
struct Operations {
  std::function<support::Result<updater::Updater>(const platform::AppHandle&)> create;
  std::function<support::Result<std::optional<updater::UpdateRecord>>(const updater::Updater&,
                                                                      std::stop_token)>
      check;
  std::function<support::Result<std::vector<std::uint8_t>>(const updater::UpdateRecord&, std::stop_token)>
      download;
  std::function<support::Result<void>(std::span<const std::uint8_t>, const updater::UpdateRecord&)> install;
  std::function<void(const platform::AppHandle&)> restart;
  // Rebuilds the tray menu after an update was staged.
  std::function<void(const platform::AppHandle&)> refresh_tray;
};
Operations real_operations();

// Looks for a newer release, downloads and verifies it, and stages it. `manual` is true for a check the
// user asked for: it always ends with a notification; a background check is silent unless it staged an
// update. Every outcome is reported here ("[updates] " lines on standard error, notifications); nothing
// reaches the caller. An asynchronous operation on the async run time whose two waits (the check and the
// download) hold no worker. A check that starts while another one runs joins it: it makes no request of
// its own and is answered, by its own `manual` flag, with the outcome of the one under way. At exit the
// waits are cancelled and the check ends without a word.
asio::awaitable<void> check(platform::AppHandle app, bool manual, Operations operations = real_operations());

// The background checker's schedule: the first check this long after start, then this long after each
// check has ended.
inline constexpr std::chrono::seconds kFirstDelay{30};
inline constexpr std::chrono::seconds kPeriod{21600};

struct Schedule {
  // Sleeps for the duration. The real one always answers true; a test's may answer false to end the
  // checker thread, which otherwise lives as long as the process.
  std::function<bool(std::chrono::seconds)> sleep;
  Operations operations = real_operations();
};
Schedule real_schedule();

// Starts the background checker on a thread of its own and returns at once. A thread that cannot be
// created stops the process with "failed to spawn thread: " and the system's description.
void start(const platform::AppHandle& app, Schedule schedule = real_schedule());

// Takes the staged update out and installs it; on success restarts the application (and does not
// return), on failure reports it with one "[updates] install failed: " line and an "Update failed"
// notification. With nothing staged (or the state missing or poisoned) it does nothing. Main thread.
void install_and_restart(const platform::AppHandle& app, const Operations& operations = real_operations());

}  // namespace updates
