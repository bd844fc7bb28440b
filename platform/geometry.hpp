// Sizes and positions in logical pixels (device-independent) and physical pixels (device pixels), and the
// conversions between them at a scale factor.
#pragma once

#include <cmath>
#include <cstdint>

namespace platform {

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// A rectangle in physical pixels (monitor bounds, work areas).
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

inline PhysicalPosition to_physical(LogicalPosition p, double scale) {
  return {static_cast<std::int32_t>(std::lround(p.x * scale)),
          static_cast<std::int32_t>(std::lround(p.y * scale))};
}
inline PhysicalSize to_physical(LogicalSize s, double scale) {
  auto dim = [scale](double v) {
    double r = std::round(v * scale);
    return r <= 0 ? std::uint32_t{0} : static_cast<std::uint32_t>(r);
  };
  return {dim(s.width), dim(s.height)};
}
inline LogicalPosition to_logical(PhysicalPosition p, double scale) {
  return {p.x / scale, p.y / scale};
}
inline LogicalSize to_logical(PhysicalSize s, double scale) {
  return {s.width / scale, s.height / scale};
}

// An RGBA colour, one byte per channel.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
