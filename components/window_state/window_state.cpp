#include "components/window_state/window_state.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "config/context.hpp"

namespace window_state {

namespace {

namespace fs = std::filesystem;

// How long the restoring lock waits at most for the window system to show an applied record.
constexpr std::chrono::seconds kSettleLimit{2};

// What applying a record asked of the window.
struct Applied {
  std::optional<platform::PhysicalPosition> position;
  std::optional<platform::PhysicalSize> size;
  bool maximized = false;
  bool fullscreen = false;

  // Whether the window shows it: full screen and maximized hide the place and size they cover.
  bool shown_by(const platform::WindowSnapshot& s) const {
    if (fullscreen || s.fullscreen) return fullscreen == s.fullscreen;
    if (maximized) return s.maximized;
    return (!position || !s.position_known || s.outer_position == *position) &&
           (!size || s.inner_size == *size);
  }
};

struct Keeper : std::enable_shared_from_this<Keeper> {
  Settings settings;
  std::mutex mutex;  // around `map`, `moved_maximized`, `applied` and `generation`
  StateMap map;
  // Labels whose window was maximized at its last recorded move.
  std::set<std::string, std::less<>> moved_maximized;
  // The restoring lock: held while a saved record is applied and until the window system has reported
  // what that did. Its reports come on later turns of the loop, in as many steps as the window manager
  // takes, so the lock stays until the window shows the record (or kSettleLimit has passed).
  std::atomic<bool> restoring{false};
  std::atomic<bool> requests_made{false};  // the lock's requests have all been made
  std::optional<Applied> applied;
  std::uint64_t generation = 0;  // one per lock, so that a late deadline ends only its own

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
      // Where the window system keeps the place to itself, the record keeps the one it had.
      if (has(kPosition) && s->position_known) {
        r.x = s->outer_position.x;
        r.y = s->outer_position.y;
      }
    }
    return support::ok();
  }

  // Applies a saved record; the first request that fails ends it (and gives nothing).
  std::optional<Applied> apply(const platform::Window& window, const WindowRecord& r) const {
    Applied asked;
    if (has(kDecorations) && !window.set_decorations(r.decorated)) return std::nullopt;
    if (has(kPosition)) {
      auto monitors = window.app_handle().available_monitors();
      if (!monitors) return std::nullopt;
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
        if (!window.set_position(at)) return std::nullopt;
        asked.position = at;
      }
    }
    if (has(kSize)) {
      if (!window.set_size(platform::PhysicalSize{r.width, r.height})) return std::nullopt;
      asked.size = platform::PhysicalSize{r.width, r.height};
    }
    if (has(kMaximized) && r.maximized) {
      if (!window.maximize()) return std::nullopt;
      asked.maximized = true;
    }
    if (has(kFullscreen)) {
      if (!window.set_fullscreen(r.fullscreen)) return std::nullopt;
      asked.fullscreen = r.fullscreen;
    }
    if (has(kVisible) && r.visible) {
      if (!window.show()) return std::nullopt;
      (void)window.set_focus();
    }
    return asked;
  }

  // Ends the restoring lock once the window shows what was applied; true when it has ended.
  bool settle(const platform::Window& window) {
    std::optional<Applied> a;
    {
      std::lock_guard lock(mutex);
      a = applied;
    }
    if (a) {
      auto s = window.snapshot();
      if (!s || !a->shown_by(*s)) return false;
    }
    end_restoring(std::nullopt);
    return true;
  }

  void end_restoring(std::optional<std::uint64_t> only) {
    std::lock_guard lock(mutex);
    if (only && *only != generation) return;
    applied.reset();
    requests_made = false;
    restoring = false;
  }

  static asio::awaitable<void> deadline(std::weak_ptr<Keeper> keeper, platform::AppHandle app,
                                        std::uint64_t generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kSettleLimit);
    co_await timer.async_wait(asio::use_awaitable);
    (void)app.post_to_main_thread([keeper, generation] {
      if (auto k = keeper.lock()) k->end_restoring(generation);
    });
  }

  void mark_maximized(std::string_view label, bool maximized) {
    std::lock_guard lock(mutex);
    if (maximized) {
      moved_maximized.emplace(label);
    } else if (auto it = moved_maximized.find(label); it != moved_maximized.end()) {
      moved_maximized.erase(it);
    }
  }

  void window_ready(const platform::Window& window) {
    if (!admits(window.label())) return;
    std::optional<WindowRecord> saved;
    std::uint64_t lock_generation = 0;
    {
      std::lock_guard lock(mutex);
      restoring = true;
      requests_made = false;
      applied.reset();
      lock_generation = ++generation;
      if (auto it = map.find(window.label()); it != map.end() && !it->second.is_default()) saved = it->second;
    }
    if (saved) {
      auto a = apply(window, *saved);
      mark_maximized(window.label(), saved->maximized && has(kMaximized));
      std::lock_guard lock(mutex);
      applied = a;
    } else if (auto s = window.snapshot()) {
      WindowRecord r;
      r.width = s->inner_size.width;
      r.height = s->inner_size.height;
      if (s->position_known) {
        r.x = s->outer_position.x;
        r.y = s->outer_position.y;
      }
      r.maximized = s->maximized;
      r.visible = s->visible;
      r.decorated = s->decorated;
      r.fullscreen = s->fullscreen;
      {
        std::lock_guard lock(mutex);
        map.insert_or_assign(window.label(), r);
      }
      mark_maximized(window.label(), r.maximized);
      (void)window.show();
      (void)window.set_focus();
    }
    // Reports already queued are the requests' own; after them the lock waits for the window to show
    // the record, at most kSettleLimit.
    const platform::AppHandle& app = window.app_handle();
    bool posted = app.post_to_main_thread([self = shared_from_this(), window, app, lock_generation] {
      {
        std::lock_guard lock(self->mutex);
        if (lock_generation != self->generation) return;
        self->requests_made = true;
      }
      if (self->settle(window)) return;
      if (!app.async_runtime().spawn(deadline(self->weak_from_this(), app, lock_generation)))
        self->end_restoring(lock_generation);
    });
    if (!posted) end_restoring(lock_generation);
  }

  void window_event(const platform::Window& window, const platform::WindowEvent& event) {
    if (!admits(window.label())) return;
    const bool moved_or_resized = std::holds_alternative<platform::window_event::Moved>(event) ||
                                  std::holds_alternative<platform::window_event::Resized>(event);
    if (moved_or_resized && restoring) {
      // The restoring's own report; the one that shows the record ends the lock.
      if (requests_made) (void)settle(window);
      return;
    }
    if (const auto* moved = std::get_if<platform::window_event::Moved>(&event)) {
      auto s = window.snapshot();
      if (!s || s->minimized || !s->position_known) return;
      std::lock_guard lock(mutex);
      auto it = map.find(window.label());
      if (it == map.end()) return;
      // A window manager may report one maximize as several moves (the frame's border goes, then the
      // frame moves), and reports the maximize of a restored record after it was applied: the place
      // before the window was maximized stays the earlier place for as long as it stays maximized.
      auto was = moved_maximized.find(window.label());
      if (!(s->maximized && was != moved_maximized.end())) {
        it->second.prev_x = it->second.x;
        it->second.prev_y = it->second.y;
      }
      it->second.x = moved->position.x;
      it->second.y = moved->position.y;
      if (!s->maximized && was != moved_maximized.end()) {
        moved_maximized.erase(was);
      } else if (s->maximized && was == moved_maximized.end()) {
        moved_maximized.emplace(window.label());
      }
    } else if (const auto* resized = std::get_if<platform::window_event::Resized>(&event)) {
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
