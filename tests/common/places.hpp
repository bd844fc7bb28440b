// A private folder per test process for what the platform components keep on disk (the single-instance
// socket, the window-state file), so that tests neither reach a running instance of the user's nor each
// other's, and read no placement that another test left behind.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "src/startup.hpp"

namespace test_common {

// Made on first use, removed when the process ends.
inline const std::filesystem::path& private_folder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "vm-test-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

// A socket path and a window-state folder of their own for each call: an application started while
// another still runs does not hand over to it, and a placement one saved is not restored by the next,
// unless a test means them to (by starting both with the same places).
inline velmiron_desktop::ComponentPlaces private_places() {
  static std::atomic<int> made{0};
  const std::string n = std::to_string(made++);
  velmiron_desktop::ComponentPlaces places;
  places.instance_socket = (private_folder() / ("si-" + n + ".sock")).string();
  places.window_state_folder = private_folder() / ("window-state-" + n);
  return places;
}

}  // namespace test_common
