/*
 * Runs a desktop application on top of a pluggable Backend: AppBuilder collects settings, hooks
 * and components, build() moves them into a shared AppCore, and App::run hands control to the
 * backend's event loop. The backend reports loop start, window, menu, tray, URL, session and
 * capture-permission events through the BackendHost overrides, which copy the matching handlers
 * out under the core's mutex and call them without it. AppHandle, Window, Webview and TrayIcon are
 * small handles sharing ownership of the core. Most of their backend work is sent to the main
 * thread through MainThread call, post or run_or_post and done there by the core's *_now methods.
 * Once exit, restart, a fatal error, a component's end request or shutdown sets the ending flag,
 * new windows, trays and components are refused. shutdown releases every stored hook, so handles
 * captured inside hooks stop keeping the core alive.
 */
#include "platform/app.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "support/form_urlencoded.hpp"

namespace platform {

namespace detail {

// Shared state behind every handle. enable_shared_from_this lets handle() and bind() give out
// owning and weak references from inside member functions, so it must be created by make_shared,
// as build() does.
class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  // Fixed once the build has finished.
  std::unique_ptr<Backend> backend;
  // Queue of tasks run on the thread that called build(); release_waiters closes it, after which
  // post and call no longer queue work.
  MainThread main;
  std::unique_ptr<StateRegistry> states;
  std::unique_ptr<AsyncRuntime> async;
  // Type-erased context value. context_ptr returns it only when the caller asks with the same
  // type_index, so a mismatched type yields null rather than a wrongly cast pointer.
  std::shared_ptr<const void> context;
  std::type_index context_type = std::type_index(typeid(void));
  AppInfo info;
  // Windows declared to the builder; loop_started creates only those whose create flag is set, in
  // this order.
  std::vector<WindowSettings> configured;
  std::optional<Menu> menu;
  std::shared_ptr<EventHub> events;
  // Set when a launch or startup hook asked the process to end; run() then returns this status
  // without entering the backend loop.
  std::optional<int> ended_during_startup;

  // Everything below is guarded by `mutex`; callbacks are copied out and called without it.
  std::mutex mutex;
  // Held by shared_ptr so component_list can copy the list and call hooks with the mutex released.
  // Names are unique, checked at build and at registration.
  std::vector<std::shared_ptr<const Component>> components;
  std::shared_ptr<const CommandHandler> invoke_handler;
  SetupHook setup;
  std::vector<std::shared_ptr<const WindowEventHandler>> window_event_handlers;
  std::vector<std::shared_ptr<const WebviewInitializer>> initializers;
  std::vector<std::shared_ptr<const MenuEventHandler>> menu_handlers;
  // An entry is added before the backend creates the window and removed in window_destroyed, so an
  // id found here means the window is live or being created. Labels are kept unique by a linear
  // scan in create_window_now.
  std::map<WindowId, std::string> windows;  // id to label
  // std::less<> allows lookup by string_view, as tray_by_id does, without building a string.
  std::map<std::string, std::shared_ptr<const TrayIconEventHandler>, std::less<>> trays;
  // Incremented on every creation attempt, failed ones included, so an id is not handed out twice.
  WindowId next_window_id = 1;
  // started makes loop_started run once; ending makes window, tray and component creation fail and
  // makes exit_now and restart_now do nothing; shut_down makes shutdown run once.
  bool started = false;
  bool ending = false;
  bool shut_down = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // BackendHost
  MainThread& main_thread() override { return main; }
  const AppInfo& app_info() override { return info; }
  void loop_started() override;
  // Runs the close-request handlers, which may prevent the close; the result is discarded because
  // the backend expects none.
  void close_requested(WindowId id) override { (void)close_now(id); }
  void window_destroyed(WindowId id) override;
  void window_event(WindowId id, const WindowEvent& event) override;
  void menu_item_activated(const std::string& id) override;
  void predefined_menu_action(PredefinedAction action) override;
  void tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) override;
  void urls_opened(const std::vector<std::string>& urls) override;
  // The system ending the session is handled as an ordinary exit with status 0, so component
  // on_exit hooks still run.
  void session_ending() override { exit_now(0); }
  void media_requested(WindowId id, const support::Url& page, const std::set<MediaKind>& kinds,
                       std::function<void(bool)> answer) override;

  // Capture requests (main thread only): the rule, and the requests waiting while a prompt is open. One
  // prompt at a time, so that a second request is decided with the first one's answer.
  MediaPermissions media_rule;
  // One queued capture request: the window it came from, the origin and kinds asked for, and the
  // callback that must be called exactly once.
  struct MediaAsk {
    WindowId window = 0;
    MediaRequest request;
    std::function<void(bool)> answer;
  };
  // First in, first out, so requests are decided in arrival order.
  std::deque<MediaAsk> media_waiting;
  bool media_prompt_open = false;
  void next_media_request();

  // Main thread.
  support::Result<Window> create_window_now(WindowSettings settings, WebviewConfig config);
  support::Result<void> window_request_now(WindowId id, const WindowRequest& request);
  support::Result<void> close_now(WindowId id);
  support::Result<WindowSnapshot> snapshot_now(WindowId id);
  support::Result<std::optional<Monitor>> current_monitor_now(WindowId id);
  support::Result<TrayIcon> build_tray_now(TrayIconSpec spec);
  support::Result<void> register_component_now(Component component);
  void exit_now(int status);
  void restart_now(const std::optional<std::filesystem::path>& program);
  void fatal(const std::string& message);
  void shutdown();

