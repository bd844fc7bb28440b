// Starts the application as the program does, on the headless backend, with test hosts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/context.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"
#include "src/startup.hpp"
#include "tests/common/places.hpp"
#include "tests/common/running.hpp"
#include "tests/common/url.hpp"

namespace harness {

using test_common::url;

inline config::Settings test_settings() {
  config::Settings s = config::Settings::defaults();
  s.workspace_host = "work.example.com";
  s.public_site_host = "example.com";
  s.public_site_web_host = "www.example.com";
  return s;
}

// A fixed random source, so that tests know the invoke key the pages carry.
inline bool fixed_random(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return true;
}
inline std::string invoke_key() {
  return shell::make_invoke_key(fixed_random).value();
}

using ContextEdit = std::function<void(config::AppContext&)>;

inline constexpr const char* kRefusingUpdateEndpoint =
    "https://127.0.0.1:1/api/desktop/updates/{{current_version}}";
inline constexpr const char* kBundledExecutable = "/opt/Velmiron.app/Contents/MacOS/velmiron-desktop";

// The components keep their files in places of the test process's own (a fresh window-state folder each
// time unless `places` are given).
inline velmiron_desktop::Startup startup(
    std::unique_ptr<platform::Backend> backend, ContextEdit edit = {},
    std::optional<velmiron_desktop::ComponentPlaces> places = std::nullopt) {
  auto owned = std::make_shared<std::unique_ptr<platform::Backend>>(std::move(backend));
  velmiron_desktop::Startup s;
  s.components = velmiron_desktop::platform_components(/*session_bus=*/false,
                                                       places ? *places : test_common::private_places());
  s.random = fixed_random;
  s.backend = [owned]() -> support::Result<std::unique_ptr<platform::Backend>> { return std::move(*owned); };
  s.build_context = [edit = std::move(edit)]() -> support::Result<config::AppContext> {
    auto context = config::build_app_context({}, test_settings());
    // The update server is a local address that refuses connections: no test reaches the network.
    if (context) {
      if (auto updater = context->config.plugins.find("updater");
          updater != context->config.plugins.end() && updater->second.is_object())
        updater->second["endpoints"] = {kRefusingUpdateEndpoint};
    }
    if (context && edit) edit(*context);
    return context;
  };
  // As if run from a portable bundle, so that the updater is available.
  s.update_executable = kBundledExecutable;
  return s;
}

using test_common::Running;

// Built, with the event loop not started yet.
inline Running start(ContextEdit edit = {}, platform::headless::Options options = {},
                     std::optional<velmiron_desktop::ComponentPlaces> places = std::nullopt) {
  auto headless = platform::headless::create(std::move(options));
  platform::headless::Driver driver = headless.driver;
  platform::App app =
      velmiron_desktop::start(startup(std::move(headless.backend), std::move(edit), std::move(places)));
  return Running{std::move(driver), std::move(app)};
}

// Records the events of one name that native listeners receive, from any thread.
class EventLog {
 public:
  EventLog(const platform::AppHandle& app, std::string name) : app_(app) {
    id_ =
        app.events().listen(std::move(name), platform::EventTarget::any(), [this](const platform::Event& e) {
          std::lock_guard lock(mutex_);
          payloads_.push_back(e.payload);
        });
  }
  ~EventLog() { app_.events().unlisten(id_); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  platform::AppHandle app_;
  platform::EventId id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> payloads_;
};

}  // namespace harness
