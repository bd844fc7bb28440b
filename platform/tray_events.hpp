// What a status item's icon reports: clicks and the pointer's comings and goings.
#pragma once

#include <variant>

#include "platform/geometry.hpp"

namespace platform {

enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kDown, kUp };

namespace tray_event {
struct Click {
  MouseButton button;
  MouseButtonState state;
  PhysicalPosition position;
};
struct DoubleClick {
  MouseButton button;
  PhysicalPosition position;
};
struct Enter {
  PhysicalPosition position;
};
struct Move {
  PhysicalPosition position;
};
struct Leave {
  PhysicalPosition position;
};
}  // namespace tray_event

using TrayIconEvent = std::variant<tray_event::Click, tray_event::DoubleClick, tray_event::Enter,
                                   tray_event::Move, tray_event::Leave>;

}  // namespace platform