  // Returns a copy because the lock is released before the caller uses it; nullopt means the
  // window was destroyed or never registered.
  std::optional<std::string> label_of(WindowId id) {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  // A copy of the pointers, so hooks run without the mutex and may register components meanwhile
  // without deadlock.
  std::vector<std::shared_ptr<const Component>> component_list() {
    std::lock_guard lock(mutex);
    return components;
  }
  void dispatch(const Window& window, const WindowEvent& event);
  std::optional<Window> focused_window();

 private:
  // Ends the main-thread queue and answers every caller still waiting on the loop.
  void release_waiters();
  void end_loop(int status);
  NativeWebviewSpec bind(const Window& window, WebviewConfig config);
};

// Runs once, when the backend's loop starts: installs the menu, creates the configured windows,
// then calls the setup hook. If the app is already ending, for example because a component ended
// it, nothing is done.
void AppCore::loop_started() {
  {
    std::lock_guard lock(mutex);
    if (started || ending) return;
    started = true;
  }
  (void)backend->set_app_menu(menu ? *menu : standard_app_menu(AboutInfo{info.name, info.version}));
  for (const auto& settings : configured) {
    if (!settings.create) continue;
    auto built = create_window_now(settings, {});
    // The first window that fails to build stops the others and the setup hook, and ends the loop
    // with status 101.
    if (!built) return fatal("Failed to setup app: " + built.error());
  }
  // Copied under the lock and called without it, so the hook can register components, build
  // windows or trays and take the mutex itself.
  SetupHook hook;
  {
    std::lock_guard lock(mutex);
    hook = setup;
  }
  if (hook) {
    auto result = hook(handle());
    if (!result) return fatal("Failed to setup app: error encountered during setup hook: " + result.error());
  }
}

// Prints the message and ends the loop with status 101. It calls end_loop directly, so component
// on_exit hooks do not run, unlike exit_now.
void AppCore::fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  {
    std::lock_guard lock(mutex);
    ending = true;
  }
  end_loop(101);
}

void AppCore::release_waiters() {
  main.close();
}

// Waiters are released before quitting so that threads blocked on a main-thread call return
// instead of waiting on a loop that no longer drains the queue.
void AppCore::end_loop(int status) {
  release_waiters();
  backend->quit(status);
}

// Only the first of exit, restart or fatal proceeds. Components' on_exit hooks run in registration
// order, each with its own handle, before the loop ends with the given status.
void AppCore::exit_now(int status) {
  {
    std::lock_guard lock(mutex);
    if (ending) return;
    ending = true;
  }
  for (const auto& component : component_list()) {
    if (component->on_exit) component->on_exit(handle());
  }
  end_loop(status);
}

// Like exit_now but runs on_restart hooks; a new instance is launched only when a program path is
// given, and the loop always ends with status 0.
void AppCore::restart_now(const std::optional<std::filesystem::path>& program) {
  {
    std::lock_guard lock(mutex);
    if (ending) return;
    ending = true;
  }
  for (const auto& component : component_list()) {
    if (component->on_restart) component->on_restart(handle());
  }
  if (program) backend->relaunch(*program);
  end_loop(0);
}

// Runs at most once. Order matters: waiters are released first so no thread stays blocked, then
// the async runtime and backend stop, then pending capture requests are denied and stored hooks
// are dropped.
void AppCore::shutdown() {
  {
    std::lock_guard lock(mutex);
    if (shut_down) return;
    shut_down = true;
    ending = true;
  }
  release_waiters();
  async->shutdown();
  backend->shutdown();
  // Capture requests still waiting for a prompt are denied, so that none is left unanswered.
  media_prompt_open = true;  // no prompt is shown any more
  // The queue is moved to a local before answering, so callbacks run while nothing in the member
  // is being iterated.
  auto waiting = std::move(media_waiting);
  for (auto& ask : waiting) ask.answer(false);
  events->clear();
  // Release every hook: they hold application handles, which would otherwise keep the core alive.
  std::vector<std::shared_ptr<const Component>> old_components;
  std::shared_ptr<const CommandHandler> old_invoke;
  SetupHook old_setup;
  std::vector<std::shared_ptr<const WindowEventHandler>> old_handlers;
  std::vector<std::shared_ptr<const WebviewInitializer>> old_initializers;
  std::vector<std::shared_ptr<const MenuEventHandler>> old_menu_handlers;
  std::map<std::string, std::shared_ptr<const TrayIconEventHandler>, std::less<>> old_trays;
  {
    std::lock_guard lock(mutex);
    old_components.swap(components);
    old_invoke.swap(invoke_handler);
    old_setup.swap(setup);
    old_handlers.swap(window_event_handlers);
    old_initializers.swap(initializers);
    old_menu_handlers.swap(menu_handlers);
    old_trays.swap(trays);
    // With the map cleared, label_of fails for every id, so later window and webview calls report
    // the window as gone.
    windows.clear();
  }
}

// Only the page's origin is kept, so pages of one origin share the rule's answers. The request is
// queued and handled by next_media_request.
void AppCore::media_requested(WindowId id, const support::Url& page, const std::set<MediaKind>& kinds,
                              std::function<void(bool)> answer) {
  media_waiting.push_back({id, MediaRequest{page.origin(), kinds}, std::move(answer)});
  next_media_request();
}

