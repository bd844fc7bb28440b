#include "components/notification/notification.hpp"

#include <sodium.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "config/context.hpp"
#include "shell/args.hpp"
#include "shell/page_scripts.hpp"

namespace notification {

namespace {

using platform::AppHandle;
using platform::Notification;
using Clock = std::chrono::steady_clock;

// A new random version-4 UUID, in lower-case text form.
std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

bool is_activation(const support::Result<Outcome>& outcome) {
  return outcome.ok() && outcome->kind != Outcome::Kind::kNone;
}

// The component's state for the application's life: the identity, and the notifications in flight. The
// notifications are touched on the main thread only; the lock is for the identity and for readers
// elsewhere.
class Center : public std::enable_shared_from_this<Center> {
 public:
  support::Result<void> set_identity(const AppHandle& app, std::string identifier) {
    {
      std::lock_guard lock(mutex_);
      if (identity_set_) return support::Error(std::string(kAlreadySet));
      identity_set_ = true;
    }
    return app.set_notification_identity(std::move(identifier));
  }

  // Main thread. `wait`: report the outcome through `on_outcome`; otherwise the notification is followed
  // only until it is delivered (or two seconds have passed) and a later activation just removes it.
  void deliver(const AppHandle& app, Notification n, bool wait, OutcomeHandler on_outcome) {
    const std::string id = n.id;
    auto flight = std::make_shared<InFlight>();
    flight->wait = wait;
    flight->handed_at = Clock::now();
    flight->on_outcome = std::move(on_outcome);
    {
      std::lock_guard lock(mutex_);
      in_flight_[id] = flight;
    }
    std::weak_ptr<Center> self = weak_from_this();
    platform::NotificationReports reports{[self, app, id] {
                                            if (auto c = self.lock()) c->delivered(app, id);
                                          },
                                          [self, app, id, wait](const Outcome& outcome) {
                                            auto c = self.lock();
                                            if (c && c->finish(app, id, outcome)) return;
                                            // Nobody waits for it any more: an activation only takes it out
                                            // of the list.
                                            if (!wait && outcome.kind != Outcome::Kind::kNone)
                                              app.remove_notification(id);
                                          }};
    auto handed = app.deliver_notification(std::move(n), std::move(reports));
    if (!handed) {
      finish(app, id, support::Error(handed.error()));
      return;
    }
    if (!start_ticker(app)) finish(app, id, support::Error("the async run time has shut down"));
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return in_flight_.size();
  }

 private:
  struct InFlight {
    bool wait = true;
    bool delivered = false;
    bool ending = false;  // its end is queued; later looks leave it alone
    Clock::time_point handed_at;
    OutcomeHandler on_outcome;
  };

  std::shared_ptr<InFlight> find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(id);
    return it == in_flight_.end() ? nullptr : it->second;
  }

  // One ticker for all waiting notifications: it wakes every check period on a worker and has the main
  // thread look at each of them, in one task, until none is left. It holds no thread while it sleeps, and
  // a thousand waiting notifications cost one wake-up of the main thread per period, not a thousand.
  bool start_ticker(const AppHandle& app) {
    {
      std::lock_guard lock(mutex_);
      if (ticking_) return true;
      ticking_ = true;
    }
    if (app.async_runtime().spawn(ticker(weak_from_this(), app))) return true;
    std::lock_guard lock(mutex_);
    ticking_ = false;
    return false;
  }

  static asio::awaitable<void> ticker(std::weak_ptr<Center> center, AppHandle app) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
      next += kCheckPeriod;
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      {
        auto c = center.lock();
        if (!c) co_return;
        std::lock_guard lock(c->mutex_);
        if (c->in_flight_.empty()) {
          // The next notification starts a new one.
          c->ticking_ = false;
          co_return;
        }
      }
      bool queued = app.run_on_main_thread([center, app] {
        if (auto c = center.lock()) c->check_all(app);
      });
      if (!queued) {
        if (auto c = center.lock()) {
          std::lock_guard lock(c->mutex_);
          c->ticking_ = false;
        }
        co_return;
      }
    }
  }

  // Main thread.
  void check_all(const AppHandle& app) {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mutex_);
      ids.reserve(in_flight_.size());
      for (const auto& [id, flight] : in_flight_) ids.push_back(id);
    }
    for (const std::string& id : ids) check(app, id);
  }

  void delivered(const AppHandle& app, const std::string& id) {
    auto flight = find(id);
    if (!flight) return;
    flight->delivered = true;
    // Nobody waits for the user's answer to this one.
    if (!flight->wait) finish(app, id, Outcome{});
  }

  // One look at a waiting notification (main thread).
  void check(const AppHandle& app, const std::string& id) {
    auto flight = find(id);
    if (!flight || flight->ending) return;
    if (flight->delivered) {
      if (app.notification_listed(id)) return;
    } else if (Clock::now() - flight->handed_at <= kDeliveryTimeout) {
      return;
    }
    // Removed by the user, or never delivered: it ends without an outcome, once the reports already on
    // their way have had their turn.
    flight->ending = true;
    std::weak_ptr<Center> self = weak_from_this();
    if (!app.post_to_main_thread([self, app, id] {
          if (auto c = self.lock()) (void)c->finish(app, id, Outcome{});
        })) {
      (void)finish(app, id, Outcome{});
    }
  }

  // Ends the notification with its outcome; false when it was no longer in flight. Main thread.
  bool finish(const AppHandle& app, const std::string& id, const support::Result<Outcome>& outcome) {
    std::shared_ptr<InFlight> flight;
    {
      std::lock_guard lock(mutex_);
      auto it = in_flight_.find(id);
      if (it == in_flight_.end()) return false;
      flight = std::move(it->second);
      in_flight_.erase(it);
    }
    if (is_activation(outcome)) app.remove_notification(id);
    if (flight->wait && flight->on_outcome) flight->on_outcome(app, outcome);
    return true;
  }

  std::mutex mutex_;
  bool identity_set_ = false;
  bool ticking_ = false;  // a ticker is running (or about to)
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;
};

