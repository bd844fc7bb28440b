// The window-state file: one record per window label, read and written as UTF-8 JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace window_state {

inline constexpr std::string_view kFileName = ".window-state.json";

struct WindowRecord {
  std::uint32_t width = 0;  // inner size
  std::uint32_t height = 0;
  std::int32_t x = 0;  // outer position
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // the position before the last recorded move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
  // A record equal to the default one counts as no record.
  bool is_default() const { return *this == WindowRecord{}; }
};

using StateMap = std::map<std::string, WindowRecord, std::less<>>;

// The file's text. A record is an object with all ten members (others are ignored, one named twice is an
// error) or an array of the ten values in the order above; text after the top-level object is an error.
support::Result<StateMap> parse(std::string_view text);
// Two spaces of indentation per level, ": " after each name, the members of a record in their order, no
// final line break.
std::string serialize(const StateMap& map);

// The per-user folder of the identifier on this platform; nothing when there is no home folder.
std::optional<std::filesystem::path> default_folder(std::string_view identifier);

// Reads the file; any failure gives an empty map.
StateMap read_file(const std::filesystem::path& file);
// Creates the folder with its parents and writes the map beside the file, then renames it over the file,
// so that a write that fails leaves the earlier file as it was.
support::Result<void> write_file(const std::filesystem::path& file, const StateMap& map);

}  // namespace window_state