// Each request the rule decides is answered at once and the loop goes on; the first that needs the
// user opens a prompt and the loop stops until that prompt's callback calls this again.
void AppCore::next_media_request() {
  while (!media_prompt_open && !media_waiting.empty()) {
    MediaAsk ask = std::move(media_waiting.front());
    media_waiting.pop_front();
    bool gone;
    {
      std::lock_guard lock(mutex);
      // A request from a destroyed window or an ending app is denied without asking.
      gone = ending || !windows.count(ask.window);
    }
    auto decision = gone ? MediaPermissions::Decision::kDeny : media_rule.decide(ask.request);
    if (decision != MediaPermissions::Decision::kAsk) {
      ask.answer(decision == MediaPermissions::Decision::kAllow);
      continue;
    }
    // The prompt lists only the kinds the rule has no answer for yet.
    MediaRequest unanswered = media_rule.unanswered(ask.request);
    MediaPrompt prompt{prompt_title(unanswered.kinds), prompt_message(unanswered), unanswered};
    media_prompt_open = true;
    // Shared between the backend's callback and the failure branch below, since either may end up
    // answering it.
    auto shared = std::make_shared<MediaAsk>(std::move(ask));
    // A weak reference keeps an open prompt from holding the core alive; if the core is gone when
    // the user answers, the request is denied.
    std::weak_ptr<AppCore> weak = weak_from_this();
    auto shown = backend->ask_media_permission(
        shared->window, prompt, [weak, shared, asked = unanswered](std::optional<bool> choice) {
          auto core = weak.lock();
          if (!core) return shared->answer(false);
          // Only a choice is remembered: a prompt dismissed without one denies this request alone.
          if (choice) core->media_rule.remember(asked, *choice);
          core->media_prompt_open = false;
          // Allowed only when the user chose yes and the rule, now including that choice, allows
          // the whole original request, including kinds it had decided before.
          shared->answer(choice.value_or(false) &&
                         core->media_rule.decide(shared->request) == MediaPermissions::Decision::kAllow);
          // Resumes the queue, which may answer several waiting requests from the new rule or open
          // the next prompt.
          core->next_media_request();
        });
    if (!shown) {
      // Nothing could be shown: denied, and not remembered, so the next request asks again.
      media_prompt_open = false;
      shared->answer(false);
    }
  }
}

// Turns a WebviewConfig into the backend's NativeWebviewSpec, wrapping each hook so it receives a
// Webview handle built at call time instead of a handle stored in the backend.
NativeWebviewSpec AppCore::bind(const Window& window, WebviewConfig config) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  WindowId id = window.id();
  std::string label = window.label();
  // The hooks rebuild the webview handle on each call, so the backend holds no strong reference to the core.
  auto webview_of = [weak, id, label]() -> std::optional<Webview> {
    auto core = weak.lock();
    // After the core is destroyed this returns nullopt, and every wrapped hook below then does
    // nothing or takes its default.
    if (!core) return std::nullopt;
    return Webview(AppHandle(core), id, label);
  };
  NativeWebviewSpec spec;
  spec.user_scripts = std::move(config.user_scripts);
  // The app identifier names the webview's data store, so windows of one app share storage.
  spec.data_store_name = info.identifier;
  for (auto& s : config.schemes) {
    spec.schemes.push_back(
        {s.scheme, [webview_of, weak, handler = std::move(s.handler)](SchemeRequest request,
                                                                      NativeWebviewSpec::SchemeReply reply) {
           // The answer may come from any thread; the backend's reply runs on the main thread. It is moved
           // there, not copied, so that its native objects also go away there. A request nobody can take is
           // answered too (the responder's 500), so the page never waits forever.
           auto send = [weak, reply = std::move(reply)](SchemeResponse response) mutable {
             auto core = weak.lock();
             if (!core) return;
             // On the main thread the reply runs directly, unless the queue is closed because the
             // loop is ending.
             if (core->main.is_current()) {
               if (!core->main.closed()) reply(std::move(response));
               return;
             }
             auto carried = std::make_shared<std::pair<NativeWebviewSpec::SchemeReply, SchemeResponse>>(
                 std::move(reply), std::move(response));
             core->main.post([carried = std::move(carried)] { carried->first(std::move(carried->second)); });
           };
           // A compile-time check that the send lambda fits SchemeResponder's inline storage;
           // adding captures to send can make the build fail here.
           static_assert(SchemeResponder::Send::stores_inline<decltype(send)>(),
                         "a scheme request's responder is made without an allocation");
           SchemeResponder responder(std::move(send));
           auto webview = webview_of();
           if (!webview || !handler) return;
           handler(*webview, std::move(request), std::move(responder));
         }});
  }
  for (auto& m : config.script_message_handlers) {
    spec.script_message_handlers.push_back(
        {m.name, [webview_of, handler = std::move(m.handler)](const ScriptMessage& message) {
           auto webview = webview_of();
           if (webview && handler) handler(*webview, message);
         }});
  }
  spec.on_navigation = [webview_of, hook = std::move(config.on_navigation)](const support::Url& url) {
    // With no hook every navigation is allowed; with a hook but no core left it is refused.
    if (!hook) return NavigationVerdict(true);
    auto webview = webview_of();
    return webview ? hook(*webview, url) : NavigationVerdict(false);
  };
  spec.on_new_window = [webview_of, hook = std::move(config.on_new_window)](
                           const support::Url& url, const NewWindowFeatures& features) {
    if (!hook) return;
    if (auto webview = webview_of()) hook(*webview, url, features);
  };
  spec.on_page_load = [webview_of, hook = std::move(config.on_page_load)](const PageLoadEvent& event) {
    if (!hook) return;
    if (auto webview = webview_of()) hook(*webview, event);
  };
  spec.on_new_document = [webview_of, hook = std::move(config.on_new_document)] {
    if (!hook) return;
    if (auto webview = webview_of()) hook(*webview);
  };
  return spec;
}

