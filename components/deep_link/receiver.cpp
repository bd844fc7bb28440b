#include "components/deep_link/receiver.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "components/deep_link/session_bus.hpp"
#include "config/context.hpp"
#include "support/ascii.hpp"

namespace deep_link_receiver {

namespace {

// The receiver's kept list: a copy of the latest delivery.
struct KeptUrls {
  std::optional<std::vector<std::string>> urls;
  bool on_bus = false;  // this process serves the hand-over on the session bus
};

std::vector<std::string> system_arguments() {
  std::vector<std::string> out;
  gchar* raw = nullptr;
  gsize length = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &raw, &length, nullptr)) return out;
  std::string_view all(raw, length);
  while (!all.empty()) {
    const auto end = all.find('\0');
    out.emplace_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  g_free(raw);
  return out;
}

// The schemes of the configuration's deep-link section, {"desktop": {"schemes": [...]}}.
std::vector<std::string> configured_schemes(const platform::AppHandle& app) {
  std::vector<std::string> schemes;
  const auto* context = app.try_context<config::AppContext>();
  if (!context) return schemes;
  auto section = context->config.plugins.find(std::string(kComponentName));
  if (section == context->config.plugins.end() || !section->second.is_object()) return schemes;
  auto desktop = section->second.find("desktop");
  if (desktop == section->second.end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

bool starts_with_scheme(std::string_view argument, std::string_view scheme) {
  if (argument.size() <= scheme.size() || argument[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (support::ascii::to_lower(argument[i]) != support::ascii::to_lower(scheme[i])) return false;
  }
  return true;
}

std::string identifier_of(const platform::AppHandle& app) {
  const auto* context = app.try_context<config::AppContext>();
  return context ? context->config.identifier : std::string();
}

// What one registration of the receiver keeps between its hooks.
struct Receiver {
  Options options;
  std::vector<std::string> launch_urls;  // the launch's own URLs, when no instance took them
  std::unique_ptr<SessionBusService> bus;
  // The native listeners of deliveries. A page can emit the app event itself and native listeners of the
  // event hear page emits too, so the program's handling listens here, where only deliveries arrive. They
  // hold application handles: kept with the component, which the application releases at its end, they
  // go with it (in a managed state they would keep the application alive for good).
  std::vector<std::shared_ptr<const DeliveryListener>> listeners;
};

// Where the free functions find the receiver's listeners.
struct DeliveryListeners {
  std::weak_ptr<Receiver> receiver;
};

void reach_listeners(const platform::AppHandle& app, const std::shared_ptr<Receiver>& receiver) {
  (void)app.manage<DeliveryListeners>();
  if (auto* registered = app.try_state<DeliveryListeners>()) {
    auto guard = registered->lock();
    if (!guard.poisoned()) guard->receiver = receiver;
  }
}

}  // namespace

std::vector<std::string> scheme_urls(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    for (const std::string& scheme : schemes) {
      if (starts_with_scheme(argument, scheme)) {
        urls.push_back(argument);
        break;
      }
    }
  }
  return urls;
}

void deliver(const platform::AppHandle& app, const std::vector<std::string>& urls) {
  (void)app.events().emit(kNewUrlEvent, nlohmann::json(urls));
  std::vector<std::shared_ptr<const DeliveryListener>> listeners;
  if (auto* registered = app.try_state<DeliveryListeners>()) {
    auto guard = registered->lock();
    if (!guard.poisoned()) {
      if (auto receiver = guard->receiver.lock()) listeners = receiver->listeners;
    }
  }
  // Called outside the lock: a listener may register another one.
  for (const auto& listener : listeners) (*listener)(urls);
  if (auto* kept = app.try_state<KeptUrls>()) {
    auto guard = kept->lock();
    guard->urls = urls;
  }
}

void launch_handed_over(const platform::AppHandle& app, const std::vector<std::string>& arguments) {
  (void)app.run_on_main_thread([app, arguments] {
    auto* kept = app.try_state<KeptUrls>();
    if (!kept) return;
    {
      auto guard = kept->lock();
      if (guard.poisoned() || guard->on_bus) return;
    }
    auto urls = scheme_urls(arguments, configured_schemes(app));
    if (!urls.empty()) deliver(app, urls);
  });
}

support::Result<void> listen_deliveries(const platform::AppHandle& app, DeliveryListener listener) {
  auto* registered = app.try_state<DeliveryListeners>();
  if (!registered) return support::Error("the deep-link receiver is not registered");
  auto guard = registered->lock();
  if (guard.poisoned()) return support::Error("the deep-link receiver's listeners are unavailable");
  auto receiver = guard->receiver.lock();
  if (!receiver) return support::Error("the deep-link receiver is not registered");
  receiver->listeners.push_back(std::make_shared<const DeliveryListener>(std::move(listener)));
  return support::ok();
}

support::Result<std::optional<std::vector<std::string>>> kept_urls(const platform::AppHandle& app) {
  auto* kept = app.try_state<KeptUrls>();
  if (!kept) return support::Error("the deep-link receiver is not registered");
  auto guard = kept->lock();
  if (guard.poisoned()) return support::Error("the deep-link receiver's list is unavailable");
  return guard->urls;
}

platform::Component component(Options options) {
  auto receiver = std::make_shared<Receiver>();
  receiver->options = std::move(options);
  if (!receiver->options.arguments) receiver->options.arguments = system_arguments;

  platform::Component c;
  c.name = std::string(kComponentName);

  // Before every other start-up hook, the single-instance guard's included: a launch that carries URLs
  // gives them to the running instance itself, as the system's hand-over would have.
  c.on_launch = [receiver](const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    (void)app.manage<KeptUrls>();
    reach_listeners(app, receiver);
    auto urls = scheme_urls(receiver->options.arguments(), configured_schemes(app));
    if (urls.empty()) return platform::StartupOutcome::proceed();
    if (receiver->options.session_bus) {
      auto handed = hand_over(identifier_of(app), urls);
      if (handed && *handed == HandOver::kDelivered) return platform::StartupOutcome::end_with(0);
    }
    // No instance took them: this process is the one they start.
    receiver->launch_urls = std::move(urls);
    return platform::StartupOutcome::proceed();
  };

  c.on_startup = [receiver](const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    (void)app.manage<KeptUrls>();
    reach_listeners(app, receiver);
    if (receiver->options.session_bus && !receiver->bus) {
      BusHandlers handlers;
      handlers.open = [app](std::vector<std::string> uris) {
        (void)app.post_to_main_thread([app, uris = std::move(uris)] { deliver(app, uris); });
      };
      handlers.activate = [app, receiver_options = receiver->options] {
        if (!receiver_options.on_activate) return;
        (void)app.post_to_main_thread(
            [app, on_activate = receiver_options.on_activate] { on_activate(app); });
      };
      // Without the bus the application still runs; it only cannot be reached by later hand-overs.
      if (auto started = SessionBusService::start(identifier_of(app), std::move(handlers)))
        receiver->bus = std::move(*started);
    }
    if (auto* kept = app.try_state<KeptUrls>()) kept->lock()->on_bus = receiver->bus != nullptr;
    if (!receiver->launch_urls.empty()) deliver(app, std::exchange(receiver->launch_urls, {}));
    return platform::StartupOutcome::proceed();
  };

  c.on_urls_opened = [](const platform::AppHandle& app, const std::vector<std::string>& urls) {
    deliver(app, urls);
  };

  // The name goes at once, so that the next launch starts a new instance rather than calling this one.
  c.on_exit = [receiver](const platform::AppHandle&) { receiver->bus.reset(); };
  // Before a restart starts the new process, which asks for the name as it starts: held until this
  // process's teardown, the name would make the new one run without it, and later links would reach it
  // only as a plain launch.
  c.on_restart = [receiver](const platform::AppHandle&) { receiver->bus.reset(); };
  return c;
}

}  // namespace deep_link_receiver
