// libFuzzer target for the tray content the page sends: any text either reads or is refused with a
// message, never crashes or recurses without bound; what reads writes back, in both record forms, to the
// same content; and the menu built from it holds every entry under its prefixed id.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz/fail.hpp"
#include "src/tray_menu.hpp"

namespace {

using nlohmann::json;

using fuzz_check::fail;

json entries_as_objects(const std::vector<tray::TrayEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back({{"id", e.id}, {"label", e.label}});
  return out;
}
json entries_as_arrays(const std::vector<tray::TrayEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back({e.id, e.label});
  return out;
}

void check_submenu(const platform::MenuEntry& entry, std::string_view prefix,
                   const std::vector<tray::TrayEntry>& list) {
  const auto* sub = std::get_if<platform::Submenu>(&entry.value);
  if (!sub || sub->items.size() != list.size()) fail("a submenu does not hold its list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& item = std::get<platform::MenuItem>(sub->items[i].value);
    if (item.id.size() != prefix.size() + list[i].id.size() || !item.id.starts_with(prefix) ||
        std::string_view(item.id).substr(prefix.size()) != list[i].id || item.text != list[i].label) {
      fail("an entry's item is not its prefixed id and label");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tray::content_from_text(text);
  if (!read) {
    if (read.error().empty()) fail("a refusal without a message");
    return 0;
  }
  const tray::TrayMenuContent& c = *read;
  const tray::TrayLabels& l = c.labels;
  json labels_object = {{"open", l.open},
                        {"goTo", l.goTo},
                        {"recentProjects", l.recentProjects},
                        {"status", l.status},
                        {"startAtLogin", l.startAtLogin},
                        {"checkForUpdates", l.checkForUpdates},
                        {"restartToUpdate", l.restartToUpdate},
                        {"quit", l.quit}};
  json labels_array = {
      l.open, l.goTo, l.recentProjects, l.status, l.startAtLogin, l.checkForUpdates, l.restartToUpdate,
      l.quit};
  json as_object = {{"labels", labels_object},
                    {"pages", entries_as_objects(c.pages)},
                    {"projects", entries_as_objects(c.projects)},
                    {"statuses", entries_as_objects(c.statuses)}};
  json as_array = {labels_array, entries_as_arrays(c.pages), entries_as_arrays(c.projects),
                   entries_as_arrays(c.statuses)};
  auto again = tray::TrayMenuContent::from_json(as_object);
  if (!again || *again != c) fail("the object form does not read back");
  again = tray::TrayMenuContent::from_json(as_array);
  if (!again || *again != c) fail("the array form does not read back");

  const platform::Menu menu = tray::menu_model(&c, tray::MenuFacts{true, true, "1.0.0"});
  std::size_t at = 2;
  check_submenu(menu.items.at(at++), "page:", c.pages.empty() ? tray::default_pages() : c.pages);
  if (!c.projects.empty()) check_submenu(menu.items.at(at++), "project:", c.projects);
  if (!c.statuses.empty()) check_submenu(menu.items.at(at++), "status:", c.statuses);
  if (menu.items.size() != at + 6) fail("the menu has the wrong number of entries");
  return 0;
}
