// What the window shell knows of the application it runs: its name, version, identifier and default
// window icon.
#pragma once

#include <optional>
#include <string>

#include "platform/image.hpp"

namespace platform {

// The application's name and version as the window shell shows them (About item, first menu title).
struct AppInfo {
  std::string name;
  std::string version;
  // The reverse-domain application identifier; it names the webviews' default persistent data store and
  // the desktop entry that the desktop knows the application by.
  std::string identifier{};
  // Every window's icon, unless a window is given one of its own.
  std::optional<Image> window_icon{};
};

}  // namespace platform
