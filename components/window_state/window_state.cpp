#include "components/window_state/window_state.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "config/context.hpp"

namespace window_state {

namespace {

namespace fs = std::filesystem;

struct Keeper : std::enable_shared_from_this<Keeper> {
  Settings settings;
  std::mutex mutex;  // around `map`, held for one lookup, update or write
  StateMap map;
  std::atomic<bool> restoring{false};  // a saved record is being applied

  bool admits(std::string_view label) const { return !settings.filter || settings.filter(label); }
  bool has(std::uint32_t flag) const { return (settings.flags & flag) != 0; }

  std::optional<fs::path> file(const platform::AppHandle& app) const {
    std::optional<fs::path> folder;
    if (settings.folder) {
      folder = settings.folder(app);
    } else if (const auto* context = app.try_context<config::AppContext>()) {
      folder = default_folder(context->config.identifier);
    }
    if (!folder) return std::nullopt;
    return *folder / std::string(kFileName);
  }

  // Updates the record from the window as it is now. The place and size are kept from before while the
  // window is maximized or minimised, so that they come back when it is restored.
  support::Result<void> refresh(const platform::Window& window, WindowRecord& r) const {
    auto s = window.snapshot();
    if (!s) return support::Error(s.error());
    if (has(kMaximized)) r.maximized = s->maximized;
    if (has(kFullscreen)) r.fullscreen = s->fullscreen;
    if (has(kDecorations)) r.decorated = s->decorated;
    if (has(kVisible)) r.visible = s->visible;
    if (!s->maximized && !s->minimized) {
      if (has(kSize) && s->inner_size.width > 0 && s->inner_size.height > 0) {
        r.width = s->inner_size.width;
        r.height = s->inner_size.height;
      }
      if (has(kPosition)) {
        r.x = s->outer_position.x;
        r.y = s->outer_position.y;
      }
    }
    return support::ok();
  }

  // Applies a saved record; the first request that fails ends it.
  void apply(const platform::Window& window, const WindowRecord& r) const {
    if (has(kDecorations) && !window.set_decorations(r.decorated)) return;
    if (has(kPosition)) {
      auto monitors = window.app_handle().available_monitors();
      if (!monitors) return;
      // In 64-bit arithmetic: a saved rectangle may reach past the 32-bit range.
      const std::int64_t left = r.x, top = r.y;
      const std::int64_t right = left + r.width, bottom = top + r.height;
      for (const platform::Monitor& m : *monitors) {
        const std::int64_t mx = m.position.x, my = m.position.y;
        auto on = [&](std::int64_t x, std::int64_t y) {
          return x >= mx && x < mx + m.size.width && y >= my && y < my + m.size.height;
        };
        if (!(on(left, top) || on(right, top) || on(left, bottom) || on(right, bottom))) continue;
        const platform::PhysicalPosition at = r.maximized ? platform::PhysicalPosition{r.prev_x, r.prev_y}
                                                          : platform::PhysicalPosition{r.x, r.y};
        if (!window.set_position(at)) return;
      }
    }
    if (has(kSize) && !window.set_size(platform::PhysicalSize{r.width, r.height})) return;
    if (has(kMaximized) && r.maximized && !window.maximize()) return;
    if (has(kFullscreen) && !window.set_fullscreen(r.fullscreen)) return;
    if (has(kVisible) && r.visible) {
      if (!window.show()) return;
      (void)window.set_focus();
    }
  }

  void window_ready(const platform::Window& window) {
    if (!admits(window.label())) return;
    restoring = true;
    std::optional<WindowRecord> saved;
    {
      std::lock_guard lock(mutex);
      if (auto it = map.find(window.label()); it != map.end() && !it->second.is_default()) saved = it->second;
    }
    if (saved) {
      apply(window, *saved);
    } else if (auto s = window.snapshot()) {
      WindowRecord r;
      r.width = s->inner_size.width;
      r.height = s->inner_size.height;
      r.x = s->outer_position.x;
      r.y = s->outer_position.y;
      r.maximized = s->maximized;
      r.visible = s->visible;
      r.decorated = s->decorated;
      r.fullscreen = s->fullscreen;
      {
        std::lock_guard lock(mutex);
        map.insert_or_assign(window.label(), r);
      }
      (void)window.show();
      (void)window.set_focus();
    }
    // The window system reports what the requests changed on later turns of the loop; those reports are
    // queued before this, so they still find the lock held.
    if (!window.app_handle().post_to_main_thread([self = shared_from_this()] { self->restoring = false; })) {
      restoring = false;
    }
  }

  void window_event(const platform::Window& window, const platform::WindowEvent& event) {
    if (!admits(window.label())) return;
    if (const auto* moved = std::get_if<platform::window_event::Moved>(&event)) {
      if (restoring) return;
      auto s = window.snapshot();
      if (!s || s->minimized) return;
      std::lock_guard lock(mutex);
      auto it = map.find(window.label());
      if (it == map.end()) return;
      it->second.prev_x = it->second.x;
      it->second.prev_y = it->second.y;
      it->second.x = moved->position.x;
      it->second.y = moved->position.y;
    } else if (const auto* resized = std::get_if<platform::window_event::Resized>(&event)) {
      if (restoring) return;
      auto s = window.snapshot();
      if (!s || s->minimized) return;
      // Only a window with a frame that can be resized counts as maximized here.
      if (s->maximized && s->decorated && s->resizable) return;
      std::lock_guard lock(mutex);
      auto it = map.find(window.label());
      if (it == map.end()) return;
      it->second.width = resized->size.width;
      it->second.height = resized->size.height;
    } else if (std::holds_alternative<platform::window_event::CloseRequested>(event)) {
      std::optional<WindowRecord> r;
      {
        std::lock_guard lock(mutex);
        auto it = map.find(window.label());
        if (it == map.end()) return;
        r = it->second;
      }
      if (!refresh(window, *r)) return;
      std::lock_guard lock(mutex);
      map.insert_or_assign(window.label(), *r);
    }
  }

  void write(const platform::AppHandle& app) {
    auto path = file(app);
    if (!path) return;
    StateMap copy;
    {
      std::lock_guard lock(mutex);
      copy = map;
    }
    for (auto& [label, r] : copy) {
      auto window = app.get_window(label);
      if (!window) continue;
      if (!refresh(*window, r)) return;
    }
    {
      std::lock_guard lock(mutex);
      map = copy;
    }
    (void)write_file(*path, copy);
  }
};

}  // namespace

platform::Component component(Settings settings) {
  auto keeper = std::make_shared<Keeper>();
  keeper->settings = std::move(settings);

  platform::Component c;
  c.name = "window-state";
  c.on_startup = [keeper](const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    if (auto path = keeper->file(app)) {
      StateMap map = read_file(*path);
      std::lock_guard lock(keeper->mutex);
      keeper->map = std::move(map);
    }
    return platform::StartupOutcome::proceed();
  };
  c.on_window_created = [keeper](const platform::Window& window) { keeper->window_ready(window); };
  c.on_window_event = [keeper](const platform::Window& window, const platform::WindowEvent& event) {
    keeper->window_event(window, event);
  };
  c.on_exit = [keeper](const platform::AppHandle& app) { keeper->write(app); };
  return c;
}

}  // namespace window_state