support::Result<Window> AppCore::create_window_now(WindowSettings settings, WebviewConfig config) {
  WindowId id;
  std::vector<std::shared_ptr<const WebviewInitializer>> inits;
  {
    std::lock_guard lock(mutex);
    if (ending) return support::Error("the application is ending");
    for (const auto& [other, label] : windows) {
      if (label == settings.label) {
        return support::Error("a window labelled `" + settings.label + "` already exists");
      }
    }
    id = next_window_id++;
    windows.emplace(id, settings.label);
    inits = initializers;
  }
  Window window(handle(), id, settings.label);

  // Scripts in order: the initializers' (the page bridge), the components' page scripts, the window's own.
  WebviewConfig merged;
  // Initializers write first into the empty config, so the window's own settings below can add to
  // or replace what they set.
  for (const auto& init : inits) (*init)(window, merged);
  for (const auto& component : component_list()) {
    if (component->page_script) merged.user_scripts.push_back(UserScript{*component->page_script, true});
  }
  for (auto& s : config.user_scripts) merged.user_scripts.push_back(std::move(s));
  for (auto& s : config.schemes) merged.schemes.push_back(std::move(s));
  for (auto& m : config.script_message_handlers) merged.script_message_handlers.push_back(std::move(m));
  // For navigation, new-window and page-load hooks the window's own replaces any an initializer
  // set; only on_new_document chains both.
  if (config.on_navigation) merged.on_navigation = std::move(config.on_navigation);
  if (config.on_new_window) merged.on_new_window = std::move(config.on_new_window);
  if (config.on_page_load) merged.on_page_load = std::move(config.on_page_load);
  if (config.on_new_document) {
    // Both run: the bridge's (listeners end with their page) and the window's own.
    merged.on_new_document = [first = std::move(merged.on_new_document),
                              then = std::move(config.on_new_document)](const Webview& webview) {
      if (first) first(webview);
      then(webview);
    };
  }

  // On failure the reserved id and label are removed, so the same label can be used again.
  auto created = backend->create_window(id, settings, bind(window, std::move(merged)));
  if (!created) {
    std::lock_guard lock(mutex);
    windows.erase(id);
    return support::Error(created.error());
  }
  // Components hear about the window only after the backend created it.
  for (const auto& component : component_list()) {
    if (component->on_window_created) component->on_window_created(window);
  }
  return window;
}

support::Result<void> AppCore::window_request_now(WindowId id, const WindowRequest& request) {
  auto label = label_of(id);
  if (!label) return support::Error("the window is gone");
  return backend->window_request(id, request);
}

// Dispatches CloseRequested to components and handlers first. If one prevents it, the call
// succeeds with the window left open; otherwise the backend is asked to destroy it, and the entry
// goes when the backend reports window_destroyed.
support::Result<void> AppCore::close_now(WindowId id) {
  auto label = label_of(id);
  if (!label) return support::Error("the window is gone");
  Window window(handle(), id, *label);
  window_event::CloseRequested event;
  dispatch(window, event);
  if (event.api.prevented()) return {};
  if (!label_of(id)) return {};  // a handler destroyed it already
  return backend->window_request(id, request::Destroy{});
}

support::Result<WindowSnapshot> AppCore::snapshot_now(WindowId id) {
  if (!label_of(id)) return support::Error("the window is gone");
  return backend->window_snapshot(id);
}

// Picks the monitor with the largest overlap with the window's outer rectangle. Ties keep the
// earlier monitor, because the comparison is strict, and a window touching no monitor gives
// nullopt.
support::Result<std::optional<Monitor>> AppCore::current_monitor_now(WindowId id) {
  auto snapshot = snapshot_now(id);
  if (!snapshot) return support::Error(snapshot.error());
  auto monitors = backend->available_monitors();
  if (!monitors) return support::Error(monitors.error());
  // In 64-bit signed arithmetic: positions are signed, sizes unsigned.
  auto overlap = [&](const Monitor& m) -> long long {
    const long long wx = snapshot->outer_position.x, wy = snapshot->outer_position.y;
    const long long ww = snapshot->outer_size.width, wh = snapshot->outer_size.height;
    const long long mx = m.position.x, my = m.position.y, mw = m.size.width, mh = m.size.height;
    long long left = std::max(wx, mx), top = std::max(wy, my);
    long long right = std::min(wx + ww, mx + mw), bottom = std::min(wy + wh, my + mh);
    return (right > left && bottom > top) ? (right - left) * (bottom - top) : 0;
  };
  // Example: window at (100,100), 800x600. A monitor at (0,0), 1920x1080 overlaps 800*600 =
  // 480000; one at (1920,0) gives left 1920 > right 900, so 0, and the first wins.
  std::optional<Monitor> best;
  long long best_area = 0;
  for (const auto& m : *monitors) {
    long long area = overlap(m);
    if (area > best_area) {
      best_area = area;
      best = m;
    }
  }
  return best;
}

// An unknown id is ignored, so a second report for the same window does nothing. The entry is
// removed before dispatch, so handlers of Destroyed already see the window as gone.
void AppCore::window_destroyed(WindowId id) {
  std::string label;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return;
    label = std::move(it->second);
    windows.erase(it);
  }
  dispatch(Window(handle(), id, std::move(label)), window_event::Destroyed{});
}

void AppCore::window_event(WindowId id, const WindowEvent& event) {
  auto label = label_of(id);
  if (!label) return;
  dispatch(Window(handle(), id, *label), event);
}

// Components are notified first, in registration order, then the app's handlers in the order they
// were added; the handler list is copied under the lock and called without it.
void AppCore::dispatch(const Window& window, const WindowEvent& event) {
  std::vector<std::shared_ptr<const WindowEventHandler>> handlers;
  {
    std::lock_guard lock(mutex);
    handlers = window_event_handlers;
  }
  for (const auto& component : component_list()) {
    if (component->on_window_event) component->on_window_event(window, event);
  }
  for (const auto& h : handlers) (*h)(window, event);
}

// Returns the first window, in id order, whose snapshot says it is focused; windows whose snapshot
// fails are skipped.
std::optional<Window> AppCore::focused_window() {
  std::vector<std::pair<WindowId, std::string>> all;
  {
    std::lock_guard lock(mutex);
    all.assign(windows.begin(), windows.end());
  }
  for (auto& [id, label] : all) {
    auto snapshot = backend->window_snapshot(id);
    if (snapshot && snapshot->focused) return Window(handle(), id, label);
  }
  return std::nullopt;
}

// Every menu handler receives every activated id, including handlers added with tray icons, so
// each handler must ignore ids that are not its own.
void AppCore::menu_item_activated(const std::string& id) {
  std::vector<std::shared_ptr<const MenuEventHandler>> handlers;
  {
    std::lock_guard lock(mutex);
    handlers = menu_handlers;
  }
  auto app = handle();
  for (const auto& h : handlers) (*h)(app, id);
}

