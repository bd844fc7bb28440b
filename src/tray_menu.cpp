#include "src/tray_menu.hpp"

#include <utility>

#include "shell/args.hpp"

namespace tray {

namespace {

using nlohmann::json;

// The reader's messages, worded as the JSON reader words them.
support::Error invalid_type(const json& found, std::string_view expected) {
  std::string message = "invalid type: ";
  message.append(shell::args::describe(found)).append(", expected ").append(expected);
  return support::Error(std::move(message));
}
support::Error invalid_length(std::size_t length, std::string_view expected) {
  std::string message = "invalid length ";
  message.append(std::to_string(length)).append(", expected ").append(expected);
  return support::Error(std::move(message));
}
support::Error missing_field(std::string_view name) {
  std::string message = "missing field `";
  message.append(name).append("`");
  return support::Error(std::move(message));
}
constexpr std::string_view kFewer = "fewer elements in array";

support::Result<void> read_text(const json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get_ref<const std::string&>();
  return {};
}

support::Result<TrayEntry> read_entry(const json& value) {
  TrayEntry entry;
  if (value.is_array()) {
    constexpr std::string_view kExpected = "struct TrayEntry with 2 elements";
    if (value.empty()) return invalid_length(0, kExpected);
    if (auto r = read_text(value[0], entry.id); !r) return support::Error(r.error());
    if (value.size() < 2) return invalid_length(value.size(), kExpected);
    if (auto r = read_text(value[1], entry.label); !r) return support::Error(r.error());
    if (value.size() > 2) return invalid_length(value.size(), kFewer);
    return entry;
  }
  if (!value.is_object()) return invalid_type(value, "struct TrayEntry");
  // Members come in ascending byte order of their names, and the fields' names sort as declared; members
  // that are no field are skipped, so looking the fields up in that order meets them as a walk would.
  auto id = value.find("id");
  if (id != value.end()) {
    if (auto r = read_text(*id, entry.id); !r) return support::Error(r.error());
  }
  auto label = value.find("label");
  if (label != value.end()) {
    if (auto r = read_text(*label, entry.label); !r) return support::Error(r.error());
  }
  if (id == value.end()) return missing_field("id");
  if (label == value.end()) return missing_field("label");
  return entry;
}

support::Result<void> read_list(const json& value, std::vector<TrayEntry>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.reserve(value.size());
  for (const json& element : value) {
    auto entry = read_entry(element);
    if (!entry) return support::Error(entry.error());
    out.push_back(std::move(*entry));
  }
  return {};
}

struct LabelField {
  std::string_view name;
  std::string TrayLabels::*field;
};
// In declaration order.
constexpr LabelField kLabelFields[] = {
    {"open", &TrayLabels::open},
    {"goTo", &TrayLabels::goTo},
    {"recentProjects", &TrayLabels::recentProjects},
    {"status", &TrayLabels::status},
    {"startAtLogin", &TrayLabels::startAtLogin},
    {"checkForUpdates", &TrayLabels::checkForUpdates},
    {"restartToUpdate", &TrayLabels::restartToUpdate},
    {"quit", &TrayLabels::quit},
};
// The same fields in ascending byte order of their names: the order in which an object's members come.
constexpr std::size_t kLabelsByName[] = {5, 1, 0, 7, 2, 6, 4, 3};

support::Result<TrayLabels> read_labels(const json& value) {
  TrayLabels labels;
  if (value.is_array()) {
    constexpr std::string_view kExpected = "struct TrayLabels with 8 elements";
    for (std::size_t i = 0; i < std::size(kLabelFields); ++i) {
      if (i >= value.size()) return invalid_length(value.size(), kExpected);
      if (auto r = read_text(value[i], labels.*kLabelFields[i].field); !r) return support::Error(r.error());
    }
    if (value.size() > std::size(kLabelFields)) return invalid_length(value.size(), kFewer);
    return labels;
  }
  if (!value.is_object()) return invalid_type(value, "struct TrayLabels");
  bool present[std::size(kLabelFields)] = {};
  for (std::size_t i : kLabelsByName) {
    auto it = value.find(kLabelFields[i].name);
    if (it == value.end()) continue;
    present[i] = true;
    if (auto r = read_text(*it, labels.*kLabelFields[i].field); !r) return support::Error(r.error());
  }
  for (std::size_t i = 0; i < std::size(kLabelFields); ++i) {
    if (!present[i]) return missing_field(kLabelFields[i].name);
  }
  return labels;
}

}  // namespace

support::Result<TrayMenuContent> TrayMenuContent::from_json(const json& value) {
  TrayMenuContent content;
  if (value.is_array()) {
    if (value.empty()) return invalid_length(0, "struct TrayMenuContent with 4 elements");
    auto labels = read_labels(value[0]);
    if (!labels) return support::Error(labels.error());
    content.labels = std::move(*labels);
    std::vector<TrayEntry>* lists[] = {&content.pages, &content.projects, &content.statuses};
    for (std::size_t i = 1; i < value.size() && i <= std::size(lists); ++i) {
      if (auto r = read_list(value[i], *lists[i - 1]); !r) return support::Error(r.error());
    }
    if (value.size() > 1 + std::size(lists)) return invalid_length(value.size(), kFewer);
    return content;
  }
  if (!value.is_object()) return invalid_type(value, "struct TrayMenuContent");
  // Field names in ascending byte order, as the members come: labels, pages, projects, statuses.
  auto labels = value.find("labels");
  if (labels != value.end()) {
    auto read = read_labels(*labels);
    if (!read) return support::Error(read.error());
    content.labels = std::move(*read);
  }
  const std::pair<const char*, std::vector<TrayEntry>*> lists[] = {
      {"pages", &content.pages}, {"projects", &content.projects}, {"statuses", &content.statuses}};
  for (const auto& [name, list] : lists) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    if (auto r = read_list(*it, *list); !r) return support::Error(r.error());
  }
  if (labels == value.end()) return missing_field("labels");
  return content;
}

