// The call, timer and incoming-call windows beside the main window, and the page command that brings the
// main window forward.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"

namespace app_windows {

inline constexpr std::string_view kIncomingCallLabel = "incoming-call";
// Sent to the main page when an app window is gone.
inline constexpr std::string_view kWindowClosedEvent = "desktop://window-closed";

enum class AppWindowKind { kCall, kTimer };

// Managed state: the workspace path last known for each open app window, by window label.
struct OpenWindows {
  std::map<std::string, std::string> paths;
};

// The payload of "desktop://window-closed": {"label":...,"path":... or null}, in this order.
struct ClosedWindow {
  std::string label;
  std::optional<std::string> path;
  // The object's members sort as they must stand: `label`, then `path`.
  nlohmann::json to_json() const {
    return nlohmann::json{{"label", label}, {"path", path ? nlohmann::json(*path) : nlohmann::json(nullptr)}};
  }
};

// 1 to 64 bytes, each an ASCII letter, digit or "-".
bool is_window_id(std::string_view id);
// "incoming-call", or a label beginning with "call-" or "timer-".
bool is_app_window_label(std::string_view label);

// The window that a kind and a workspace path open in, when they open in one of their own.
std::optional<std::pair<std::string, AppWindowKind>> pop_out(std::string_view kind, std::string_view path);

// The logical top-left corner that keeps a window of this logical size near the primary monitor's
// bottom-right corner; nullopt when no usable primary monitor is reported.
std::optional<std::pair<double, double>> corner_position(const platform::AppHandle& app, double width,
                                                         double height);

// Un-minimises, shows and focuses the window; failures are ignored.
void focus(const platform::Window& window);
// Stores label -> path; nothing when the state is poisoned.
void remember(const platform::AppHandle& app, std::string label, std::string path);
// The page-load hook of call and timer windows: a finished load on the workspace origin records its path.
void track_page(const platform::Webview& webview, const platform::PageLoadEvent& event);
// Forgets a destroyed app window and tells the main page; nothing for other labels.
void closed(const platform::AppHandle& app, std::string_view label);

// Page commands. The first three run on the async run time, the others on the main thread. An error is the
// text the page receives.
support::Result<void> show_incoming_call(const platform::AppHandle& app, std::string session_id);
support::Result<std::string> open_app_window(const platform::AppHandle& app, std::string kind,
                                             std::string path);
void close_current_window(const platform::Webview& caller);
void close_app_window(const platform::AppHandle& app, std::string_view label);
void close_incoming_call(const platform::AppHandle& app);

// The page command `show_main_window`: without a path the main window is shown; with one it is shown and its
// page routes there when the path is a workspace path.
void show_main_window(const platform::AppHandle& app, std::optional<std::string> path);

}  // namespace app_windows
