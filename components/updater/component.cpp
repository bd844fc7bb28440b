#include "components/updater/component.hpp"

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
    return platform::StartupOutcome::proceed();
  };
  return c;
}

support::Result<Updater> create(const platform::AppHandle& app) {
  auto* state = app.try_state<RegisteredSettings>();
  const auto* context = app.try_context<config::AppContext>();
  if (!state || !context) return support::Error("the updater component is not registered");
  // Only read after registration; a poisoned lock cannot come from here, but its content is intact anyway.
  Settings settings = state->lock()->settings;
  return create(settings, context->package.version);
}

}  // namespace updater