// Quit runs the normal exit path. Close goes through close_now, so close handlers can still
// prevent it. Maximize and fullscreen toggle from the focused window's current snapshot.
void AppCore::predefined_menu_action(PredefinedAction action) {
  switch (action) {
    case PredefinedAction::kQuit:
      exit_now(0);
      return;
    case PredefinedAction::kCloseWindow:
      if (auto w = focused_window()) (void)close_now(w->id());
      return;
    case PredefinedAction::kMinimize:
      if (auto w = focused_window()) (void)backend->window_request(w->id(), request::Minimize{});
      return;
    case PredefinedAction::kMaximize:
      if (auto w = focused_window()) {
        auto snapshot = backend->window_snapshot(w->id());
        if (!snapshot) return;
        if (snapshot->maximized) {
          (void)backend->window_request(w->id(), request::Unmaximize{});
        } else {
          (void)backend->window_request(w->id(), request::Maximize{});
        }
      }
      return;
    case PredefinedAction::kFullscreen:
      if (auto w = focused_window()) {
        auto snapshot = backend->window_snapshot(w->id());
        if (snapshot) (void)backend->window_request(w->id(), request::SetFullscreen{!snapshot->fullscreen});
      }
      return;
    default:
      return;  // carried out by the system itself
  }
}

void AppCore::tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
  std::shared_ptr<const TrayIconEventHandler> handler;
  {
    std::lock_guard lock(mutex);
    auto it = trays.find(tray_id);
    if (it == trays.end()) return;
    handler = it->second;
  }
  // The stored handler may hold an empty function when the tray was built without an icon handler,
  // hence the second test.
  if (handler && *handler) (*handler)(TrayIcon(handle(), tray_id), event);
}

void AppCore::urls_opened(const std::vector<std::string>& urls) {
  AppHandle app = handle();
  for (const auto& component : component_list()) {
    if (component->on_urls_opened) component->on_urls_opened(app, urls);
  }
}

// Checks run before the backend is called; the handlers are taken out of the spec so the backend
// gets only the description, and they are stored only after the tray exists.
support::Result<TrayIcon> AppCore::build_tray_now(TrayIconSpec spec) {
  {
    std::lock_guard lock(mutex);
    if (ending) return support::Error("the application is ending");
    if (trays.count(spec.id)) return support::Error("a status item with id `" + spec.id + "` already exists");
  }
  auto icon_handler = std::make_shared<const TrayIconEventHandler>(std::move(spec.on_icon_event));
  auto menu_handler = std::move(spec.on_menu_event);
  spec.on_icon_event = nullptr;
  spec.on_menu_event = nullptr;
  auto created = backend->create_tray(spec);
  if (!created) return support::Error(created.error());
  std::lock_guard lock(mutex);
  trays.emplace(spec.id, std::move(icon_handler));
  // The tray's menu handler joins the app-wide list, so it is called for every menu id.
  if (menu_handler)
    menu_handlers.push_back(std::make_shared<const MenuEventHandler>(std::move(menu_handler)));
  return TrayIcon(handle(), spec.id);
}

// The component is listed before on_startup runs, so the hook sees it among the components; it is
// removed again if the hook fails. A hook asking to end the process ends the loop with that
// status.
support::Result<void> AppCore::register_component_now(Component component) {
  auto shared = std::make_shared<const Component>(std::move(component));
  {
    std::lock_guard lock(mutex);
    if (ending) return support::Error("the application is ending");
    for (const auto& c : components) {
      if (c->name == shared->name) {
        return support::Error("a component named `" + shared->name + "` is already registered");
      }
    }
    components.push_back(shared);
  }
  if (!shared->on_startup) return {};
  auto outcome = shared->on_startup(handle());
  if (!outcome) {
    std::lock_guard lock(mutex);
    std::erase(components, shared);
    return support::Error(outcome.error());
  }
  if (outcome->end_process) {
    {
      std::lock_guard lock(mutex);
      ending = true;
    }
    end_loop(*outcome->end_process);
  }
  return {};
}

}  // namespace detail

// AppHandle

const void* AppHandle::context_ptr(std::type_index type) const {
  // Null for an empty handle or when the requested type differs from the one stored at build.
  if (!core_ || core_->context_type != type) return nullptr;
  return core_->context.get();
}
const AppInfo& AppHandle::info() const {
  return core_->info;
}
const std::vector<WindowSettings>& AppHandle::configured_windows() const {
  return core_->configured;
}
StateRegistry& AppHandle::states() const {
  return *core_->states;
}
MainThread& AppHandle::main_thread() const {
  return core_->main;
}
bool AppHandle::is_main_thread() const {
  return core_->main.is_current();
}
bool AppHandle::run_on_main_thread(Task task) const {
  return core_->main.run_or_post(std::move(task));
}

bool AppHandle::post_to_main_thread(Task task) const {
  return core_->main.post(std::move(task));
}

// The lambda holds its own reference to the core, so the exit still runs if this handle is
// destroyed first.
void AppHandle::exit(int status) const {
  auto core = core_;
  core->main.run_or_post([core, status] { core->exit_now(status); });
}

void AppHandle::restart(std::optional<std::filesystem::path> program) const {
  auto core = core_;
  core->main.run_or_post([core, program = std::move(program)] { core->restart_now(program); });
}

AsyncRuntime& AppHandle::async_runtime() const {
  return *core_->async;
}
bool AppHandle::spawn(std::function<void()> task) const {
  return core_->async->spawn(std::move(task));
}

// Only checks that a window with this label exists now; the returned Window keeps its id even if
// the label is later taken by a new window.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto id = window_id(label);
  if (!id) return std::nullopt;
  return Window(*this, *id, std::string(label));
}

