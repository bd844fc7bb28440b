#include "config/permissions/grant.hpp"

#include <array>
#include <span>
#include <utility>

#include "config/permissions/manifests.hpp"

namespace config {

namespace {

// The commands that the application's permission set resolves to: the core set (core:default), window
// dragging (core:window:allow-start-dragging), notification:default, opener:default and the ten
// application allows. Keyed by component as pages call them; "" is the application itself.
struct Family {
  std::string_view component;
  std::span<const std::string_view> commands;
};

constexpr std::array<std::string_view, 10> kApp = {
    "close_app_window", "close_current_window",  "close_incoming_call", "notify",
    "open_app_window",  "set_tray_menu",         "set_unread_count",    "show_incoming_call",
    "show_main_window", "start_browser_sign_in",
};
constexpr std::array<std::string_view, 8> kCoreApp = {
    "bundle_type",
    "identifier",
    "name",
    "register_listener",
    "remove_listener",
    "shell_version",
    "supports_multiple_windows",
    "version",
};
constexpr std::array<std::string_view, 4> kEvent = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> kImage = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenu = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::array<std::string_view, 16> kNotification = {
    "batch",
    "cancel",
    "check_permissions",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "is_permission_granted",
    "list_channels",
    "notify",
    "permission_state",
    "register_action_types",
    "register_listener",
    "remove_active",
    "request_permission",
    "show",
};
constexpr std::array<std::string_view, 2> kOpener = {"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 8> kPath = {"basename", "dirname",   "extname", "is_absolute",
                                                   "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> kResources = {"close"};
constexpr std::array<std::string_view, 12> kTray = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
constexpr std::array<std::string_view, 4> kWebview = {"get_all_webviews", "internal_toggle_devtools",
                                                      "webview_position", "webview_size"};
constexpr std::array<std::string_view, 29> kWindow = {
    "activity_name",
    "available_monitors",
    "current_monitor",
    "cursor_position",
    "get_all_windows",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "scale_factor",
    "scene_identifier",
    "start_dragging",
    "theme",
    "title",
};

constexpr std::array<Family, 12> kFamilies = {{
    {"", kApp},
    {"app", kCoreApp},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"notification", kNotification},
    {"opener", kOpener},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
}};

std::string key_of(std::string_view component, std::string_view command) {
  if (component.empty()) return std::string(command);
  std::string key;
  key.reserve(8 + component.size() + command.size());
  key.append("plugin:").append(component).append("|").append(command);
  return key;
}

std::vector<support::Glob> granted_windows() {
  std::vector<support::Glob> globs;
  globs.reserve(std::size(kGrantedWindowLabels));
  for (std::string_view label : kGrantedWindowLabels) globs.push_back(support::Glob::compile(label));
  return globs;
}

}  // namespace

support::Result<GrantTable> build_grant_table(std::string_view workspace_host) {
  std::string page_pattern = "https://";
  page_pattern.append(workspace_host).append("/*");

  GrantTable grant;
  for (const Family& family : kFamilies) {
    for (std::string_view command : family.commands) {
      // Every entry owns its compiled patterns; nothing is compiled again when a call is checked.
      CommandGrant local{LocalPage{}, granted_windows(), {}, std::nullopt};
      auto compiled = support::compile_widened_url_pattern(page_pattern);
      if (!compiled) return support::Error(compiled.error());
      CommandGrant remote{
          RemotePage{page_pattern, std::move(compiled).value()}, granted_windows(), {}, std::nullopt};
      std::vector<CommandGrant> entries;
      entries.reserve(2);
      entries.push_back(std::move(local));
      entries.push_back(std::move(remote));
      grant.allowed.insert_or_assign(key_of(family.component, command), std::move(entries));
    }
  }
  grant.global_scopes.insert_or_assign("opener", Scope{opener_url_scope(), {}});
  grant.has_app_manifest = true;
  return grant;
}

}  // namespace config
