// An RGBA image: four bytes per pixel (red, green, blue, alpha), rows from the top.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool valid() const { return rgba.size() == static_cast<std::size_t>(width) * height * 4; }
  friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace platform
