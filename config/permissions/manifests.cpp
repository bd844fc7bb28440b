#include "config/permissions/manifests.hpp"

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace config {

namespace {

using Names = std::span<const std::string_view>;

// Each manifest as its commands (every one gets the allow-/deny- pair) and its default group's members in
// the group's own order. Command lists are in byte order; the maps sort anyway.

constexpr std::array<std::string_view, 10> kAppCommands = {
    "close_app_window", "close_current_window",  "close_incoming_call", "notify",
    "open_app_window",  "set_tray_menu",         "set_unread_count",    "show_incoming_call",
    "show_main_window", "start_browser_sign_in",
};

constexpr std::array<std::string_view, 3> kAutostartCommands = {"disable", "enable", "is_enabled"};
constexpr std::array<std::string_view, 3> kAutostartDefault = {"allow-enable", "allow-disable",
                                                               "allow-is-enabled"};

constexpr std::array<std::string_view, 9> kCoreDefault = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

constexpr std::array<std::string_view, 15> kCoreAppCommands = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "shell_version",
    "supports_multiple_windows",
    "version",
};
constexpr std::array<std::string_view, 8> kCoreAppDefault = {
    "allow-version",         "allow-name",
    "allow-shell-version",   "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows",
};

constexpr std::array<std::string_view, 4> kEventCommands = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 4> kEventDefault = {"allow-listen", "allow-unlisten", "allow-emit",
                                                           "allow-emit-to"};

constexpr std::array<std::string_view, 5> kImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 5> kImageDefault = {"allow-new", "allow-from-bytes", "allow-from-path",
                                                           "allow-rgba", "allow-size"};

constexpr std::array<std::string_view, 22> kMenuCommands = {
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
constexpr std::array<std::string_view, 22> kMenuDefault = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};

constexpr std::array<std::string_view, 8> kPathCommands = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 8> kPathDefault = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute",
};

constexpr std::array<std::string_view, 1> kResourcesCommands = {"close"};
constexpr std::array<std::string_view, 1> kResourcesDefault = {"allow-close"};

constexpr std::array<std::string_view, 12> kTrayCommands = {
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
constexpr std::array<std::string_view, 12> kTrayDefault = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

constexpr std::array<std::string_view, 18> kWebviewCommands = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
constexpr std::array<std::string_view, 4> kWebviewDefault = {"allow-get-all-webviews",
                                                             "allow-webview-position", "allow-webview-size",
                                                             "allow-internal-toggle-devtools"};

constexpr std::array<std::string_view, 78> kWindowCommands = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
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
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// The queries and the drag-region double click; setters and the other actions are in no group.
constexpr std::array<std::string_view, 28> kWindowDefault = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};

constexpr std::array<std::string_view, 4> kDeepLinkCommands = {"get_current", "is_registered", "register",
                                                               "unregister"};
constexpr std::array<std::string_view, 1> kDeepLinkDefault = {"allow-get-current"};

