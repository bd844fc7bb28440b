// The tray: its status item and menu from the page's content, and what the menu's items and a click on the
// icon do.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "src/tray_menu.hpp"
#include "support/result.hpp"

namespace tray {

// Managed state: the content the page sent last; nothing until its first `set_tray_menu`, never cleared.
// The content is shared read-only, so that a rebuild takes it without copying the lists.
struct TrayMenu {
  std::shared_ptr<const TrayMenuContent> content;
};

// The status item's id; the unread count finds the item by it.
inline constexpr std::string_view kTrayId = "main-tray";
// The status item's tooltip until the first unread count, the product name.
inline constexpr std::string_view kTooltip = "Velmiron";
// The event that passes a chosen status to the page.
inline constexpr std::string_view kSetStatusEvent = "desktop://set-status";

// The menu from the stored content (the defaults when there is none or its lock was poisoned), the
// start-at-login query and the update state.
support::Result<platform::Menu> build_menu(const platform::AppHandle& app);
// Rebuilds the menu and puts it on the status item; errors are dropped and the item keeps its menu.
void refresh(const platform::AppHandle& app);
// Stores the page's content (skipped when the lock was poisoned) and refreshes in every case.
void set_tray_menu(const platform::AppHandle& app, TrayMenuContent content);
// Creates the status item with its menu and handlers. Main thread, once, in the setup step.
support::Result<void> build(const platform::AppHandle& app);

// What an activated menu id asks for. Ids are compared byte for byte: the three prefixes first, each when
// the id is at least as long as its prefix, then the whole id.
enum class Action {
  kNone,
  kPage,     // argument: the rest of the id, a workspace path
  kProject,  // argument: the project's id
  kStatus,   // argument: the chosen status
  kOpen,
  kQuit,
  kAutostart,
  kCheckUpdates,
  kRestartUpdate,
};
struct ActionOf {
  Action action = Action::kNone;
  std::string_view argument;  // a view into the id
};
ActionOf action_of(std::string_view id);

// The application's menu handler: it receives the id of every menu item activated anywhere.
void on_menu_event(const platform::AppHandle& app, const std::string& id);
// The status item's icon handler: a left click, on release, shows the main window.
void on_icon_event(const platform::TrayIcon& tray, const platform::TrayIconEvent& event);

// The payload of "desktop://set-status": {"status": <text>}.
struct StatusPayload {
  std::string status;
  nlohmann::json to_json() const { return nlohmann::json{{"status", status}}; }
};

}  // namespace tray
