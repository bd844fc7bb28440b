#include "src/updates.hpp"

namespace updates {

bool is_configured(const config::AppContext& context) {
  return context.config.plugins.count("updater") != 0;
}

bool is_configured(const platform::AppHandle& app) {
  const auto* context = app.try_context<config::AppContext>();
  return context != nullptr && is_configured(*context);
}

std::optional<std::string> pending_version(const platform::AppHandle& app) {
  auto* state = app.try_state<PendingUpdate>();
  if (state == nullptr) return std::nullopt;
  auto version = state->with([](PendingUpdate& pending) -> std::optional<std::string> {
    if (!pending.staged) return std::nullopt;
    return pending.staged->version;
  });
  return version ? std::move(*version) : std::nullopt;
}

}  // namespace updates
