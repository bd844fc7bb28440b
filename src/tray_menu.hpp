// The tray content the page sends, how it is read, and the menu it makes: plain values, no window shell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/menu.hpp"
#include "support/result.hpp"

namespace platform {
struct Invoke;
}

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
  // (Defined with the tray's operations.)
  static support::Result<TrayMenuContent> from_command(const platform::Invoke& call);
};

// How deeply nested a content text may be; deeper text is refused before it is read.
inline constexpr std::size_t kMaxContentDepth = 128;

// Parses JSON text as the command bridge does (members sorted, the last of a repeated name kept), refusing
// nesting deeper than kMaxContentDepth and invalid UTF-8, then reads it with from_json.
support::Result<TrayMenuContent> content_from_text(std::string_view text);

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

}  // namespace tray