// A linear scan under the mutex, so it works from any thread without the main-thread queue.
std::optional<WindowId> AppHandle::window_id(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& [id, l] : core_->windows) {
    if (l == label) return id;
  }
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Window> all;
  for (const auto& [id, l] : core_->windows) all.push_back(Window(*this, id, l));
  return all;
}

// Blocks until the main thread has built the window, and returns the loop-ended error when the
// queue is closed.
support::Result<Window> AppHandle::build_window(WindowBuilder builder) const {
  auto core = core_;
  return core->main.call([core, b = std::move(builder)]() mutable {
    return core->create_window_now(std::move(b.settings_), std::move(b.webview_));
  });
}

support::Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
  auto core = core_;
  return core->main.call([core] { return core->backend->primary_monitor(); });
}

support::Result<std::vector<Monitor>> AppHandle::available_monitors() const {
  auto core = core_;
  return core->main.call([core] { return core->backend->available_monitors(); });
}

support::Result<void> AppHandle::set_menu(Menu menu) const {
  auto core = core_;
  return core->main.call([core, menu = std::move(menu)] { return core->backend->set_app_menu(menu); });
}

support::Result<TrayIcon> AppHandle::build_tray(TrayIconSpec spec) const {
  auto core = core_;
  return core->main.call(
      [core, spec = std::move(spec)]() mutable { return core->build_tray_now(std::move(spec)); });
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return TrayIcon(*this, it->first);
}

void AppHandle::on_menu_event(MenuEventHandler handler) const {
  std::lock_guard lock(core_->mutex);
  core_->menu_handlers.push_back(std::make_shared<const MenuEventHandler>(std::move(handler)));
}

support::Result<void> AppHandle::set_notification_identity(std::string identity) const {
  auto core = core_;
  return core->main.call(
      [core, identity = std::move(identity)] { return core->backend->set_notification_identity(identity); });
}

support::Result<void> AppHandle::deliver_notification(Notification notification,
                                                      NotificationReports reports) const {
  auto core = core_;
  return core->main.call([core, n = std::move(notification), r = std::move(reports)]() mutable {
    return core->backend->deliver_notification(n, std::move(r));
  });
}

// Any failure, including a closed loop, is reported as not listed.
bool AppHandle::notification_listed(std::string id) const {
  auto core = core_;
  auto listed = core->main.call([core, id = std::move(id)]() -> support::Result<bool> {
    return core->backend->notification_listed(id);
  });
  return listed && *listed;
}

// Not waited for; the outcome of the removal is not reported.
void AppHandle::remove_notification(std::string id) const {
  auto core = core_;
  (void)core->main.run_or_post([core, id = std::move(id)] { core->backend->remove_notification(id); });
}

namespace {

// A mailto: address whose query names files to attach ("attach", "attachment"): several mail clients attach
// such a file from the user's disk to the message they open, so a page could have any file sent off.
bool asks_for_attachments(std::string_view address) {
  // Parameter names are compared without regard to case and values are ignored; for example
  // mailto:x?Attachment=f yields true.
  auto url = support::Url::parse(address);
  if (!url || url->scheme() != "mailto") return false;
  std::string_view query = url->search();
  if (query.starts_with('?')) query.remove_prefix(1);
  for (const auto& [name, value] : support::form_urlencoded::parse(query)) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "attach" || lower == "attachment") return true;
  }
  return false;
}

}  // namespace

support::Result<void> AppHandle::open_url(std::string url, std::optional<std::string> with) const {
  if (asks_for_attachments(url)) return support::Error("mailto addresses that attach files are not opened");
  auto core = core_;
  return core->main.call(
      [core, url = std::move(url), with = std::move(with)] { return core->backend->open_url(url, with); });
}

EventHub& AppHandle::events() const {
  return *core_->events;
}

support::Result<void> AppHandle::register_component(Component component) const {
  auto core = core_;
  return core->main.call(
      [core, c = std::move(component)]() mutable { return core->register_component_now(std::move(c)); });
}

// Returns after the first component with that name; an existing component without a command hook,
// or one whose hook declines, reports an unknown command.
ComponentCall AppHandle::call_component(std::string_view component, Invoke& call) const {
  for (const auto& c : core_->component_list()) {
    if (c->name != component) continue;
    if (!c->on_command) return ComponentCall::kUnknownCommand;
    return c->on_command(call) ? ComponentCall::kTaken : ComponentCall::kUnknownCommand;
  }
  return ComponentCall::kNoSuchComponent;
}

bool AppHandle::call_app_command(Invoke& call) const {
  std::shared_ptr<const CommandHandler> handler;
  {
    std::lock_guard lock(core_->mutex);
    handler = core_->invoke_handler;
  }
  // False when no app handler was set or the set handler is empty.
  return handler && *handler && (*handler)(call);
}

// Window

Webview Window::webview() const {
  return Webview(app_, id_, label_);
}

// On the main thread the request runs now and its result is returned. From other threads it is
// queued and success means only that it was queued: the later result is discarded.
support::Result<void> Window::request(WindowRequest r) const {
  auto core = app_.core_;
  if (core->main.is_current()) {
    if (core->main.closed()) return support::Error(kLoopEndedError);
    return core->window_request_now(id_, r);
  }
  bool queued =
      core->main.post([core, id = id_, r = std::move(r)] { (void)core->window_request_now(id, r); });
  if (!queued) return support::Error(kLoopEndedError);
  return {};
}

support::Result<void> Window::close() const {
  auto core = app_.core_;
  if (core->main.is_current()) {
    if (core->main.closed()) return support::Error(kLoopEndedError);
    return core->close_now(id_);
  }
  bool queued = core->main.post([core, id = id_] { (void)core->close_now(id); });
  if (!queued) return support::Error(kLoopEndedError);
  return {};
}

support::Result<WindowSnapshot> Window::snapshot() const {
  auto core = app_.core_;
  return core->main.call([core, id = id_] { return core->snapshot_now(id); });
}

