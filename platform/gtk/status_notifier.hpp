// A status item on the session bus: the StatusNotifierItem protocol (org.kde.StatusNotifierItem, registered
// with the StatusNotifierWatcher) with its menu exported as com.canonical.dbusmenu. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.hpp"
#include "support/result.hpp"

namespace platform::gtk {

// RGBA, row by row, 4 bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class StatusNotifier {
 public:
  struct Handlers {
    std::function<void(const std::string& item_id)> menu;          // an item of the menu was activated
    std::function<void(std::int32_t x, std::int32_t y)> activate;  // primary (left) click on the icon
    std::function<void(std::int32_t x, std::int32_t y)> secondary_activate;  // middle click
    std::function<void(std::int32_t x, std::int32_t y)>
        context_menu;  // right click, when no host shows the menu
    // The id and text under which an item the window shell carries out itself is exported.
    std::function<std::pair<std::string, std::string>(const PredefinedMenuItem&)> predefined;
  };

  // Owns a bus name of its own, exports the item and its menu, and registers with the watcher now and
  // whenever a watcher (re)appears. Fails when the session bus cannot be reached.
  static support::Result<std::unique_ptr<StatusNotifier>> create(std::string id, Handlers handlers);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  const std::string& id() const;
  void set_tooltip(std::string text);
  void set_title(std::string text);
  void set_icon(std::optional<RgbaImage> icon);
  // Whether hosts show the menu on a primary click instead of calling Activate.
  void set_menu_on_primary(bool on);
  // A hidden item stays registered and reports itself passive, which hosts do not show.
  void set_visible(bool visible);
  // The menu is exported as com.canonical.dbusmenu from this value itself: a host's GetLayout reads it
  // when it asks, so a new menu costs one LayoutUpdated signal (sent once per loop turn however many menus
  // were set in it). Item numbers on the bus stay with an item's id across menus, so that a host clicking
  // in a layout it read before a change reaches the item of that id, or nothing; the numbers named by the
  // last two layouts read stay valid however many items came and went.
  void set_menu(std::shared_ptr<const Menu> menu);
  // The bus name and the object paths, for diagnostics and tests.
  std::string bus_name() const;
  // How many menu items have a bus number, for diagnostics and tests: the numbers of the layouts a host
  // may hold stay, the rest are forgotten, so this stays in proportion to the menus shown.
  std::size_t numbered_items() const;

  struct State;

 private:
  explicit StatusNotifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ARGB32 in network byte order, as StatusNotifierItem icon pixmaps carry it.
std::vector<std::uint8_t> rgba_to_argb_network(const std::vector<std::uint8_t>& rgba);

// dbusmenu labels treat "_" as an access-key marker; a doubled one shows as itself.
std::string escape_menu_label(const std::string& text);

}  // namespace platform::gtk
