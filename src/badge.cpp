#include "src/badge.hpp"

#include "src/main_window.hpp"
#include "src/tray.hpp"

namespace badge {

std::string tooltip_text(std::uint32_t count) {
  std::string text(tray::kTooltip);
  if (count == 0) return text;
  text.append(" (").append(std::to_string(count)).append(" unread)");
  return text;
}

std::optional<std::string> badge_label(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  if (count > 99) return std::string("99+");
  return std::to_string(count);
}

void set_unread_count(const platform::AppHandle& app, std::uint32_t count) {
  if (auto tray = app.tray_by_id(tray::kTrayId)) (void)tray->set_tooltip(tooltip_text(count));
  if (auto window = app.get_window(main_window::kLabel)) (void)window->set_badge_label(badge_label(count));
}

}  // namespace badge
