// The unread count: the status item's tooltip and the application's badge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace badge {

// "Velmiron" for 0, else "Velmiron (<count> unread)" with the whole count.
std::string tooltip_text(std::uint32_t count);
// No label for 0 (the badge goes), the count for 1 to 99, "99+" above.
std::optional<std::string> badge_label(std::uint32_t count);

// Sets the tooltip of the status item "main-tray" and the badge through the main window, each when it
// exists and each independently of the other; failures are dropped. The badge belongs to the application,
// so it changes while the main window is hidden too.
void set_unread_count(const platform::AppHandle& app, std::uint32_t count);

}  // namespace badge
