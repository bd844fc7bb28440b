#include "src/app_windows.hpp"

#include <cmath>
#include <utility>

#include "config/context.hpp"
#include "src/link_rules.hpp"
#include "src/main_window.hpp"

namespace app_windows {

namespace {

constexpr std::size_t kMaxWindowIdBytes = 64;

constexpr double kIncomingWidth = 360;
constexpr double kIncomingHeight = 176;
// Free space between the incoming-call window and the primary monitor's right and bottom edges.
constexpr double kCornerRightMargin = 24;
constexpr double kCornerBottomMargin = 72;

const config::Settings& settings_of(const platform::AppHandle& app) {
  return app.context<config::AppContext>().settings;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> valid_id(std::string_view id) {
  if (!is_window_id(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

bool is_window_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxWindowIdBytes) return false;
  for (char c : id) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

bool is_app_window_label(std::string_view label) {
  return label == kIncomingCallLabel || starts_with(label, "call-") || starts_with(label, "timer-");
}

std::optional<std::pair<std::string, AppWindowKind>> pop_out(std::string_view kind, std::string_view path) {
  if (kind == "timer") {
    constexpr std::string_view kPrefix = "/time-popup/";
    if (!starts_with(path, kPrefix)) return std::nullopt;
    auto id = valid_id(path.substr(kPrefix.size()));
    if (!id) return std::nullopt;
    return std::pair{"timer-" + *id, AppWindowKind::kTimer};
  }
  if (kind == "call") {
    constexpr std::string_view kDirect = "/calls/direct/";
    constexpr std::string_view kCalls = "/calls/";
    std::string_view rest;
    if (starts_with(path, kDirect)) {
      rest = path.substr(kDirect.size());
    } else if (starts_with(path, kCalls)) {
      rest = path.substr(kCalls.size());
    } else {
      return std::nullopt;
    }
    auto id = valid_id(rest);
    if (!id) return std::nullopt;
    return std::pair{"call-" + *id, AppWindowKind::kCall};
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> corner_position(const platform::AppHandle& app, double width,
                                                         double height) {
  auto monitor = app.primary_monitor();
  if (!monitor || !monitor.value()) return std::nullopt;
  const platform::Monitor& m = *monitor.value();
  const double s = m.scale_factor;
  // A scale that is zero, negative, subnormal, infinite or NaN gives no meaningful logical position.
  if (!std::isnormal(s) || s < 0) return std::nullopt;
  const double x = static_cast<double>(m.position.x) / s + static_cast<double>(m.size.width) / s - width -
                   kCornerRightMargin;
  const double y = static_cast<double>(m.position.y) / s + static_cast<double>(m.size.height) / s - height -
                   kCornerBottomMargin;
  return std::pair{x, y};
}

void focus(const platform::Window& window) {
  // From a worker the three requests cross to the main thread as one task, in the same order: one hand-over
  // and one wake of the loop instead of three.
  (void)window.app_handle().run_on_main_thread([window] {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
  });
}

void remember(const platform::AppHandle& app, std::string label, std::string path) {
  auto* state = app.try_state<OpenWindows>();
  if (state == nullptr) return;
  state->with([&](OpenWindows& open) { open.paths.insert_or_assign(std::move(label), std::move(path)); });
}

void track_page(const platform::Webview& webview, const platform::PageLoadEvent& event) {
  if (event.kind != platform::PageLoadEvent::Kind::kFinished) return;
  const platform::AppHandle& app = webview.app_handle();
  const std::string prefix = "https://" + settings_of(app).workspace_host + "/";
  if (!starts_with(event.url.href(), prefix)) return;
  remember(app, webview.label(), std::string(event.url.pathname()));
}

void closed(const platform::AppHandle& app, std::string_view label) {
  if (!is_app_window_label(label)) return;
  ClosedWindow payload{std::string(label), std::nullopt};
  if (auto* state = app.try_state<OpenWindows>()) {
    auto taken = state->with([&](OpenWindows& open) -> std::optional<std::string> {
      auto it = open.paths.find(payload.label);
      if (it == open.paths.end()) return std::nullopt;
      std::string path = std::move(it->second);
      open.paths.erase(it);
      return path;
    });
    if (taken) payload.path = std::move(*taken);
  }
  (void)app.events().emit_to(platform::EventTarget::any_label(std::string(main_window::kLabel)),
                             kWindowClosedEvent, payload.to_json());
}

support::Result<void> show_incoming_call(const platform::AppHandle& app, std::string session_id) {
  if (!is_window_id(session_id)) return support::Error("invalid call");
  std::string path = "/calls/incoming/" + session_id;
  auto url = main_window::workspace_url(path, settings_of(app));
  if (!url) return support::Error("invalid path");

  if (auto window = app.get_window(kIncomingCallLabel)) {
    (void)window->webview().navigate(std::move(*url));
    (void)window->show();
  } else {
    platform::WindowBuilder builder(std::string(kIncomingCallLabel), platform::ExternalUrl{std::move(*url)});
    builder.title("Incoming call")
        .inner_size(kIncomingWidth, kIncomingHeight)
        .resizable(false)
        .decorations(false)
        .always_on_top(true)
        .focused(false)
        .on_navigation(main_window::guard_navigation(app))
        .on_new_window(main_window::guard_new_window(app));
    if (auto corner = corner_position(app, kIncomingWidth, kIncomingHeight)) {
      builder.position(corner->first, corner->second);
    }
    auto built = std::move(builder).build(app);
    if (!built) return support::Error(built.error());
  }

  remember(app, std::string(kIncomingCallLabel), std::move(path));
  if (auto main = app.get_window(main_window::kLabel)) {
    (void)main->request_user_attention(platform::UserAttention::kCritical);
  }
  return support::ok();
}

support::Result<std::string> open_app_window(const platform::AppHandle& app, std::string kind,
                                             std::string path) {
  auto target = pop_out(kind, path);
  if (!target) return support::Error(path + " can't open in its own window");
  auto& [label, window_kind] = *target;

  if (auto window = app.get_window(label)) {
    focus(*window);
    return label;
  }
  auto url = main_window::workspace_url(path, settings_of(app));
  if (!url) return support::Error("invalid path");

  remember(app, label, std::move(path));

  platform::WindowBuilder builder(label, platform::ExternalUrl{std::move(*url)});
  builder.on_navigation(main_window::guard_navigation(app))
      .on_new_window(main_window::guard_new_window(app))
      .on_page_load(track_page)
      .center(true);
  if (window_kind == AppWindowKind::kTimer) {
    builder.title("Velmiron timer").inner_size(420, 620).resizable(false).always_on_top(true);
  } else {
    builder.title("Velmiron call").inner_size(1100, 760).min_inner_size(640, 480);
  }
  auto built = std::move(builder).build(app);
  if (!built) {
    if (auto* state = app.try_state<OpenWindows>()) {
      state->with([&](OpenWindows& open) { open.paths.erase(label); });
    }
    return support::Error(built.error());
  }
  return label;
}

void close_current_window(const platform::Webview& caller) {
  if (caller.label() == main_window::kLabel) return;
  (void)caller.window().close();
}

void close_app_window(const platform::AppHandle& app, std::string_view label) {
  if (!is_app_window_label(label)) return;
  if (auto window = app.get_window(label)) (void)window->close();
}

void close_incoming_call(const platform::AppHandle& app) {
  if (auto window = app.get_window(kIncomingCallLabel)) (void)window->close();
}

void show_main_window(const platform::AppHandle& app, std::optional<std::string> path) {
  if (path) {
    main_window::show_path(app, std::move(*path));
  } else {
    main_window::show(app);
  }
}

}  // namespace app_windows
