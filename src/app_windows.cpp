#include "src/app_windows.hpp"

#include <utility>

#include "src/main_window.hpp"

namespace app_windows {

void show_main_window(const platform::AppHandle& app, std::optional<std::string> path) {
  if (path) {
    main_window::show_path(app, std::move(*path));
  } else {
    main_window::show(app);
  }
}

}  // namespace app_windows
