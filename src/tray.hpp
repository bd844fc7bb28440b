// The tray: its status item and menu, and the content the page sends for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
};

// Managed state: the content the page sent last; nothing until its first `set_tray_menu`, never cleared.
struct TrayMenu {
  std::optional<TrayMenuContent> content;
};

}  // namespace tray
