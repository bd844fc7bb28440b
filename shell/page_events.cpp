#include "shell/page_events.hpp"

#include "shell/page_scripts.hpp"

namespace shell {

void PageEvents::attach(platform::AppHandle app) {
  std::lock_guard lock(app_mutex_);
  app_ = std::move(app);
}

platform::AppHandle PageEvents::app() const {
  std::lock_guard lock(app_mutex_);
  return app_;
}

support::Result<void> PageEvents::emit(std::string_view event, const nlohmann::json& payload) {
  return send(event, payload, events::Audience::all(), nullptr);
}

support::Result<void> PageEvents::emit_to(const platform::EventTarget& target, std::string_view event,
                                          const nlohmann::json& payload) {
  return send(event, payload, events::Audience::target(target), &target);
}

support::Result<void> PageEvents::emit_window_event(std::string_view label, std::string_view event,
                                                    const nlohmann::json& payload) {
  const platform::EventTarget target{platform::EventTarget::Kind::kWindow, std::string(label)};
  return send(event, payload, events::Audience::window(std::string(label)), &target);
}

support::Result<void> PageEvents::send(std::string_view event, const nlohmann::json& payload,
                                       const events::Audience& audience,
                                       const platform::EventTarget* native_target) {
  if (auto valid = events::check_name(event); !valid) return valid;
  std::string json;
  try {
    json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return support::Error(e.what());
  }
  scripts::escape_line_separators(json);

  if (platform::AppHandle handle = app()) {
    support::Result<void> outcome;
    // The registry stays locked while the evaluations are issued: they run on the main thread in the order
    // issued, so one thread's events reach a page in the order it sent them.
    registry_.for_each_audience(event, audience, [&](std::string_view label, const auto& ids) {
      if (!outcome) return;
      auto window = handle.get_window(label);
      if (!window) return;  // gone meanwhile
      auto evaluated = window->webview().eval(scripts::delivery_script(event, json, ids));
      if (!evaluated) outcome = evaluated;
    });
    if (!outcome) return outcome;
  }
  return native_target ? native_.emit_to(*native_target, event, payload) : native_.emit(event, payload);
}

platform::EventId PageEvents::listen(std::string event, platform::EventTarget target,
                                     platform::EventListener listener) {
  return native_.listen(std::move(event), std::move(target), std::move(listener));
}

void PageEvents::unlisten(platform::EventId id) {
  native_.unlisten(id);
}

void PageEvents::clear() {
  native_.clear();
  platform::AppHandle released;
  std::lock_guard lock(app_mutex_);
  std::swap(released, app_);
}

}  // namespace shell
