// The tray: the content the page sends for it, its status item and menu, and what the menu's items and a
// click on the icon do.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "support/result.hpp"

namespace tray {

// One entry of a tray list.
struct TrayEntry {
  std::string id;
  std::string label;
  friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};

// The eight tray texts; named as the page sends them.
struct TrayLabels {
  std::string open;
  std::string goTo;
  std::string recentProjects;
  std::string status;
  std::string startAtLogin;
  std::string checkForUpdates;
  std::string restartToUpdate;
  std::string quit;
  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

// What the page sends with `set_tray_menu`: the labels and the three lists, each in the page's order.
struct TrayMenuContent {
  TrayLabels labels;
  std::vector<TrayEntry> pages;
  std::vector<TrayEntry> projects;
  std::vector<TrayEntry> statuses;
  friend bool operator==(const TrayMenuContent&, const TrayMenuContent&) = default;

  // Reads the value of the `content` argument: an object keyed by field name or an array giving the fields
  // in order, likewise for the labels and each entry. The error is the JSON reader's message
  // ("missing field `labels`", "invalid type: null, expected a sequence", ...). Members that are not fields
  // are skipped unvisited, so the reading never goes deeper than the records themselves.
  static support::Result<TrayMenuContent> from_json(const nlohmann::json& value);
  // The `content` argument of a call: the dispatcher's lookup of the key, then from_json; every failure as
  // the shell's argument error for `content` and the call's command.
  static support::Result<TrayMenuContent> from_command(const platform::Invoke& call);
};

// How deeply nested a content text may be; deeper text is refused before it is read.
inline constexpr std::size_t kMaxContentDepth = 128;

// Parses JSON text as the command bridge does (members sorted, the last of a repeated name kept), refusing
// nesting deeper than kMaxContentDepth and invalid UTF-8, then reads it with from_json.
support::Result<TrayMenuContent> content_from_text(std::string_view text);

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

// The texts in use while the page has sent no content.
const TrayLabels& default_labels();
// The six pages shown while the page has sent none: the dashboard, projects, messages, calendar, desk and
// time tracking, each with its workspace path as id.
const std::vector<TrayEntry>& default_pages();

// What the menu shows besides the page's content: asked of start at login and of self-update at each build.
struct MenuFacts {
  bool start_at_login = false;
  bool updates_configured = false;
  std::optional<std::string> pending_version;
};

// The whole menu for this content (nullptr: nothing sent yet) and these facts.
platform::Menu menu_model(const TrayMenuContent* content, const MenuFacts& facts);
// A submenu of one enabled item per entry, in order, each id the prefix and the entry's id.
platform::Submenu submenu(std::string id, std::string text, const std::vector<TrayEntry>& entries,
                          std::string_view prefix);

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