support::Result<TrayMenuContent> content_from_text(std::string_view text) {
  bool too_deep = false;
  // The parser walks the text without recursing; the callback sees each value's depth and drops the
  // ones past the limit, so that not even the parsed value holds them.
  json value = json::parse(
      text.begin(), text.end(),
      [&too_deep](int depth, json::parse_event_t, json&) {
        if (static_cast<std::size_t>(depth) > kMaxContentDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep) return support::Error("recursion limit exceeded");
  if (value.is_discarded()) return support::Error("invalid JSON text");
  return TrayMenuContent::from_json(value);
}

const TrayLabels& default_labels() {
  static const TrayLabels labels{
      "Open Velmiron",     "Go to", "Recent projects", "Status", "Start at login", "Check for updates",
      "Restart to update", "Quit"};
  return labels;
}

const std::vector<TrayEntry>& default_pages() {
  static const std::vector<TrayEntry> pages{
      {"/workspace", "Dashboard"}, {"/projects", "Projects"}, {"/messages", "Messages"},
      {"/calendar", "Calendar"},   {"/desk", "Desk"},         {"/time", "Time tracking"},
  };
  return pages;
}

platform::Submenu submenu(std::string id, std::string text, const std::vector<TrayEntry>& entries,
                          std::string_view prefix) {
  platform::Submenu menu{std::move(id), std::move(text), true, {}};
  menu.items.reserve(entries.size());
  for (const TrayEntry& entry : entries) {
    std::string item_id;
    item_id.reserve(prefix.size() + entry.id.size());
    item_id.append(prefix).append(entry.id);
    menu.items.emplace_back(platform::MenuItem{std::move(item_id), entry.label, true, std::nullopt});
  }
  return menu;
}

platform::Menu menu_model(const TrayMenuContent* content, const MenuFacts& facts) {
  const TrayLabels& labels = content ? content->labels : default_labels();
  const std::vector<TrayEntry>& pages = content && !content->pages.empty() ? content->pages : default_pages();

  platform::Menu menu;
  menu.items.reserve(11);
  menu.append(platform::MenuItem{"open", labels.open, true, std::nullopt});
  menu.append(platform::MenuSeparator{});
  menu.append(submenu("go", labels.goTo, pages, "page:"));
  if (content && !content->projects.empty()) {
    menu.append(submenu("projects", labels.recentProjects, content->projects, "project:"));
  }
  if (content && !content->statuses.empty()) {
    menu.append(submenu("status", labels.status, content->statuses, "status:"));
  }
  menu.append(platform::MenuSeparator{});
  menu.append(
      platform::CheckMenuItem{"autostart", labels.startAtLogin, true, facts.start_at_login, std::nullopt});
  if (facts.updates_configured) {
    menu.append(platform::MenuItem{"check-updates", labels.checkForUpdates, true, std::nullopt});
    if (facts.pending_version) {
      menu.append(platform::MenuItem{"restart-update",
                                     labels.restartToUpdate + " (" + *facts.pending_version + ")", true,
                                     std::nullopt});
    } else {
      menu.append(platform::MenuItem{"restart-update", labels.restartToUpdate, false, std::nullopt});
    }
  }
  menu.append(platform::MenuSeparator{});
  menu.append(platform::MenuItem{"quit", labels.quit, true, std::nullopt});
  return menu;
}

}  // namespace tray