// Where the application keeps its component state.
struct Registered {
  std::shared_ptr<Center> center;
};

std::shared_ptr<Center> center_of(const AppHandle& app) {
  auto* state = app.try_state<Registered>();
  if (state == nullptr) return nullptr;
  auto center = state->with([](Registered& r) { return r.center; });
  return center ? *center : nullptr;
}

const config::AppContext* context_of(const AppHandle& app) {
  return app.try_context<config::AppContext>();
}

// The page's notification options: `title`, `body` and `sound` when they are strings; every other member
// has no effect.
support::Result<ShowOptions> read_options(const platform::Invoke& call) {
  auto options = shell::args::member(call.command, "options", call.args);
  if (!options) return support::Error(options.error());
  const nlohmann::json& value = **options;
  if (!value.is_object()) {
    return support::Error(shell::args::invalid(
        "options", call.command,
        "invalid type: " + shell::args::describe(value) + ", expected struct NotificationOptions"));
  }
  ShowOptions out;
  for (auto [key, slot] : {std::pair{"title", &out.title}, {"body", &out.body}, {"sound", &out.sound}}) {
    auto member = shell::args::optional_string(call.command, key, &value);
    if (!member) return support::Error(member.error());
    *slot = std::move(*member);
  }
  return out;
}

}  // namespace

platform::Component component() {
  platform::Component c;
  c.name = "notification";
  c.page_script = std::string(shell::scripts::component_script("notification"));
  c.on_startup = [](const AppHandle& app) -> support::Result<platform::StartupOutcome> {
    (void)app.manage<Registered>(Registered{std::make_shared<Center>()});
    return platform::StartupOutcome::proceed();
  };
  c.on_command = [](platform::Invoke& call) {
    if (call.command == "request_permission") {
      call.resolver.resolve("granted");
      return true;
    }
    if (call.command == "is_permission_granted") {
      call.resolver.resolve(true);
      return true;
    }
    if (call.command == "notify") {
      auto options = read_options(call);
      if (!options) {
        call.resolver.reject(options.error());
        return true;
      }
      auto shown = show(call.webview.app_handle(), std::move(*options));
      if (shown) {
        call.resolver.resolve(nullptr);
      } else {
        call.resolver.reject(shown.error());
      }
      return true;
    }
    return false;
  };
  return c;
}

support::Result<void> set_identity(const AppHandle& app, std::string identifier) {
  auto center = center_of(app);
  if (!center) return support::Error("the notification component is not registered");
  return center->set_identity(app, std::move(identifier));
}

void send(const AppHandle& app, std::string title, std::string body, OutcomeHandler on_outcome) {
  auto center = center_of(app);
  if (!center) {
    if (on_outcome) {
      (void)app.run_on_main_thread([app, on_outcome] {
        on_outcome(app, support::Error("the notification component is not registered"));
      });
    }
    return;
  }
  Notification n{new_uuid(), std::move(title), std::move(body), std::nullopt};
  bool queued = app.run_on_main_thread([center, app, n = std::move(n), on_outcome]() mutable {
    center->deliver(app, std::move(n), /*wait=*/true, std::move(on_outcome));
  });
  (void)queued;  // the loop has ended: nobody is left to answer
}

support::Result<void> show(const AppHandle& app, ShowOptions options) {
  auto center = center_of(app);
  if (!center) return support::Error("the notification component is not registered");
  const auto* context = context_of(app);
  std::string identifier = context ? context->config.identifier : std::string();
  Notification n;
  n.id = new_uuid();
  if (options.title) {
    n.title = std::move(*options.title);
  } else if (context) {
    n.title = context->config.product_name.value_or(context->package.name);
  }
  n.body = std::move(options.body);
  n.sound = std::move(options.sound);
  bool spawned = app.spawn([center, app, identifier = std::move(identifier), n = std::move(n)]() mutable {
    (void)center->set_identity(app, std::move(identifier));
    (void)app.run_on_main_thread([center, app, n = std::move(n)]() mutable {
      center->deliver(app, std::move(n), /*wait=*/false, {});
    });
  });
  if (!spawned) return support::Error("the async run time has shut down");
  return support::ok();
}

std::size_t in_flight(const AppHandle& app) {
  auto center = center_of(app);
  return center ? center->count() : 0;
}

}  // namespace notification
