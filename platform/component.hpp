// A platform component: a name, hooks into the application's life and its windows, a page script, and
// the commands it takes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/command.hpp"
#include "platform/window.hpp"
#include "platform/window_events.hpp"
#include "support/result.hpp"

namespace platform {

// What a component's start-up hook decided: go on, or end the process now with a status (no window, menu
// or exit hook of this process comes into being then).
struct StartupOutcome {
  std::optional<int> end_process;
  static StartupOutcome proceed() { return {}; }
  static StartupOutcome end_with(int status) { return {status}; }
};

// A platform component: every hook is optional.
struct Component {
  std::string name;  // the <component> of "plugin:<component>|<command>"
  // Main thread, while the application is built, before any component's on_startup, in registration order:
  // for what must decide before every start-up hook whether this process goes on. Not run for a
  // component registered later.
  std::function<support::Result<StartupOutcome>(const AppHandle&)> on_launch;
  // Main thread, while the application is built (or at once when registered later), in registration order.
  std::function<support::Result<StartupOutcome>(const AppHandle&)> on_startup;
  // Main thread, at an orderly exit, in registration order, while the windows still exist.
  std::function<void(const AppHandle&)> on_exit;
  // Main thread, when a restart begins, in registration order, before the new process is started (the exit
  // hooks do not run then).
  std::function<void(const AppHandle&)> on_restart;
  // Main thread, after each window and its webview were built.
  std::function<void(const Window&)> on_window_created;
  // Main thread, each time the system hands the application URLs to open (in the order received).
  std::function<void(const AppHandle&, const std::vector<std::string>&)> on_urls_opened;
  // Main thread, for every event of every window, before the application's own window-event handlers.
  std::function<void(const Window&, const WindowEvent&)> on_window_event;
  // Injected into every page at document start, main frame only, after the webview initializers' scripts,
  // in registration order.
  std::optional<std::string> page_script;
  CommandHandler on_command;
};

}  // namespace platform
