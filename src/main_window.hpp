// The main window: its construction, the guards on its webview, and the operations that bring the
// workspace page forward. The link rules the guards apply are in src/link_rules.hpp.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace main_window {

// The label of the main window and the target of the program's events to the page.
inline constexpr std::string_view kLabel = "main";
// The event that lets the main page route to a workspace path without reloading.
inline constexpr std::string_view kNavigateEvent = "desktop://navigate";
// The workspace's in-app sign-in page.
inline constexpr std::string_view kSignInPath = "/desktop/sign-in";

// The payload of "desktop://navigate": {"path": <workspace path, query included>}.
struct NavigatePayload {
  std::string path;
  nlohmann::json to_json() const { return nlohmann::json{{"path", path}}; }
};

// Builds the main window from the configuration's first window entry labelled exactly "main", with both
// guards on its webview. Main thread, once, in the setup step.
support::Result<platform::Window> build(const platform::AppHandle& app);

// The hooks of the main window and of the call, timer and incoming-call windows. Whatever window they guard,
// what they start concerns the main window.
platform::NavigationHook guard_navigation(platform::AppHandle app);
platform::NewWindowHook guard_new_window(platform::AppHandle app);

// Best-effort operations that bring the page forward; each finds the main window by its label when it runs
// and does nothing to it when it is absent. Callable from any thread.

// Un-minimises, shows and focuses the main window.
void show(const platform::AppHandle& app);
// Shows the main window, then, for a workspace path, tells its page to route there.
void show_path(const platform::AppHandle& app, std::string path);
// Loads the path's workspace address in the main window (a full page load), then shows it; it is shown also
// when the path is not valid.
void open_path(const platform::AppHandle& app, std::string_view path);
// Opens the in-app sign-in page in the main window through a main-thread task (at once on the main thread).
void show_sign_in(const platform::AppHandle& app);
// Hands the address, query and fragment included, to the user's default handler for its scheme.
void open_in_browser(const platform::AppHandle& app, const support::Url& url);

}  // namespace main_window
