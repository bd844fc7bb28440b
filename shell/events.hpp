// Events to pages, the parts without a runtime: the event-name rule, event targets, which listeners a
// send reaches, and the registry of page listeners.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/events.hpp"
#include "support/result.hpp"

namespace shell::events {

// Every character a Unicode letter or digit, or one of "-", "/", ":", "_". The empty name passes.
bool is_valid_name(std::string_view name) noexcept;
// The error of a native send with an invalid name.
support::Result<void> check_name(std::string_view name);
// The reason of the argument error when a page names an invalid event.
inline constexpr std::string_view kInvalidNameReason =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// {"kind": "Any" | "AnyLabel" | "App" | "Window" | "Webview" | "WebviewWindow", "label": ...}; the label
// belongs to the four labelled kinds.
support::Result<platform::EventTarget> parse_target(const nlohmann::json& value);
nlohmann::json target_json(const platform::EventTarget& target);

// Which listeners a send reaches. Every listener with the target Any is always reached.
class Audience {
 public:
  static Audience all();  // every listener of the name
  // Sending to a label: listeners whose target carries the label (AnyLabel, Window, Webview, WebviewWindow).
  static Audience label(std::string label);
  // A window's own events: listeners whose target is Window or WebviewWindow with the window's label.
  static Audience window(std::string label);
  // A page's emit_to: a labelled target behaves as label(); any other reaches listeners with an equal target.
  static Audience target(const platform::EventTarget& target);

  bool admits(const platform::EventTarget& listener) const noexcept;

 private:
  enum class Kind { kAll, kLabel, kWindow, kExact };
  Audience(Kind kind, platform::EventTarget target) : kind_(kind), target_(std::move(target)) {}
  Kind kind_;
  platform::EventTarget target_;
};

// The page listeners of every webview, by webview label and event name. Thread-safe.
class ListenerRegistry {
 public:
  // From one counter for the whole process: an id is never handed out twice.
  static platform::EventId next_id() noexcept;

  void add(std::string_view webview, std::string_view event, platform::EventTarget target,
           platform::EventId id);
  // Removes the listener with this id and name from every webview.
  void remove(std::string_view event, platform::EventId id);
  // Forgets every listener registered by the webview (it was destroyed).
  void forget_webview(std::string_view webview);

  // Calls fn(webview label, ids) for each webview with listeners of `event` that the audience admits, while
  // the registry is locked, so that sends issued from fn keep the order of the sends.
  template <class F>
  void for_each_audience(std::string_view event, const Audience& audience, F&& fn) const {
    std::lock_guard lock(mutex_);
    std::vector<platform::EventId> ids;
    for (const auto& [webview, events] : webviews_) {
      auto it = events.find(event);
      if (it == events.end()) continue;
      ids.clear();
      for (const Listener& listener : it->second) {
        if (audience.admits(listener.target)) ids.push_back(listener.id);
      }
      if (!ids.empty()) fn(webview, ids);
    }
  }

  // Whether a page listens for `event` with the target Window or WebviewWindow of `window_label`, in any
  // webview.
  bool has_window_listener(std::string_view event, std::string_view window_label) const;

 private:
  struct Listener {
    platform::EventTarget target;
    platform::EventId id;
  };
  using ByEvent = std::map<std::string, std::vector<Listener>, std::less<>>;

  mutable std::mutex mutex_;
  std::map<std::string, ByEvent, std::less<>> webviews_;
};

}  // namespace shell::events
