#include "platform/menu.hpp"

namespace platform {

namespace {

template <class Entries>
auto find_in(Entries& entries, std::string_view id) -> decltype(&entries.front()) {
  for (auto& entry : entries) {
    if (auto* item = std::get_if<MenuItem>(&entry.value); item && item->id == id) return &entry;
    if (auto* check = std::get_if<CheckMenuItem>(&entry.value); check && check->id == id) return &entry;
    if (auto* sub = std::get_if<Submenu>(&entry.value)) {
      if (sub->id == id) return &entry;
      if (auto* found = find_in(sub->items, id)) return found;
    }
  }
  return nullptr;
}

PredefinedMenuItem predefined(PredefinedAction action) {
  return PredefinedMenuItem{action, std::nullopt, std::nullopt};
}

}  // namespace

const MenuEntry* find_menu_entry(const Menu& menu, std::string_view id) {
  return find_in(menu.items, id);
}
MenuEntry* find_menu_entry(Menu& menu, std::string_view id) {
  return find_in(menu.items, id);
}

Menu standard_app_menu(const AboutInfo& app) {
  Menu menu;
  menu.append(Submenu{
      "app",
      app.name,
      true,
      {PredefinedMenuItem{PredefinedAction::kAbout, std::nullopt, app}, MenuSeparator{},
       predefined(PredefinedAction::kServices), MenuSeparator{}, predefined(PredefinedAction::kHide),
       predefined(PredefinedAction::kHideOthers), MenuSeparator{}, predefined(PredefinedAction::kQuit)}});
  menu.append(Submenu{"file", "File", true, {predefined(PredefinedAction::kCloseWindow)}});
  menu.append(
      Submenu{"edit",
              "Edit",
              true,
              {predefined(PredefinedAction::kUndo), predefined(PredefinedAction::kRedo), MenuSeparator{},
               predefined(PredefinedAction::kCut), predefined(PredefinedAction::kCopy),
               predefined(PredefinedAction::kPaste), predefined(PredefinedAction::kSelectAll)}});
  menu.append(Submenu{"view", "View", true, {predefined(PredefinedAction::kFullscreen)}});
  menu.append(Submenu{"window",
                      "Window",
                      true,
                      {predefined(PredefinedAction::kMinimize), predefined(PredefinedAction::kMaximize),
                       MenuSeparator{}, predefined(PredefinedAction::kCloseWindow)}});
  menu.append(Submenu{"help", "Help", true, {}});
  return menu;
}

}  // namespace platform
