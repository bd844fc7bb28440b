// What a window reports: window events, among them the close request with its cancel handle.
#pragma once

#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "platform/geometry.hpp"
#include "platform/window_settings.hpp"

namespace platform {

// The cancel handle of a close request. Any handler may keep the window open.
class CloseRequest {
 public:
  CloseRequest() : prevented_(std::make_shared<bool>(false)) {}
  void prevent_close() const { *prevented_ = true; }
  bool prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_;
};

struct DragDropPosition {  // physical pixels, relative to the webview; fractional
  double x = 0;
  double y = 0;
  friend bool operator==(const DragDropPosition&, const DragDropPosition&) = default;
};

namespace window_event {
// The user (close button, window menu) or the program asked the window to close.
struct CloseRequested {
  CloseRequest api;
};
struct Destroyed {};
struct Moved {  // new outer position
  PhysicalPosition position;
};
struct Resized {  // new inner size
  PhysicalSize size;
};
struct Focused {  // true: gained focus; false: lost it
  bool focused;
};
struct ScaleFactorChanged {
  double scale_factor;
  PhysicalSize new_inner_size;
};
struct ThemeChanged {
  Theme theme;
};
struct DragEnter {
  std::vector<std::filesystem::path> paths;
  DragDropPosition position;
};
struct DragOver {
  DragDropPosition position;
};
struct DragDrop {
  std::vector<std::filesystem::path> paths;
  DragDropPosition position;
};
struct DragLeave {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::CloseRequested, window_event::Destroyed, window_event::Moved,
                 window_event::Resized, window_event::Focused, window_event::ScaleFactorChanged,
                 window_event::ThemeChanged, window_event::DragEnter, window_event::DragOver,
                 window_event::DragDrop, window_event::DragLeave>;

}  // namespace platform
