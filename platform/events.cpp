#include "platform/events.hpp"

namespace platform {

namespace {

bool carries_label(EventTarget::Kind kind) {
  return kind == EventTarget::Kind::kAnyLabel || kind == EventTarget::Kind::kWindow ||
         kind == EventTarget::Kind::kWebview || kind == EventTarget::Kind::kWebviewWindow;
}

// `target` nullptr: a send to all.
bool admits(const EventTarget& listener, const EventTarget* target) {
  if (target == nullptr || listener.kind == EventTarget::Kind::kAny) return true;
  if (carries_label(target->kind)) return carries_label(listener.kind) && listener.label == target->label;
  return listener == *target;
}

}  // namespace

support::Result<void> LocalEventHub::emit(std::string_view event, const nlohmann::json& payload) {
  return deliver(nullptr, event, payload);
}

support::Result<void> LocalEventHub::emit_to(const EventTarget& target, std::string_view event,
                                             const nlohmann::json& payload) {
  return deliver(&target, event, payload);
}

support::Result<void> LocalEventHub::deliver(const EventTarget* target, std::string_view event,
                                             const nlohmann::json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return support::Error(e.what());
  }
  // Listeners run without the lock, so that they may listen, unlisten and emit themselves.
  std::vector<std::pair<EventId, std::shared_ptr<EventListener>>> matched;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event == event && admits(l.target, target)) matched.emplace_back(l.id, l.fn);
    }
  }
  for (const auto& [id, fn] : matched) (*fn)(Event{std::string(event), text, id});
  return {};
}

EventId LocalEventHub::listen(std::string event, EventTarget target, EventListener listener) {
  std::lock_guard lock(mutex_);
  EventId id = next_id_++;
  listeners_.push_back(Listener{id, std::move(event), std::move(target),
                                std::make_shared<EventListener>(std::move(listener))});
  return id;
}

void LocalEventHub::unlisten(EventId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void LocalEventHub::clear() {
  std::vector<Listener> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(listeners_);
  }
}

}  // namespace platform