constexpr std::array<std::string_view, 16> kNotificationCommands = {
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
constexpr std::array<std::string_view, 16> kNotificationDefault = {
    "allow-is-permission-granted",
    "allow-request-permission",
    "allow-notify",
    "allow-register-action-types",
    "allow-register-listener",
    "allow-cancel",
    "allow-get-pending",
    "allow-remove-active",
    "allow-get-active",
    "allow-check-permissions",
    "allow-show",
    "allow-batch",
    "allow-list-channels",
    "allow-delete-channel",
    "allow-create-channel",
    "allow-permission-state",
};

constexpr std::array<std::string_view, 3> kOpenerCommands = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 3> kOpenerDefault = {"allow-open-url", "allow-reveal-item-in-dir",
                                                            "allow-default-urls"};
constexpr std::string_view kOpenerDefaultUrls = "allow-default-urls";
// The address forms the opener may hand to the default handler, matched as globs against the whole address.
constexpr std::array<std::string_view, 4> kOpenerUrlGlobs = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::array<std::string_view, 4> kUpdaterCommands = {"check", "download", "download_and_install",
                                                              "install"};
constexpr std::array<std::string_view, 4> kUpdaterDefault = {"allow-check", "allow-download", "allow-install",
                                                             "allow-download-and-install"};

constexpr std::array<std::string_view, 3> kWindowStateCommands = {"filename", "restore_state",
                                                                  "save_window_state"};
constexpr std::array<std::string_view, 3> kWindowStateDefault = {"allow-filename", "allow-restore-state",
                                                                 "allow-save-window-state"};

struct ComponentData {
  std::string_view name;
  Names commands;
  std::optional<Names> default_group;  // nullopt: the manifest has none
};

// In table order.
const std::array<ComponentData, 17> kComponents = {{
    {kAppManifestName, kAppCommands, std::nullopt},
    {"autostart", kAutostartCommands, Names(kAutostartDefault)},
    {"core", {}, Names(kCoreDefault)},
    {"core:app", kCoreAppCommands, Names(kCoreAppDefault)},
    {"core:event", kEventCommands, Names(kEventDefault)},
    {"core:image", kImageCommands, Names(kImageDefault)},
    {"core:menu", kMenuCommands, Names(kMenuDefault)},
    {"core:path", kPathCommands, Names(kPathDefault)},
    {"core:resources", kResourcesCommands, Names(kResourcesDefault)},
    {"core:tray", kTrayCommands, Names(kTrayDefault)},
    {"core:webview", kWebviewCommands, Names(kWebviewDefault)},
    {"core:window", kWindowCommands, Names(kWindowDefault)},
    {"deep-link", kDeepLinkCommands, Names(kDeepLinkDefault)},
    {"notification", kNotificationCommands, Names(kNotificationDefault)},
    {"opener", kOpenerCommands, Names(kOpenerDefault)},
    {"updater", kUpdaterCommands, Names(kUpdaterDefault)},
    {"window-state", kWindowStateCommands, Names(kWindowStateDefault)},
}};

void insert(TextMap<PermissionItem>& permissions, PermissionItem item) {
  std::string key = item.identifier;
  permissions.insert_or_assign(std::move(key), std::move(item));
}

PermissionManifest build_manifest(const ComponentData& data) {
  PermissionManifest manifest;
  if (data.default_group) {
    PermissionGroup group{"default", "", {}};
    group.members.assign(data.default_group->begin(), data.default_group->end());
    manifest.default_group = std::move(group);
  }
  for (std::string_view command : data.commands) {
    PermissionItem allow;
    allow.identifier = allow_identifier(command);
    allow.commands_allow.emplace_back(command);
    insert(manifest.permissions, std::move(allow));
  }
  for (std::string_view command : data.commands) {
    PermissionItem deny;
    deny.identifier = deny_identifier(command);
    deny.commands_deny.emplace_back(command);
    insert(manifest.permissions, std::move(deny));
  }
  return manifest;
}

}  // namespace

std::vector<ScopeValue> opener_url_scope() {
  std::vector<ScopeValue> scope;
  scope.reserve(kOpenerUrlGlobs.size());
  for (std::string_view glob : kOpenerUrlGlobs)
    scope.push_back(ScopeValue::object({{"url", std::string(glob)}}));
  return scope;
}

ManifestTable build_manifest_table() {
  ManifestTable table;
  for (const ComponentData& data : kComponents) {
    PermissionManifest manifest = build_manifest(data);
    if (data.name == "opener") {
      // Names no command: it only carries the address scope that opener:default brings along.
      PermissionItem urls;
      urls.identifier = std::string(kOpenerDefaultUrls);
      urls.scope_allow = opener_url_scope();
      insert(manifest.permissions, std::move(urls));
    }
    table.insert_or_assign(std::string(data.name), std::move(manifest));
  }
  return table;
}

}  // namespace config
