// The call, timer and incoming-call windows beside the main window, and the page command that brings the
// main window forward.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace app_windows {

// Managed state: the workspace path last known for each open app window, by window label.
struct OpenWindows {
  std::map<std::string, std::string> paths;
};

// The page command `show_main_window`: without a path the main window is shown; with one it is shown and its
// page routes there when the path is a workspace path.
void show_main_window(const platform::AppHandle& app, std::optional<std::string> path);

}  // namespace app_windows
