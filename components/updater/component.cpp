#include "components/updater/component.hpp"

#include <optional>
#include <string>
#include <utility>

#include "components/updater/bundle.hpp"
#include "config/context.hpp"

namespace updater {

platform::Component component() {
  platform::Component c;
  c.name = "updater";
  c.on_startup = [](const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    const auto* context = app.try_context<config::AppContext>();
    nlohmann::json section;
    if (context) {
      if (auto it = context->config.plugins.find("updater"); it != context->config.plugins.end())
        section = it->second;
    }
    auto settings = read_settings(section);
    if (!settings) return support::Error(settings.error());
    app.manage<RegisteredSettings>(RegisteredSettings{std::move(settings).value()});
    // The restart after an install needs the path the program was started from; it is read now, while
    // the installed bundle is still where it was started.
    (void)running_executable();
    return platform::StartupOutcome::proceed();
  };
  return c;
}

namespace {

support::Result<std::filesystem::path> executable(const platform::AppHandle& app) {
  if (auto* state = app.try_state<UpdaterExecutable>()) return state->lock()->path;
  return current_executable();
}

}  // namespace

std::optional<std::string> unavailable(const platform::AppHandle& app) {
  auto exe = executable(app);
  if (!exe) return exe.error();
  if (!bundle_path(*exe)) return std::string(kNoBundle);
  return std::nullopt;
}

support::Result<Updater> create(const platform::AppHandle& app) {
  auto* state = app.try_state<RegisteredSettings>();
  const auto* context = app.try_context<config::AppContext>();
  if (!state || !context) return support::Error("the updater component is not registered");
  // Only read after registration; a poisoned lock cannot come from here, but its content is intact anyway.
  Settings settings = state->lock()->settings;
  Environment environment;
  environment.executable = executable(app);
  std::optional<std::string> proxy;
  if (auto* route = app.try_state<LocalServerRoute>()) {
    auto guard = route->lock();
    environment.trust_anchor_file = guard->certificate;
    proxy = guard->proxy;
  }
  auto updater = create(settings, context->package.version, std::move(environment));
  if (updater && proxy) updater->request.proxy = std::move(proxy);
  return updater;
}

}  // namespace updater
