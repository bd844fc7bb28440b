#include "src/tray.hpp"

#include <utility>
#include <variant>

#include "components/autostart/autostart.hpp"
#include "config/context.hpp"
#include "shell/args.hpp"
#include "src/main_window.hpp"
#include "src/updates.hpp"

namespace tray {

support::Result<TrayMenuContent> TrayMenuContent::from_command(const platform::Invoke& call) {
  auto member = shell::args::member(call.command, "content", call.args);
  if (!member) return support::Error(member.error());
  auto content = from_json(**member);
  if (!content) return support::Error(shell::args::invalid("content", call.command, content.error()));
  return content;
}

support::Result<platform::Menu> build_menu(const platform::AppHandle& app) {
  // The content is taken under the lock and used after it; a poisoned lock reads as no content.
  std::shared_ptr<const TrayMenuContent> content;
  if (auto* state = app.try_state<TrayMenu>()) {
    state->with([&content](TrayMenu& menu) { content = menu.content; });
  }
  MenuFacts facts;
  facts.start_at_login = autostart::is_enabled(app);
  facts.updates_configured = updates::is_available(app);
  if (facts.updates_configured) facts.pending_version = updates::pending_version(app);
  return menu_model(content.get(), facts);
}

void refresh(const platform::AppHandle& app) {
  auto tray = app.tray_by_id(kTrayId);
  auto menu = build_menu(app);
  if (tray && menu) (void)tray->set_menu(std::move(*menu));
}

void set_tray_menu(const platform::AppHandle& app, TrayMenuContent content) {
  if (auto* state = app.try_state<TrayMenu>()) {
    auto shared = std::make_shared<const TrayMenuContent>(std::move(content));
    // The previous content is released after the lock, with `shared`.
    state->with([&shared](TrayMenu& menu) { menu.content.swap(shared); });
  }
  refresh(app);
}

support::Result<void> build(const platform::AppHandle& app) {
  auto menu = build_menu(app);
  if (!menu) return support::Error(menu.error());
  platform::TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = std::string(kTooltip);
  spec.menu = std::move(*menu);
  spec.show_menu_on_left_click = false;
  spec.on_menu_event = on_menu_event;
  spec.on_icon_event = on_icon_event;
  if (const auto* context = app.try_context<config::AppContext>(); context && context->default_window_icon) {
    const config::RgbaIcon& icon = *context->default_window_icon;
    spec.icon = platform::Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  }
  auto built = app.build_tray(std::move(spec));
  if (!built) return support::Error(built.error());
  return {};
}

ActionOf action_of(std::string_view id) {
  constexpr std::string_view kPagePrefix = "page:";
  constexpr std::string_view kProjectPrefix = "project:";
  constexpr std::string_view kStatusPrefix = "status:";
  if (id.size() >= kPagePrefix.size() && id.starts_with(kPagePrefix)) {
    return {Action::kPage, id.substr(kPagePrefix.size())};
  }
  if (id.size() >= kProjectPrefix.size() && id.starts_with(kProjectPrefix)) {
    return {Action::kProject, id.substr(kProjectPrefix.size())};
  }
  if (id.size() >= kStatusPrefix.size() && id.starts_with(kStatusPrefix)) {
    return {Action::kStatus, id.substr(kStatusPrefix.size())};
  }
  switch (id.size()) {
    case 4:
      if (id == "open") return {Action::kOpen, {}};
      if (id == "quit") return {Action::kQuit, {}};
      break;
    case 9:
      if (id == "autostart") return {Action::kAutostart, {}};
      break;
    case 13:
      if (id == "check-updates") return {Action::kCheckUpdates, {}};
      break;
    case 14:
      if (id == "restart-update") return {Action::kRestartUpdate, {}};
      break;
    default:
      break;
  }
  return {Action::kNone, {}};
}

void on_menu_event(const platform::AppHandle& app, const std::string& id) {
  const ActionOf chosen = action_of(id);
  switch (chosen.action) {
    case Action::kPage:
      main_window::show_path(app, std::string(chosen.argument));
      return;
    case Action::kProject: {
      std::string path = "/projects/";
      path.append(chosen.argument).append("/board");
      main_window::show_path(app, std::move(path));
      return;
    }
    case Action::kStatus:
      (void)app.events().emit_to(platform::EventTarget::any_label(std::string(main_window::kLabel)),
                                 kSetStatusEvent, StatusPayload{std::string(chosen.argument)}.to_json());
      return;
    case Action::kOpen:
      main_window::show(app);
      return;
    case Action::kQuit:
      app.exit(0);
      return;
    case Action::kAutostart:
      // The outcome is not looked at: the rebuilt menu shows what the query then answers.
      if (autostart::is_enabled(app)) {
        (void)autostart::disable(app);
      } else {
        (void)autostart::enable(app);
      }
      refresh(app);
      return;
    case Action::kCheckUpdates:
      // Detached: the check reports its own outcome, and nothing waits for it.
      (void)app.async_runtime().spawn(updates::check(app, /*manual=*/true));
      return;
    case Action::kRestartUpdate:
      // On the main thread: the loop waits while the package is unpacked.
      updates::install_and_restart(app);
      return;
    case Action::kNone:
      return;
  }
}

void on_icon_event(const platform::TrayIcon& tray, const platform::TrayIconEvent& event) {
  const auto* click = std::get_if<platform::tray_event::Click>(&event);
  if (click && click->button == platform::MouseButton::kLeft &&
      click->state == platform::MouseButtonState::kUp) {
    main_window::show(tray.app_handle());
  }
}

}  // namespace tray
