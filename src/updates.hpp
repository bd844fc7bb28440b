// Self-update: the state the tray reads of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "platform/app.hpp"

namespace updates {

// A downloaded update whose signature has verified, waiting for the user to restart.
struct StagedUpdate {
  std::string version;                // the release's version, as the update server wrote it
  std::vector<std::uint8_t> package;  // the whole package download
};

// Managed state, registered empty in the setup step only when self-update is configured. A missing or
// poisoned state reads as nothing staged.
struct PendingUpdate {
  std::optional<StagedUpdate> staged;
};

// Whether the configuration has an "updater" section, whatever its value.
bool is_configured(const config::AppContext& context);
bool is_configured(const platform::AppHandle& app);

// The staged update's version, exactly as staged; nothing when none is staged or the state is missing or
// poisoned. The lock is held only for the copy.
std::optional<std::string> pending_version(const platform::AppHandle& app);

}  // namespace updates
