// The application handle: cheap to copy, usable from any thread, and the way every operation reaches the
// window shell (context, managed state, the main thread and the loop, the async run time, windows,
// monitors, menus and the status item, notifications, the opener, events and components). Its requests
// follow the main-thread rule (platform/main_thread.hpp).
#pragma once

#include <cassert>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/app_info.hpp"
#include "platform/async.hpp"
#include "platform/events.hpp"
#include "platform/main_thread.hpp"
#include "platform/menu.hpp"
#include "platform/monitor.hpp"
#include "platform/notification.hpp"
#include "platform/state.hpp"
#include "platform/tray_requests.hpp"
#include "platform/window_requests.hpp"
#include "platform/window_settings.hpp"
#include "support/result.hpp"

namespace platform {

namespace detail {
class AppCore;
}

class Window;
class Webview;
class TrayIcon;
class WindowBuilder;
struct Component;
struct Invoke;

enum class ComponentCall {
  kNoSuchComponent,  // no component of that name is registered
  kUnknownCommand,   // the component does not take the command
  kTaken,            // the component took the call and answers it
};

// Cheap to copy (one shared pointer); usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit operator bool() const { return core_ != nullptr; }

  // The context the application was built with, when it is of type T.
  template <class T>
  const T* try_context() const {
    return static_cast<const T*>(context_ptr(std::type_index(typeid(T))));
  }
  template <class T>
  const T& context() const;
  const AppInfo& info() const;
  // The window settings the application was built with (those with `create` on are opened at start-up).
  const std::vector<WindowSettings>& configured_windows() const;

  // Managed state.
  StateRegistry& states() const;
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    return states().template manage<T>(std::forward<Args>(args)...);
  }
  template <class T>
  State<T>* try_state() const {
    return states().template try_get<T>();
  }
  template <class T>
  State<T>& state() const {
    return states().template get<T>();
  }

  // The main thread and the loop.
  bool is_main_thread() const;
  // At once on the main thread, else queued; false when the loop has ended.
  bool run_on_main_thread(Task task) const;
  // Always queued, also from the main thread: runs after what is queued now; false when the loop has ended.
  bool post_to_main_thread(Task task) const;
  // Runs fn (returning a support::Result) on the main thread and gives its result; waits off the main thread.
  template <class F>
  auto call_on_main_thread(F&& fn) const -> std::invoke_result_t<F&>;
  // Orderly exit: the components' exit hooks run once, in registration order, then the loop ends with status.
  void exit(int status) const;
  // The restart: starts program (when there is one) with this process's arguments less the first and ends
  // this process's loop with status 0, without the exit hooks.
  void restart(std::optional<std::filesystem::path> program) const;

  // The async run time.
  AsyncRuntime& async_runtime() const;
  bool spawn(std::function<void()> task) const;

  // Windows. Lookups are allowed from any thread.
  std::optional<Window> get_window(std::string_view label) const;
  // The id of the window labelled `label`, without making a handle for it.
  std::optional<WindowId> window_id(std::string_view label) const;
  std::vector<Window> windows() const;
  support::Result<Window> build_window(WindowBuilder builder) const;

  // Monitors (physical pixels).
  support::Result<std::optional<Monitor>> primary_monitor() const;
  support::Result<std::vector<Monitor>> available_monitors() const;

  // Menus and the status item.
  support::Result<void> set_menu(Menu menu) const;
  support::Result<TrayIcon> build_tray(TrayIconSpec spec) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  // Adds a handler for every menu item activated anywhere in the application.
  void on_menu_event(MenuEventHandler handler) const;

  // Notifications.
  support::Result<void> set_notification_identity(std::string identity) const;
  // Hands the notification to the system; the reports arrive on the main thread (see NotificationReports).
  support::Result<void> deliver_notification(Notification notification, NotificationReports reports) const;
  // Whether the system still lists it among the delivered notifications; false once the loop has ended.
  bool notification_listed(std::string id) const;
  // Takes it out of the system's list (best effort).
  void remove_notification(std::string id) const;

  // The opener: the user's default handler for the address, or the named application.
  support::Result<void> open_url(std::string url, std::optional<std::string> with = std::nullopt) const;

  // Events.
  EventHub& events() const;

  // Components and commands.
  // Registers a component with the running application (main thread): its start-up hook runs at once. A
  // second component of the same name is refused.
  support::Result<void> register_component(Component component) const;
  // Hands a "plugin:<component>|<command>" call to the component (call.command is the command part).
  ComponentCall call_component(std::string_view component, Invoke& call) const;
  // Hands a bare command name to the application's command handler; false when it did not take it.
  bool call_app_command(Invoke& call) const;

 private:
  friend class detail::AppCore;
  friend class App;
  friend class Window;
  friend class Webview;
  friend class TrayIcon;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  const void* context_ptr(std::type_index type) const;
  MainThread& main_thread() const;

  std::shared_ptr<detail::AppCore> core_;
};

template <class T>
const T& AppHandle::context() const {
  const T* value = try_context<T>();
  assert(value && "the application context is not of this type");
  return *value;
}

template <class F>
auto AppHandle::call_on_main_thread(F&& fn) const -> std::invoke_result_t<F&> {
  return main_thread().call(std::forward<F>(fn));
}

}  // namespace platform
