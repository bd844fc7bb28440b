// The GTK backend's menus: status-item menu nodes, the standard items' texts and actions, and the
// application menu's keyboard accelerators.
#include "platform/gtk/gtk_backend_impl.hpp"

#include <functional>
#include <utility>

namespace platform::gtk {

std::string predefined_text(const PredefinedMenuItem& item) {
  if (item.text) return *item.text;
  switch (item.action) {
    case PredefinedAction::kAbout:
      return item.about ? "About " + item.about->name : "About";
    case PredefinedAction::kServices:
      return "Services";
    case PredefinedAction::kHide:
      return "Hide";
    case PredefinedAction::kHideOthers:
      return "Hide Others";
    case PredefinedAction::kShowAll:
      return "Show All";
    case PredefinedAction::kQuit:
      return "Quit";
    case PredefinedAction::kCloseWindow:
      return "Close Window";
    case PredefinedAction::kMinimize:
      return "Minimize";
    case PredefinedAction::kMaximize:
      return "Maximize";
    case PredefinedAction::kFullscreen:
      return "Full Screen";
    case PredefinedAction::kUndo:
      return "Undo";
    case PredefinedAction::kRedo:
      return "Redo";
    case PredefinedAction::kCut:
      return "Cut";
    case PredefinedAction::kCopy:
      return "Copy";
    case PredefinedAction::kPaste:
      return "Paste";
    case PredefinedAction::kSelectAll:
      return "Select All";
  }
  return "";
}

namespace {

const AboutInfo* find_about(const std::vector<MenuEntry>& entries) {
  for (const auto& e : entries) {
    if (const auto* p = std::get_if<PredefinedMenuItem>(&e.value)) {
      if (p->action == PredefinedAction::kAbout && p->about) return &*p->about;
    } else if (const auto* sub = std::get_if<Submenu>(&e.value)) {
      if (const auto* found = find_about(sub->items)) return found;
    }
  }
  return nullptr;
}

struct AccelAction {
  GtkBackend* backend;
  std::optional<PredefinedAction> predefined;
  std::string item_id;
};

}  // namespace

support::Result<void> GtkBackend::set_app_menu(const Menu& menu) {
  app_menu_ = menu;
  for (auto& [id, w] : windows_) install_accelerators(*w);
  return {};
}

void GtkBackend::install_accelerators(NativeWindow& w) {
  if (w.accel) {
    gtk_window_remove_accel_group(w.window, w.accel);
    g_object_unref(w.accel);
    w.accel = nullptr;
  }
  if (!app_menu_) return;
  w.accel = gtk_accel_group_new();
  auto add = [&](guint key, GdkModifierType mods, AccelAction action) {
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
          auto* a = static_cast<AccelAction*>(data);
          if (a->predefined) {
            a->backend->run_predefined(*a->predefined);
          } else {
            a->backend->menu_activated(a->item_id);
          }
          return TRUE;
        }),
        new AccelAction(std::move(action)),
        [](gpointer data, GClosure*) { delete static_cast<AccelAction*>(data); });
    gtk_accel_group_connect(w.accel, key, mods, GTK_ACCEL_VISIBLE, closure);
  };
  // The usual shortcuts of the standard actions. Editing shortcuts stay with the webview, which handles
  // them itself.
  std::function<void(const std::vector<MenuEntry>&)> walk = [&](const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
      if (const auto* p = std::get_if<PredefinedMenuItem>(&e.value)) {
        switch (p->action) {
          case PredefinedAction::kQuit:
            add(GDK_KEY_q, GDK_CONTROL_MASK, {this, p->action, {}});
            break;
          case PredefinedAction::kCloseWindow:
            add(GDK_KEY_w, GDK_CONTROL_MASK, {this, p->action, {}});
            break;
          case PredefinedAction::kFullscreen:
            add(GDK_KEY_F11, GdkModifierType(0), {this, p->action, {}});
            break;
          case PredefinedAction::kMinimize:
            add(GDK_KEY_m, GDK_CONTROL_MASK, {this, p->action, {}});
            break;
          default:
            break;
        }
      } else if (const auto* i = std::get_if<MenuItem>(&e.value)) {
        if (i->accelerator) {
          std::string accel = *i->accelerator;
          for (const char* word : {"CmdOrCtrl", "CommandOrControl", "Cmd", "Command", "Ctrl", "Control"}) {
            std::string w2 = std::string(word) + "+";
            if (auto pos = accel.find(w2); pos != std::string::npos)
              accel.replace(pos, w2.size(), "<Control>");
          }
          for (const char* word : {"Shift", "Alt", "Option"}) {
            std::string w2 = std::string(word) + "+";
            std::string gtkname = std::string(word) == "Option" ? "<Alt>" : "<" + std::string(word) + ">";
            if (auto pos = accel.find(w2); pos != std::string::npos) accel.replace(pos, w2.size(), gtkname);
          }
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(accel.c_str(), &key, &mods);
          if (key) add(key, mods, {this, std::nullopt, i->id});
        }
      } else if (const auto* sub = std::get_if<Submenu>(&e.value)) {
        walk(sub->items);
      }
    }
  };
  walk(app_menu_->items);
  gtk_window_add_accel_group(w.window, w.accel);
}

void GtkBackend::run_predefined(PredefinedAction action) {
  // Window and application actions belong to the host; the rest are the window system's own here.
  auto focused_view = [this]() -> WebKitWebView* {
    for (auto& [id, w] : windows_) {
      if (gtk_window_is_active(w->window)) return w->view;
    }
    return nullptr;
  };
  auto edit = [&](const char* command) {
    if (WebKitWebView* view = focused_view()) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action) {
    case PredefinedAction::kAbout: {
      const char* name = g_get_application_name();
      GtkWidget* dialog = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), name ? name : "");
      if (app_menu_) {
        if (const auto* about = find_about(app_menu_->items)) {
          gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about->name.c_str());
          gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about->version.c_str());
        }
      }
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      return;
    }
    case PredefinedAction::kHide:
      for (auto& [id, w] : windows_) gtk_widget_hide(GTK_WIDGET(w->window));
      return;
    case PredefinedAction::kUndo:
      return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedAction::kRedo:
      return edit(WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedAction::kCut:
      return edit(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedAction::kCopy:
      return edit(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedAction::kPaste:
      return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedAction::kSelectAll:
      return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedAction::kServices:
    case PredefinedAction::kHideOthers:
    case PredefinedAction::kShowAll:
      return;  // nothing of the kind on this desktop
    default:
      host_->predefined_menu_action(action);
  }
}

}  // namespace platform::gtk
