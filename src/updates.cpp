#include "src/updates.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "components/notification/notification.hpp"
#include "components/updater/bundle.hpp"
#include "components/updater/component.hpp"
#include "components/updater/install.hpp"
#include "src/tray.hpp"

namespace updates {

namespace {

constexpr const char* kReadyTitle = "Update ready";
constexpr const char* kFailedTitle = "Update failed";

std::string ready_body(const std::string& version) {
  return "Velmiron " + version + " is ready. Choose Restart to update in the tray menu.";
}

// One line on standard error, written whole.
void log_line(const std::string& what, const std::string& description) {
  const std::string line = "[updates] " + what + ": " + description + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool is_configured(const config::AppContext& context) {
  return context.config.plugins.count("updater") != 0;
}

bool is_configured(const platform::AppHandle& app) {
  const auto* context = app.try_context<config::AppContext>();
  return context != nullptr && is_configured(*context);
}

bool is_available(const platform::AppHandle& app) {
  return is_configured(app) && app.try_state<PendingUpdate>() != nullptr;
}

std::optional<std::string> pending_version(const platform::AppHandle& app) {
  auto* state = app.try_state<PendingUpdate>();
  if (state == nullptr) return std::nullopt;
  auto version = state->with([](PendingUpdate& pending) -> std::optional<std::string> {
    if (!pending.staged) return std::nullopt;
    return pending.staged->record.version;
  });
  return version ? std::move(*version) : std::nullopt;
}

void notify(const platform::AppHandle& app, std::string title, std::string body) {
  notification::ShowOptions options;
  options.title = std::move(title);
  options.body = std::move(body);
  (void)notification::show(app, std::move(options));
}

Operations real_operations() {
  Operations ops;
  ops.create = [](const platform::AppHandle& app) { return updater::create(app); };
  ops.check = [](const updater::Updater& u, std::stop_token stop) {
    return updater::check(u, std::move(stop));
  };
  ops.download = [](const updater::UpdateRecord& record, std::stop_token stop) {
    return updater::download(record, {}, {}, std::move(stop));
  };
  ops.install = [](std::span<const std::uint8_t> package, const updater::UpdateRecord& record) {
    return updater::install_package(package, record.bundle_path);
  };
  ops.restart = [](const platform::AppHandle& app) { updater::restart(app); };
  ops.refresh_tray = [](const platform::AppHandle& app) { tray::refresh(app); };
  return ops;
}

namespace {

// How a check that asked the server ended; each check that joined it is answered from it too.
enum class Outcome { kCheckFailed, kNoRelease, kDownloadFailed, kDownloaded };

void announce(const platform::AppHandle& app, Outcome outcome, bool manual, const std::string& version) {
  switch (outcome) {
    case Outcome::kCheckFailed:
      if (manual) notify(app, "Couldn't check for updates", "Check your connection and try again.");
      return;
    case Outcome::kNoRelease:
      if (manual) notify(app, "You're up to date", "This is the latest version of Velmiron.");
      return;
    case Outcome::kDownloadFailed:
      if (manual) notify(app, kFailedTitle, "The update couldn't be downloaded. Try again later.");
      return;
    case Outcome::kDownloaded:
      notify(app, kReadyTitle, ready_body(version));
      return;
  }
}

// Marks the check under way for as long as it lives; finish() hands over the checks that joined it.
class Flight {
 public:
  explicit Flight(platform::State<CheckInFlight>* state) : state_(state) {}
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  ~Flight() { (void)finish(); }

  // False when another check is under way: `manual` has joined it.
  bool begin(bool manual) {
    if (state_ == nullptr) return true;
    bool joined = false;
    (void)state_->with([&](CheckInFlight& flight) {
      if (flight.running) {
        flight.joined.push_back(manual);
        joined = true;
      } else {
        flight.running = true;
        owner_ = true;
      }
    });
    return !joined;
  }
  std::vector<bool> finish() {
    std::vector<bool> joined;
    if (!owner_) return joined;
    owner_ = false;
    (void)state_->with([&](CheckInFlight& flight) {
      flight.running = false;
      joined = std::exchange(flight.joined, {});
    });
    return joined;
  }

 private:
  platform::State<CheckInFlight>* state_;
  bool owner_ = false;
};

}  // namespace

asio::awaitable<void> check(platform::AppHandle app, bool manual, Operations operations) {
  // An update already waits: nothing to ask the server until it has been installed.
  if (auto staged = pending_version(app)) {
    if (manual) notify(app, kReadyTitle, ready_body(*staged));
    co_return;
  }
  Flight flight(app.try_state<CheckInFlight>());
  if (!flight.begin(manual)) co_return;

  platform::AsyncRuntime& runtime = app.async_runtime();
  Outcome outcome = Outcome::kDownloaded;
  std::string version;
  std::optional<updater::UpdateRecord> record;
  {
    auto created = operations.create(app);
    support::Result<std::optional<updater::UpdateRecord>> checked = support::Error("");
    if (created) {
      // The updater goes when the check has completed.
      std::function<support::Result<std::optional<updater::UpdateRecord>>(std::stop_token)> ask =
          [&](std::stop_token stop) { return operations.check(*created, std::move(stop)); };
      checked = co_await runtime.off_pool(ask);
    }
    if (!created || !checked) {
      log_line("check failed", created ? checked.error() : created.error());
      outcome = Outcome::kCheckFailed;
    } else if (!*checked) {
      outcome = Outcome::kNoRelease;
    } else {
      record = std::move(*checked);
    }
  }

  if (record) {
    std::function<support::Result<std::vector<std::uint8_t>>(std::stop_token)> fetch =
        [&](std::stop_token stop) { return operations.download(*record, std::move(stop)); };
    auto package = co_await runtime.off_pool(fetch);
    if (!package) {
      log_line("download failed", package.error());
      outcome = Outcome::kDownloadFailed;
    } else {
      version = record->version;
      if (auto* state = app.try_state<PendingUpdate>()) {
        StagedUpdate staged{std::move(*record), std::move(package).value()};
        // The pair it replaces is dropped under the lock; the new one moves in whole.
        (void)state->with([&](PendingUpdate& pending) { pending.staged = std::move(staged); });
      }
      record.reset();
      operations.refresh_tray(app);
    }
  }

  const std::vector<bool> joined = flight.finish();
  announce(app, outcome, manual, version);
  for (bool joined_manual : joined) announce(app, outcome, joined_manual, version);
}

Schedule real_schedule() {
  Schedule schedule;
  schedule.sleep = [](std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
  };
  return schedule;
}

void start(const platform::AppHandle& app, Schedule schedule) {
  try {
    std::thread([app, schedule = std::move(schedule)] {
      if (!schedule.sleep(kFirstDelay)) return;
      for (;;) {
        try {
          app.async_runtime().block_on(check(app, /*manual=*/false, schedule.operations));
        } catch (const std::exception&) {
          // The run time has shut down: the process is ending.
          return;
        }
        if (!schedule.sleep(kPeriod)) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::exit(101);
  }
}

void install_and_restart(const platform::AppHandle& app, const Operations& operations) {
  auto* state = app.try_state<PendingUpdate>();
  if (state == nullptr) return;
  std::optional<StagedUpdate> staged;
  {
    auto guard = state->lock();
    if (guard.poisoned()) return;
    staged = std::exchange(guard->staged, std::nullopt);
  }
  if (!staged) return;

  updater::UpdateRecord record = std::move(staged->record);
  support::Result<void> installed = operations.install(staged->package, record);
  // The package is released as soon as the install is done, whatever its result.
  staged.reset();
  if (installed) {
    operations.restart(app);
    return;
  }
  log_line("install failed", installed.error());
  notify(app, kFailedTitle, "The update couldn't be installed. Try again later.");
}

}  // namespace updates