namespace {
// Turns a snapshot result into one field, passing a snapshot error through unchanged.
template <class T, class F>
support::Result<T> pick(const support::Result<WindowSnapshot>& s, F field) {
  if (!s) return support::Error(s.error());
  return field(*s);
}
}  // namespace

support::Result<PhysicalSize> Window::inner_size() const {
  return pick<PhysicalSize>(snapshot(), [](const auto& s) { return s.inner_size; });
}
support::Result<PhysicalSize> Window::outer_size() const {
  return pick<PhysicalSize>(snapshot(), [](const auto& s) { return s.outer_size; });
}
support::Result<PhysicalPosition> Window::inner_position() const {
  return pick<PhysicalPosition>(snapshot(), [](const auto& s) { return s.inner_position; });
}
support::Result<PhysicalPosition> Window::outer_position() const {
  return pick<PhysicalPosition>(snapshot(), [](const auto& s) { return s.outer_position; });
}
support::Result<double> Window::scale_factor() const {
  return pick<double>(snapshot(), [](const auto& s) { return s.scale_factor; });
}
support::Result<bool> Window::is_visible() const {
  return pick<bool>(snapshot(), [](const auto& s) { return s.visible; });
}
support::Result<bool> Window::is_focused() const {
  return pick<bool>(snapshot(), [](const auto& s) { return s.focused; });
}
support::Result<bool> Window::is_minimized() const {
  return pick<bool>(snapshot(), [](const auto& s) { return s.minimized; });
}
support::Result<bool> Window::is_maximized() const {
  return pick<bool>(snapshot(), [](const auto& s) { return s.maximized; });
}
support::Result<bool> Window::is_fullscreen() const {
  return pick<bool>(snapshot(), [](const auto& s) { return s.fullscreen; });
}
support::Result<bool> Window::is_decorated() const {
  return pick<bool>(snapshot(), [](const auto& s) { return s.decorated; });
}
support::Result<bool> Window::is_resizable() const {
  return pick<bool>(snapshot(), [](const auto& s) { return s.resizable; });
}

support::Result<std::optional<Monitor>> Window::current_monitor() const {
  auto core = app_.core_;
  return core->main.call([core, id = id_] { return core->current_monitor_now(id); });
}

// Webview

support::Result<void> Webview::request(WebviewRequest r) const {
  auto core = app_.core_;
  auto run = [core, id = id_](const WebviewRequest& req) -> support::Result<void> {
    if (!core->label_of(id)) return support::Error("the webview is gone");
    return core->backend->webview_request(id, req);
  };
  if (core->main.is_current()) {
    if (core->main.closed()) return support::Error(kLoopEndedError);
    return run(r);
  }
  bool queued = core->main.post([run, r = std::move(r)] { (void)run(r); });
  if (!queued) return support::Error(kLoopEndedError);
  return {};
}

support::Result<support::Url> Webview::url() const {
  auto core = app_.core_;
  return core->main.call([core, id = id_]() -> support::Result<support::Url> {
    if (!core->label_of(id)) return support::Error("the webview is gone");
    return core->backend->webview_url(id);
  });
}

// TrayIcon

support::Result<void> TrayIcon::request(TrayRequest r) const {
  auto core = app_.core_;
  return core->main.call([core, id = id_, r = std::move(r)]() mutable -> support::Result<void> {
    {
      std::lock_guard lock(core->mutex);
      if (!core->trays.count(id)) return support::Error("no status item with id `" + id + "`");
    }
    return core->backend->tray_request(id, std::move(r));
  });
}

// WindowBuilder

WindowBuilder::WindowBuilder(std::string label, WebviewUrl url) {
  settings_.label = std::move(label);
  settings_.url = std::move(url);
}

// The whole settings object replaces what the constructor set; the label and url are passed there
// only to satisfy the constructor.
WindowBuilder WindowBuilder::from_settings(WindowSettings settings) {
  WindowBuilder b(settings.label, settings.url);
  b.settings_ = std::move(settings);
  return b;
}

