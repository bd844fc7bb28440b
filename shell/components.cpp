#include "shell/components.hpp"

#include "shell/args.hpp"
#include "shell/channel.hpp"
#include "shell/events.hpp"
#include "shell/page_scripts.hpp"

namespace shell {
namespace {

using nlohmann::json;
using platform::Invoke;

// Reads the arguments in order; the first that fails answers the call.
template <class T>
bool read(Invoke& call, support::Result<T> value, T& out) {
  if (!value) {
    call.resolver.reject(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

support::Result<std::string> event_name(std::string_view command, const platform::InvokeBody& args) {
  auto name = args::required_string(command, "event", args);
  if (name && !events::is_valid_name(*name)) {
    return support::Error(args::invalid("event", command, events::kInvalidNameReason));
  }
  return name;
}

support::Result<platform::EventTarget> target_arg(std::string_view command,
                                                  const platform::InvokeBody& args) {
  auto value = args::member(command, "target", args);
  if (!value) return support::Error(value.error());
  auto target = events::parse_target(**value);
  if (!target) return support::Error(args::invalid("target", command, target.error()));
  return target;
}

json payload_arg(const platform::InvokeBody& args) {
  const auto* object = std::get_if<json>(&args);
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find("payload");
  return it == object->end() ? json(nullptr) : *it;
}

void answer(Invoke& call, const support::Result<void>& outcome) {
  if (outcome) {
    call.resolver.resolve(nullptr);
  } else {
    call.resolver.reject(outcome.error());
  }
}

bool event_command(PageEvents& events, Invoke& call) {
  const std::string& command = call.command;
  if (command == "listen") {
    std::string name;
    platform::EventTarget target;
    std::uint32_t handler = 0;
    if (!read(call, event_name(command, call.args), name) ||
        !read(call, target_arg(command, call.args), target) ||
        !read(call, args::u32(command, "handler", call.args), handler)) {
      return true;
    }
    // The page's bridge records the listener in its own table when this reply arrives, and holds events
    // that reach the id before it.
    const platform::EventId id = events::ListenerRegistry::next_id();
    events.registry().add(call.webview.label(), name, std::move(target), id);
    call.resolver.resolve(id);
    return true;
  }
  if (command == "unlisten") {
    std::string name;
    std::uint32_t id = 0;
    if (!read(call, event_name(command, call.args), name) ||
        !read(call, args::u32(command, "eventId", call.args), id)) {
      return true;
    }
    events.registry().remove(name, id);
    call.resolver.resolve(nullptr);
    return true;
  }
  if (command == "emit") {
    std::string name;
    if (!read(call, event_name(command, call.args), name)) return true;
    answer(call, events.emit(name, payload_arg(call.args)));
    return true;
  }
  if (command == "emit_to") {
    platform::EventTarget target;
    std::string name;
    if (!read(call, target_arg(command, call.args), target) ||
        !read(call, event_name(command, call.args), name)) {
      return true;
    }
    answer(call, events.emit_to(target, name, payload_arg(call.args)));
    return true;
  }
  return false;
}

json size_json(platform::PhysicalSize size) {
  return {{"width", size.width}, {"height", size.height}};
}
json position_json(const platform::DragDropPosition& p) {
  return {{"x", p.x}, {"y", p.y}};
}
json paths_json(const std::vector<std::filesystem::path>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// The shell's events about a window, to its pages' listeners. A close request is kept open here when a
// page listens for it on that window: the page decides then.
void window_event(PageEvents& events, const platform::Window& window, const platform::WindowEvent& event) {
  namespace we = platform::window_event;
  const std::string& label = window.label();
  auto to_window = [&](std::string_view name, const json& payload) {
    (void)events.emit_window_event(label, name, payload);
  };
  auto to_webview = [&](std::string_view name, const json& payload) {
    (void)events.emit_to(platform::EventTarget::any_label(label), name, payload);
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, we::CloseRequested>) {
          if (events.registry().has_window_listener(window_events::kCloseRequested, label))
            e.api.prevent_close();
          to_window(window_events::kCloseRequested, nullptr);
        } else if constexpr (std::is_same_v<E, we::Destroyed>) {
          to_window(window_events::kDestroyed, nullptr);
          // Its listeners are gone with its page; left behind, they would keep a later window of the
          // same label from closing.
          events.registry().forget_webview(label);
        } else if constexpr (std::is_same_v<E, we::Moved>) {
          to_window(window_events::kMove, {{"x", e.position.x}, {"y", e.position.y}});
        } else if constexpr (std::is_same_v<E, we::Resized>) {
          to_window(window_events::kResize, size_json(e.size));
        } else if constexpr (std::is_same_v<E, we::Focused>) {
          to_window(e.focused ? window_events::kFocus : window_events::kBlur, nullptr);
        } else if constexpr (std::is_same_v<E, we::ScaleFactorChanged>) {
          to_window(window_events::kScaleChange,
                    {{"scaleFactor", e.scale_factor}, {"size", size_json(e.new_inner_size)}});
        } else if constexpr (std::is_same_v<E, we::ThemeChanged>) {
          to_window(window_events::kThemeChanged, std::string(platform::to_text(e.theme)));
        } else if constexpr (std::is_same_v<E, we::DragEnter>) {
          to_webview(window_events::kDragEnter,
                     {{"paths", paths_json(e.paths)}, {"position", position_json(e.position)}});
        } else if constexpr (std::is_same_v<E, we::DragOver>) {
          to_webview(window_events::kDragOver, {{"position", position_json(e.position)}});
        } else if constexpr (std::is_same_v<E, we::DragDrop>) {
          to_webview(window_events::kDragDrop,
                     {{"paths", paths_json(e.paths)}, {"position", position_json(e.position)}});
        } else if constexpr (std::is_same_v<E, we::DragLeave>) {
          to_webview(window_events::kDragLeave, nullptr);
        }
      },
      event);
}

bool window_command(Invoke& call) {
  platform::Window window = call.webview.window();
  if (call.command == "start_dragging") {
    answer(call, window.start_dragging());
    return true;
  }
  if (call.command == "internal_toggle_maximize") {
    auto state = window.snapshot();
    if (!state) {
      call.resolver.reject(state.error());
      return true;
    }
    if (state->maximized) {
      answer(call, window.unmaximize());
    } else if (state->resizable) {
      answer(call, window.maximize());
    } else {
      call.resolver.resolve(nullptr);
    }
    return true;
  }
  return false;
}

}  // namespace

std::vector<platform::Component> builtin_components(const std::shared_ptr<PageEvents>& events,
                                                    std::shared_ptr<ChannelStore> channels) {
  std::vector<platform::Component> out;

  platform::Component path;
  path.name = "path";
  path.page_script = std::string(scripts::component_script("path"));
  out.push_back(std::move(path));

  platform::Component event;
  event.name = "event";
  event.page_script = std::string(scripts::component_script("event_internals"));
  event.on_startup = [events](const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    events->attach(app);
    return platform::StartupOutcome::proceed();
  };
  event.on_command = [events](Invoke& call) { return event_command(*events, call); };
  out.push_back(std::move(event));

  platform::Component window;
  window.name = "window";
  window.page_script = std::string(scripts::component_script("drag"));
  window.on_window_created = [events](const platform::Window& created) {
    (void)events->emit(window_events::kWindowCreated, {{"label", created.label()}});
    (void)events->emit(window_events::kWebviewCreated, {{"label", created.label()}});
  };
  window.on_window_event = [events](const platform::Window& w, const platform::WindowEvent& e) {
    window_event(*events, w, e);
  };
  window.on_command = window_command;
  out.push_back(std::move(window));

  platform::Component webview;
  webview.name = "webview";
  webview.page_script = std::string(scripts::component_script("print"));
  webview.on_command = [](Invoke& call) {
    if (call.command != "print") return false;
    answer(call, call.webview.print());
    return true;
  };
  out.push_back(std::move(webview));

  platform::Component channel;
  channel.name = std::string(kChannelComponent);
  channel.on_command = [store = std::move(channels)](Invoke& call) {
    return fetch_channel_message(*store, call);
  };
  out.push_back(std::move(channel));
  return out;
}

}  // namespace shell
