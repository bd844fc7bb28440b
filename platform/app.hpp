// The application: the builder that registers components, state and handlers; the running App that owns
// the event loop; and the cheap handles (AppHandle, Window, Webview, TrayIcon) through which every
// operation reaches the window shell.
//
// Requests follow the main-thread rule (platform/main_thread.hpp): made on the main thread they are carried
// out at once and give the backend's answer; made elsewhere they are queued in order, and fire-and-forget
// requests (window and webview requests) then only tell whether they were queued, while builds, queries,
// menu, status-item, notification and opener requests make the caller wait for the answer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/backend.hpp"
#include "platform/events.hpp"
#include "platform/geometry.hpp"
#include "platform/image.hpp"
#include "platform/invoke.hpp"
#include "platform/main_thread.hpp"
#include "platform/menu.hpp"
#include "platform/monitor.hpp"
#include "platform/notification.hpp"
#include "platform/state.hpp"
#include "platform/tray.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "platform/window_settings.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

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

// The application's name and version as the window shell shows them (About item, first menu title).
struct AppInfo {
  std::string name;
  std::string version;
};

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

class Window {
 public:
  WindowId id() const { return id_; }
  const std::string& label() const { return label_; }
  const AppHandle& app_handle() const { return app_; }
  Webview webview() const;

  // Window requests (see the top of this file for what the result means off the main thread). A request
  // for a window that is gone changes nothing and gives an error.
  support::Result<void> request(WindowRequest request) const;
  support::Result<void> show() const { return request(request::Show{}); }
  support::Result<void> hide() const { return request(request::Hide{}); }
  support::Result<void> minimize() const { return request(request::Minimize{}); }
  support::Result<void> unminimize() const { return request(request::Unminimize{}); }
  support::Result<void> maximize() const { return request(request::Maximize{}); }
  support::Result<void> unmaximize() const { return request(request::Unmaximize{}); }
  support::Result<void> set_focus() const { return request(request::SetFocus{}); }
  support::Result<void> destroy() const { return request(request::Destroy{}); }
  support::Result<void> set_title(std::string title) const {
    return request(request::SetTitle{std::move(title)});
  }
  support::Result<void> set_size(Size size) const { return request(request::SetSize{size}); }
  support::Result<void> set_min_size(std::optional<Size> size) const {
    return request(request::SetMinSize{size});
  }
  support::Result<void> set_max_size(std::optional<Size> size) const {
    return request(request::SetMaxSize{size});
  }
  support::Result<void> set_position(Position position) const {
    return request(request::SetPosition{position});
  }
  support::Result<void> center() const { return request(request::Center{}); }
  support::Result<void> set_resizable(bool v) const { return request(request::SetResizable{v}); }
  support::Result<void> set_decorations(bool v) const { return request(request::SetDecorations{v}); }
  support::Result<void> set_fullscreen(bool v) const { return request(request::SetFullscreen{v}); }
  support::Result<void> set_always_on_top(bool v) const { return request(request::SetAlwaysOnTop{v}); }
  support::Result<void> request_user_attention(std::optional<UserAttention> a) const {
    return request(request::RequestUserAttention{a});
  }
  support::Result<void> set_badge_label(std::optional<std::string> label) const {
    return request(request::SetBadgeLabel{std::move(label)});
  }
  support::Result<void> start_dragging() const { return request(request::StartDragging{}); }
  // A close request, as from the close button: the close-requested handlers may keep the window open.
  support::Result<void> close() const;

  // Queries; they wait off the main thread.
  support::Result<WindowSnapshot> snapshot() const;
  support::Result<PhysicalSize> inner_size() const;
  support::Result<PhysicalSize> outer_size() const;
  support::Result<PhysicalPosition> inner_position() const;
  support::Result<PhysicalPosition> outer_position() const;
  support::Result<double> scale_factor() const;
  support::Result<bool> is_visible() const;
  support::Result<bool> is_focused() const;
  support::Result<bool> is_minimized() const;
  support::Result<bool> is_maximized() const;
  support::Result<bool> is_fullscreen() const;
  support::Result<bool> is_decorated() const;
  support::Result<bool> is_resizable() const;
  // The monitor that holds most of the window, or nullopt when it lies on none.
  support::Result<std::optional<Monitor>> current_monitor() const;

  friend bool operator==(const Window& a, const Window& b) { return a.id_ == b.id_; }

 private:
  friend class detail::AppCore;
  friend class AppHandle;
  friend class Webview;
  Window(AppHandle app, WindowId id, std::string label)
      : app_(std::move(app)), id_(id), label_(std::move(label)) {}
  AppHandle app_;
  WindowId id_ = 0;
  std::string label_;
};

// The webview of a window; it carries the window's label.
class Webview {
 public:
  WindowId id() const { return id_; }
  const std::string& label() const { return label_; }
  const AppHandle& app_handle() const { return app_; }
  Window window() const { return Window(app_, id_, label_); }