WindowBuilder& WindowBuilder::title(std::string v) {
  settings_.title = std::move(v);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  settings_.width = width;
  settings_.height = height;
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  settings_.min_width = width;
  settings_.min_height = height;
  return *this;
}
WindowBuilder& WindowBuilder::max_inner_size(double width, double height) {
  settings_.max_width = width;
  settings_.max_height = height;
  return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
  settings_.x = x;
  settings_.y = y;
  return *this;
}
WindowBuilder& WindowBuilder::center(bool v) {
  settings_.center = v;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool v) {
  settings_.resizable = v;
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool v) {
  settings_.decorations = v;
  return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool v) {
  settings_.always_on_top = v;
  return *this;
}
WindowBuilder& WindowBuilder::focused(bool v) {
  settings_.focus = v;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool v) {
  settings_.visible = v;
  return *this;
}
WindowBuilder& WindowBuilder::maximized(bool v) {
  settings_.maximized = v;
  return *this;
}
WindowBuilder& WindowBuilder::fullscreen(bool v) {
  settings_.fullscreen = v;
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) {
  webview_.on_navigation = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
  webview_.on_new_window = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHook hook) {
  webview_.on_page_load = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::user_script(UserScript script) {
  webview_.user_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::scheme(std::string scheme, SchemeHandler handler) {
  webview_.schemes.push_back({std::move(scheme), std::move(handler)});
  return *this;
}
WindowBuilder& WindowBuilder::script_message_handler(std::string name, ScriptMessageHandler handler) {
  webview_.script_message_handlers.push_back({std::move(name), std::move(handler)});
  return *this;
}

// Moves the builder's contents away, so the builder is not meant for reuse afterwards.
support::Result<Window> WindowBuilder::build(const AppHandle& app) {
  return app.build_window(std::move(*this));
}

// AppBuilder

struct AppBuilder::Parts {
  std::unique_ptr<StateRegistry> states = std::make_unique<StateRegistry>();
  std::shared_ptr<const void> context;
  std::type_index context_type = std::type_index(typeid(void));
  AppInfo info;
  std::vector<WindowSettings> windows;
  std::vector<Component> components;
  CommandHandler invoke_handler;
  SetupHook setup;
  std::vector<WindowEventHandler> window_event_handlers;
  std::vector<WebviewInitializer> initializers;
  std::optional<Menu> menu;
  std::shared_ptr<EventHub> events;
  unsigned async_threads = 0;
  std::optional<std::string> media_capture_origin;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

StateRegistry& AppBuilder::states() {
  return *parts_->states;
}
void AppBuilder::set_context(std::shared_ptr<const void> value, std::type_index type) {
  parts_->context = std::move(value);
  parts_->context_type = type;
}
AppBuilder& AppBuilder::info(AppInfo info) {
  parts_->info = std::move(info);
  return *this;
}
AppBuilder& AppBuilder::windows(std::vector<WindowSettings> windows) {
  parts_->windows = std::move(windows);
  return *this;
}
AppBuilder& AppBuilder::component(Component component) {
  parts_->components.push_back(std::move(component));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  parts_->window_event_handlers.push_back(std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::webview_initializer(WebviewInitializer initializer) {
  parts_->initializers.push_back(std::move(initializer));
  return *this;
}
AppBuilder& AppBuilder::menu(Menu menu) {
  parts_->menu = std::move(menu);
  return *this;
}
AppBuilder& AppBuilder::event_hub(std::shared_ptr<EventHub> hub) {
  parts_->events = std::move(hub);
  return *this;
}
AppBuilder& AppBuilder::async_threads(unsigned threads) {
  parts_->async_threads = threads;
  return *this;
}
AppBuilder& AppBuilder::media_capture_origin(std::string origin) {
  parts_->media_capture_origin = std::move(origin);
  return *this;
}

// Binds the main thread to the caller, wires the backend and moves the staged parts into a new
// core. It then rejects duplicate component names, runs component hooks and finally opens the
// backend; any failure shuts the core down.
support::Result<App> AppBuilder::build(std::unique_ptr<Backend> backend) {
  assert(backend);
  Parts& p = *parts_;
  auto core = std::make_shared<detail::AppCore>();
  // The thread calling build becomes the main thread; run() asserts it is called on the same
  // thread.
  core->main.bind_to_current_thread();
  core->backend = std::move(backend);
  core->backend->attach(*core);
  Backend* raw_backend = core->backend.get();
  // Posting a task wakes the backend so its loop drains the main-thread queue.
  core->main.set_waker([raw_backend] { raw_backend->wake(); });
  core->states = std::move(p.states);
  core->async = std::make_unique<AsyncRuntime>(p.async_threads);
  core->async->bind_main_thread(core->main);
  core->context = std::move(p.context);
  core->context_type = p.context_type;
  core->info = std::move(p.info);
  core->configured = std::move(p.windows);
  core->menu = std::move(p.menu);
  core->media_rule = MediaPermissions(std::move(p.media_capture_origin));
  core->events = p.events ? std::move(p.events) : std::make_shared<LocalEventHub>();
  if (p.invoke_handler)
    core->invoke_handler = std::make_shared<const CommandHandler>(std::move(p.invoke_handler));
  core->setup = std::move(p.setup);
  for (auto& h : p.window_event_handlers) {
    core->window_event_handlers.push_back(std::make_shared<const WindowEventHandler>(std::move(h)));
  }
  for (auto& i : p.initializers)
    core->initializers.push_back(std::make_shared<const WebviewInitializer>(std::move(i)));

  // Shutting down before returning the error releases the stored hooks, so handles inside them do
  // not keep the failed core alive.
  auto fail = [&](std::string message) -> support::Result<App> {
    core->shutdown();
    return support::Error(std::move(message));
  };
  for (auto& component : p.components) {
    for (const auto& c : core->components) {
      if (c->name == component.name)
        return fail("a component named `" + component.name + "` is already registered");
    }
    core->components.push_back(std::make_shared<const Component>(std::move(component)));
  }
  auto app = core->handle();
  using Hook = std::function<support::Result<StartupOutcome>(const AppHandle&)> Component::*;
  // Every component's on_launch runs before any on_startup: with components A and B the order is A
  // launch, B launch, A startup, B startup.
  for (Hook hook : {&Component::on_launch, &Component::on_startup}) {
    for (const auto& component : core->component_list()) {
      if (!((*component).*hook)) continue;
      auto outcome = ((*component).*hook)(app);
      if (!outcome) return fail("component `" + component->name + "` failed to start: " + outcome.error());
      // The remaining hooks are skipped and the backend is never opened; run() returns this status
      // at once.
      if (outcome->end_process) {
        core->ended_during_startup = outcome->end_process;
        std::lock_guard lock(core->mutex);  // workers that earlier hooks started may be looking
        core->ending = true;
        return App(std::move(core));
      }
    }
  }
  if (auto opened = core->backend->open(); !opened) return fail(opened.error());
  return App(std::move(core));
}

// App

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
// The core this App held is shut down before taking the other's, so it is not left running without
// an owner.
App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}
// Destroying the App shuts the core down even if handles still exist; their later calls then find
// the loop ended or the windows gone.
App::~App() {
  shutdown();
}

AppHandle App::handle() const {
  return AppHandle(core_);
}
std::optional<int> App::ended_during_startup() const {
  return core_->ended_during_startup;
}

int App::run() {
  assert(core_->main.is_current());
  // When a startup hook already ended the process, the backend loop is not entered.
  if (core_->ended_during_startup) return *core_->ended_during_startup;
  return core_->backend->run();
}

void App::shutdown() {
  if (core_) core_->shutdown();
}

}  // namespace platform
