// The window-state keeper: it remembers the size, place, maximized and full-screen state, frame and
// visibility of the windows its filter admits. It reads its file at start-up, applies a window's record
// when the window has been built, follows the window's moves and resizes, and writes the file at an
// orderly exit.
//
// The file is UTF-8 JSON, one object whose members are window labels and whose values are records;
// sizes and positions are physical pixels. It lives in the per-user folder of the application identifier:
// "~/Library/Application Support/<identifier>" on macOS, "$XDG_CONFIG_HOME/<identifier>" here (by
// default ~/.config/<identifier>).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "components/window_state/file.hpp"
#include "platform/app.hpp"
#include "support/result.hpp"

namespace window_state {

// The remembered properties, as bits.
enum Flags : std::uint32_t {
  kSize = 1,
  kPosition = 2,
  kMaximized = 4,
  kVisible = 8,
  kDecorations = 16,
  kFullscreen = 32,
  kAll = 63,
};

struct Settings {
  std::uint32_t flags = kAll;
  // Labels the keeper remembers; every label when empty.
  std::function<bool(std::string_view label)> filter;
  // The folder of the file; by default default_folder() of the context's identifier.
  std::function<std::optional<std::filesystem::path>(const platform::AppHandle&)> folder;
};

platform::Component component(Settings settings);

}  // namespace window_state
