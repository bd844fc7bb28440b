// A display as the window system reports it: bounds in physical pixels and the scale factor that maps
// logical pixels onto them.
#pragma once

#include <string>

#include "platform/geometry.hpp"

namespace platform {

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner of the whole monitor area on the desktop
  PhysicalSize size;          // the whole monitor area
  PhysicalRect work_area;     // the part not taken by panels, menu bars and docks
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace platform
