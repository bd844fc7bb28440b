// Application events: named, with a JSON payload, sent to listeners whose target admits the send. Native
// listeners live here; delivery to pages is added by the layer that owns the page bridge, which installs
// its own EventHub in place of the local one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace platform {

struct EventTarget {
  enum class Kind { kAny, kAnyLabel, kApp, kWindow, kWebview, kWebviewWindow };
  Kind kind = Kind::kAny;
  std::string label;  // for kAnyLabel, kWindow, kWebview and kWebviewWindow

  static EventTarget any() { return {}; }
  static EventTarget any_label(std::string l) { return {Kind::kAnyLabel, std::move(l)}; }
  friend bool operator==(const EventTarget&, const EventTarget&) = default;
};

using EventId = std::uint32_t;

struct Event {
  std::string name;
  std::string payload;  // JSON text
  EventId id = 0;       // the listener's id
};
using EventListener = std::function<void(const Event&)>;

class EventHub {
 public:
  virtual ~EventHub() = default;
  // To every listener of the name.
  virtual support::Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;
  // To the listeners whose target admits `target`.
  virtual support::Result<void> emit_to(const EventTarget& target, std::string_view event,
                                        const nlohmann::json& payload) = 0;
  // A native listener, called on the emitting thread. Its target decides which sends reach it.
  virtual EventId listen(std::string event, EventTarget target, EventListener listener) = 0;
  virtual void unlisten(EventId id) = 0;
  // Drops every listener; the application calls it when it shuts down, to release what listeners hold.
  virtual void clear() = 0;
};

// Native listeners only. A send reaches a listener whose target is Any, every listener when sent to all,
// and for a send to a label the listeners whose target carries that label.
class LocalEventHub final : public EventHub {
 public:
  support::Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
  support::Result<void> emit_to(const EventTarget& target, std::string_view event,
                                const nlohmann::json& payload) override;
  EventId listen(std::string event, EventTarget target, EventListener listener) override;
  void unlisten(EventId id) override;
  void clear() override;

 private:
  struct Listener {
    EventId id;
    std::string event;
    EventTarget target;
    std::shared_ptr<EventListener> fn;
  };
  support::Result<void> deliver(const EventTarget* target, std::string_view event,
                                const nlohmann::json& payload);

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  EventId next_id_ = 1;
};

}  // namespace platform