  support::Result<void> request(WebviewRequest request) const;
  // A full page load; it passes the navigation hook like any other navigation.
  support::Result<void> navigate(support::Url url) const {
    return request(request::Navigate{std::move(url)});
  }
  support::Result<void> eval(std::string script) const {
    return request(request::EvalScript{std::move(script)});
  }
  support::Result<void> reload() const { return request(request::Reload{}); }
  support::Result<void> print() const { return request(request::Print{}); }
  // The address of the page shown now; waits off the main thread.
  support::Result<support::Url> url() const;

  friend bool operator==(const Webview& a, const Webview& b) { return a.id_ == b.id_; }

 private:
  friend class detail::AppCore;
  friend class Window;
  Webview(AppHandle app, WindowId id, std::string label)
      : app_(std::move(app)), id_(id), label_(std::move(label)) {}
  AppHandle app_;
  WindowId id_ = 0;
  std::string label_;
};

// A status item registered under its id. Its requests wait off the main thread.
class TrayIcon {
 public:
  const std::string& id() const { return id_; }
  const AppHandle& app_handle() const { return app_; }

  support::Result<void> request(TrayRequest request) const;
  support::Result<void> set_menu(std::optional<Menu> menu) const {
    return request(request::TraySetMenu{std::move(menu)});
  }
  support::Result<void> set_tooltip(std::optional<std::string> tooltip) const {
    return request(request::TraySetTooltip{std::move(tooltip)});
  }
  support::Result<void> set_icon(std::optional<Image> icon) const {
    return request(request::TraySetIcon{std::move(icon)});
  }
  support::Result<void> set_title(std::optional<std::string> title) const {
    return request(request::TraySetTitle{std::move(title)});
  }
  support::Result<void> set_show_menu_on_left_click(bool show) const {
    return request(request::TraySetShowMenuOnLeftClick{show});
  }
  support::Result<void> set_visible(bool visible) const { return request(request::TraySetVisible{visible}); }

 private:
  friend class detail::AppCore;
  friend class AppHandle;
  TrayIcon(AppHandle app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  AppHandle app_;
  std::string id_;
};

// A page command as a command handler receives it.
struct Invoke {
  std::string command;  // the bare name for the application, the part after "|" for a component
  InvokeBody args;
  Headers headers;
  Webview webview;  // the calling webview
  InvokeResolver resolver;
  CommandScopes scopes;
};

// True when the handler took the call (it then answers through the resolver, now or later); false leaves
// the call, resolver included, to the caller.
using CommandHandler = std::function<bool(Invoke& call)>;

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
  // Main thread, while the application is built (or at once when registered later), in registration order.
  std::function<support::Result<StartupOutcome>(const AppHandle&)> on_startup;
  // Main thread, at an orderly exit, in registration order, while the windows still exist.
  std::function<void(const AppHandle&)> on_exit;
  // Main thread, after each window and its webview were built.
  std::function<void(const Window&)> on_window_created;
  // Main thread, for every event of every window, before the application's own window-event handlers.
  std::function<void(const Window&, const WindowEvent&)> on_window_event;
  // Injected into every page at document start, main frame only, after the webview initializers' scripts,
  // in registration order.
  std::optional<std::string> page_script;
  CommandHandler on_command;
};

// Adds to every webview before it is built (scripts, scheme and message handlers); in registration order.
using WebviewInitializer = std::function<void(const Window&, WebviewConfig&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using SetupHook = std::function<support::Result<void>(const AppHandle&)>;

// Builds one window with its webview, from a settings record or step by step.
class WindowBuilder {
 public:
  WindowBuilder(std::string label, WebviewUrl url);
  static WindowBuilder from_settings(WindowSettings settings);

  WindowBuilder& title(std::string v);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& max_inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& center(bool v = true);
  WindowBuilder& resizable(bool v);
  WindowBuilder& decorations(bool v);
  WindowBuilder& always_on_top(bool v);
  WindowBuilder& focused(bool v);  // the window and its webview take focus when built
  WindowBuilder& visible(bool v);
  WindowBuilder& maximized(bool v);
  WindowBuilder& fullscreen(bool v);
  WindowBuilder& on_navigation(NavigationHook hook);
  WindowBuilder& on_new_window(NewWindowHook hook);
  WindowBuilder& on_page_load(PageLoadHook hook);
  WindowBuilder& user_script(UserScript script);
  WindowBuilder& scheme(std::string scheme, SchemeHandler handler);
  WindowBuilder& script_message_handler(std::string name, ScriptMessageHandler handler);

  WindowSettings& settings() { return settings_; }
  const WindowSettings& settings() const { return settings_; }
  WebviewConfig& webview() { return webview_; }

  // The builder is used up.
  support::Result<Window> build(const AppHandle& app);

 private:
  friend class detail::AppCore;
  friend class AppHandle;
  WindowSettings settings_;
  WebviewConfig webview_;
};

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
