// Menus as plain values: the application menu and status-item menus are built from these and handed to
// the window shell whole. Item ids come back unchanged in menu events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct MenuEntry;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Q"
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// Activating a check item flips its mark before the menu event is sent.
struct CheckMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  friend bool operator==(const CheckMenuItem&, const CheckMenuItem&) = default;
};

struct MenuSeparator {
  friend bool operator==(const MenuSeparator&, const MenuSeparator&) = default;
};

// Items whose action the window shell itself carries out; they send no menu event.
enum class PredefinedAction {
  kAbout,
  kServices,
  kHide,
  kHideOthers,
  kShowAll,
  kQuit,         // orderly exit with status 0: exit hooks run
  kCloseWindow,  // a close request to the focused window
  kMinimize,     // the focused window
  kMaximize,     // toggles the focused window
  kFullscreen,   // toggles the focused window
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
};

struct AboutInfo {
  std::string name;
  std::string version;
  friend bool operator==(const AboutInfo&, const AboutInfo&) = default;
};

struct PredefinedMenuItem {
  PredefinedAction action;
  std::optional<std::string> text;  // nullopt: the system's standard text
  std::optional<AboutInfo> about;   // for kAbout
  friend bool operator==(const PredefinedMenuItem&, const PredefinedMenuItem&) = default;
};

struct Submenu {
  std::string id;
  std::string text;
  bool enabled = true;
  std::vector<MenuEntry> items;
  friend bool operator==(const Submenu&, const Submenu&);
};

struct MenuEntry {
  std::variant<MenuItem, CheckMenuItem, MenuSeparator, PredefinedMenuItem, Submenu> value;

  MenuEntry(MenuItem v) : value(std::move(v)) {}            // NOLINT: implicit by design
  MenuEntry(CheckMenuItem v) : value(std::move(v)) {}       // NOLINT
  MenuEntry(MenuSeparator v) : value(std::move(v)) {}       // NOLINT
  MenuEntry(PredefinedMenuItem v) : value(std::move(v)) {}  // NOLINT
  MenuEntry(Submenu v) : value(std::move(v)) {}             // NOLINT
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

inline bool operator==(const Submenu& a, const Submenu& b) {
  return a.id == b.id && a.text == b.text && a.enabled == b.enabled && a.items == b.items;
}

struct Menu {
  std::vector<MenuEntry> items;
  void append(MenuEntry entry) { items.push_back(std::move(entry)); }
  friend bool operator==(const Menu&, const Menu&) = default;
};

// Finds the item, check item or submenu with this id anywhere in the menu (depth first), or nullptr.
const MenuEntry* find_menu_entry(const Menu& menu, std::string_view id);
MenuEntry* find_menu_entry(Menu& menu, std::string_view id);

// The window shell's standard application menu, used when the program sets none: a first submenu titled
// with the application name (About, Services, Hide, Hide Others, Quit), File (Close Window), Edit, View
// (Full Screen), Window (Minimize, Maximize, Close Window) and Help.
Menu standard_app_menu(const AboutInfo& app);

}  // namespace platform
