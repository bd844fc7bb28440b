// The application's event hub with page delivery: sends reach the page listeners that "plugin:event|listen"
// registered (by a script evaluated in their webview) and the native listeners.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "platform/events.hpp"
#include "shell/events.hpp"
#include "support/result.hpp"

namespace shell {

class PageEvents final : public platform::EventHub {
 public:
  // Pages are reached through the running application; until it is attached only native listeners are.
  void attach(platform::AppHandle app);

  // To every listener of the name.
  support::Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
  // A target with a label reaches the listeners whose target carries it; another kind reaches listeners
  // with an equal target. Sending to a label is emit_to(EventTarget::any_label(label), ...).
  support::Result<void> emit_to(const platform::EventTarget& target, std::string_view event,
                                const nlohmann::json& payload) override;
  // A window's own event: listeners whose target is Window or WebviewWindow of the label.
  support::Result<void> emit_window_event(std::string_view label, std::string_view event,
                                          const nlohmann::json& payload);

  platform::EventId listen(std::string event, platform::EventTarget target,
                           platform::EventListener listener) override;
  void unlisten(platform::EventId id) override;
  void clear() override;

  events::ListenerRegistry& registry() { return registry_; }

 private:
  support::Result<void> send(std::string_view event, const nlohmann::json& payload,
                             const events::Audience& audience, const platform::EventTarget* native_target);
  platform::AppHandle app() const;

  mutable std::mutex app_mutex_;
  platform::AppHandle app_;
  events::ListenerRegistry registry_;
  platform::LocalEventHub native_;
};

}  // namespace shell
