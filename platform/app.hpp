// The application: the builder that registers components, state and handlers, and the running App that
// owns the event loop. The handles through which every operation reaches the window shell have headers
// of their own (AppHandle, Window, Webview, TrayIcon; Component, Invoke, WindowBuilder); this one brings
// them all in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/backend.hpp"
#include "platform/command.hpp"
#include "platform/component.hpp"
#include "platform/events.hpp"
#include "platform/menu.hpp"
#include "platform/state.hpp"
#include "platform/tray.hpp"
#include "platform/webview.hpp"
#include "platform/webview_config.hpp"
#include "platform/window.hpp"
#include "platform/window_builder.hpp"
#include "platform/window_events.hpp"
#include "platform/window_settings.hpp"
#include "support/result.hpp"

namespace platform {

namespace detail {
class AppCore;
}

// Adds to every webview before it is built (scripts, scheme and message handlers); in registration order.
using WebviewInitializer = std::function<void(const Window&, WebviewConfig&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using SetupHook = std::function<support::Result<void>(const AppHandle&)>;

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  template <class T>
  AppBuilder& context(std::shared_ptr<const T> value) {
    set_context(std::static_pointer_cast<const void>(std::move(value)), std::type_index(typeid(T)));
    return *this;
  }
  AppBuilder& info(AppInfo info);
  AppBuilder& windows(std::vector<WindowSettings> windows);
  // Components keep their registration order for every hook and for the page scripts.
  AppBuilder& component(Component component);
  // False when a state of type T is registered already.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    return states().template manage<T>(std::forward<Args>(args)...);
  }
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& webview_initializer(WebviewInitializer initializer);
  // The application menu; without one the standard menu for the app info is installed.
  AppBuilder& menu(Menu menu);
  AppBuilder& event_hub(std::shared_ptr<EventHub> hub);
  AppBuilder& async_threads(unsigned threads);
  // The one origin ("https://host[:port]") whose pages may ask the user for the camera, the microphone or
  // the screen; requests of every other page are denied without a prompt. Without it all are denied.
  AppBuilder& media_capture_origin(std::string origin);

  // Runs the components' start-up hooks, in registration order, on the calling thread, which becomes the
  // main thread. A hook's error fails the build ("component `<name>` failed to start: <error>").
  // The builder is used up.
  support::Result<App> build(std::unique_ptr<Backend> backend);

 private:
  struct Parts;
  StateRegistry& states();
  void set_context(std::shared_ptr<const void> value, std::type_index type);
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();  // shuts down

  AppHandle handle() const;
  // The status a start-up hook ended the process with; run() then returns it at once.
  std::optional<int> ended_during_startup() const;
  // Runs the event loop on the main thread until the application exits; gives the exit status. When the
  // loop starts: the application menu is installed, the configured windows with `create` on are opened,
  // and the setup hook runs; a failing setup hook ends the loop with status 101 after one line on
  // standard error.
  int run();
  // Ends everything (main thread): waiting callers get errors, the pool is joined, windows are torn down
  // and every hook is released. Idempotent.
  void shutdown();

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace platform
