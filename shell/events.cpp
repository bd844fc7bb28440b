/*
 * Implements the event rules for pages: which names are allowed, how event targets are read from
 * and written to JSON, which listeners a send reaches, and the registry of page listeners. The
 * kind table kKinds is shared by target parsing, target writing and the label check, so a kind's
 * name and whether it carries a label live in one place. Registry methods take one mutex.
 * for_each_audience in the header asks Audience::admits about each stored listener target while
 * that mutex is held.
 */
#include "shell/events.hpp"

#include <array>
#include <atomic>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace shell::events {
namespace {

using platform::EventTarget;
using Kind = EventTarget::Kind;

// One row per target kind: its JSON name and whether a "label" field goes with it.
struct KindName {
  Kind kind;
  std::string_view name;
  bool labelled;
};
constexpr std::array<KindName, 6> kKinds = {{
    {Kind::kAny, "Any", false},
    {Kind::kAnyLabel, "AnyLabel", true},
    {Kind::kApp, "App", false},
    {Kind::kWindow, "Window", true},
    {Kind::kWebview, "Webview", true},
    {Kind::kWebviewWindow, "WebviewWindow", true},
}};

// A kind not found in the table falls back to the first row, Any, which is unlabelled.
const KindName& kind_name(Kind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

bool has_label(Kind kind) {
  return kind_name(kind).labelled;
}

// The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, so an error message can
// quote any page text.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_valid_name(std::string_view name) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  // A name longer than an int32_t can count is rejected rather than walked with a wrapped length.
  if (static_cast<std::size_t>(length) != name.size()) return false;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative code point for an ill-formed UTF-8 sequence, so such a name fails.
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    // Letters count through the Alphabetic property and digits through any Number category (Nd,
    // Nl, No). For example "app:ready_2" passes and "a b" fails on the space.
    const bool alphanumeric =
        u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
    if (!alphanumeric) return false;
  }
  return true;
}

support::Result<void> check_name(std::string_view name) {
  if (is_valid_name(name)) return support::ok();
  return support::Error("only alphanumeric, '-', '/', ':', '_' permitted for event names: " +
                        json_quoted(name));
}

support::Result<EventTarget> parse_target(const nlohmann::json& value) {
  if (!value.is_object()) return support::Error("invalid type: expected an event target object");
  auto kind = value.find("kind");
  if (kind == value.end()) return support::Error("missing field `kind`");
  if (!kind->is_string()) return support::Error("invalid type for `kind`: expected a string");
  // The kind is matched against the table names exactly and case-sensitively, so "window" is an
  // unknown variant.
  const auto& text = kind->get_ref<const std::string&>();
  for (const KindName& k : kKinds) {
    if (k.name != text) continue;
    EventTarget target{k.kind, {}};
    // Only labelled kinds read "label". For Any or App a stray label is ignored and the target's
    // label stays empty.
    if (k.labelled) {
      auto label = value.find("label");
      if (label == value.end()) return support::Error("missing field `label`");
      if (!label->is_string()) return support::Error("invalid type for `label`: expected a string");
      target.label = label->get<std::string>();
    }
    return target;
  }
  return support::Error("unknown variant " + json_quoted(text) +
                        ", expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
}

nlohmann::json target_json(const EventTarget& target) {
  const KindName& k = kind_name(target.kind);
  nlohmann::json out = {{"kind", std::string(k.name)}};
  if (k.labelled) out["label"] = target.label;
  return out;
}

Audience Audience::all() {
  return Audience(Kind::kAll, {});
}
Audience Audience::label(std::string label) {
  return Audience(Kind::kLabel, EventTarget::any_label(std::move(label)));
}
Audience Audience::window(std::string label) {
  return Audience(Kind::kWindow, EventTarget{EventTarget::Kind::kWindow, std::move(label)});
}
Audience Audience::target(const EventTarget& target) {
  // A labelled target widens to every listener with its label. For example, emitting to {Window,
  // "main"} also reaches a Webview "main" listener.
  if (has_label(target.kind)) return label(target.label);
  return Audience(Kind::kExact, target);
}

bool Audience::admits(const EventTarget& listener) const noexcept {
  // This check comes before the switch, so an Any listener is admitted by every audience,
  // including kExact.
  if (listener.kind == EventTarget::Kind::kAny) return true;
  switch (kind_) {
    case Kind::kAll:
      return true;
    case Kind::kLabel:
      return has_label(listener.kind) && listener.label == target_.label;
    case Kind::kWindow:
      return (listener.kind == EventTarget::Kind::kWindow ||
              listener.kind == EventTarget::Kind::kWebviewWindow) &&
             listener.label == target_.label;
    case Kind::kExact:
      return listener == target_;
  }
  return false;
}

platform::EventId ListenerRegistry::next_id() noexcept {
  // Relaxed ordering is enough because only uniqueness of the returned value matters. Counting
  // starts at 1.
  static std::atomic<platform::EventId> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

void ListenerRegistry::add(std::string_view webview, std::string_view event, EventTarget target,
                           platform::EventId id) {
  std::lock_guard lock(mutex_);
  auto by_webview = webviews_.find(webview);
  // Lookup uses the transparent comparator with the string_view. Inserting needs an owned
  // std::string key.
  if (by_webview == webviews_.end()) by_webview = webviews_.emplace(std::string(webview), ByEvent{}).first;
  auto by_event = by_webview->second.find(event);
  if (by_event == by_webview->second.end()) {
    by_event = by_webview->second.emplace(std::string(event), std::vector<Listener>{}).first;
  }
  by_event->second.push_back({std::move(target), id});
}

void ListenerRegistry::remove(std::string_view event, platform::EventId id) {
  std::lock_guard lock(mutex_);
  for (auto& [webview, events] : webviews_) {
    auto it = events.find(event);
    if (it == events.end()) continue;
    std::erase_if(it->second, [id](const Listener& l) { return l.id == id; });
    // Event entries left empty are erased so later scans skip them. The webview's own entry stays.
    if (it->second.empty()) events.erase(it);
  }
}

void ListenerRegistry::forget_webview(std::string_view webview) {
  std::lock_guard lock(mutex_);
  if (auto it = webviews_.find(webview); it != webviews_.end()) webviews_.erase(it);
}

// Unlike Audience::window, this counts only Window and WebviewWindow targets, so an Any listener
// does not make it true.
bool ListenerRegistry::has_window_listener(std::string_view event, std::string_view window_label) const {
  std::lock_guard lock(mutex_);
  for (const auto& [webview, events] : webviews_) {
    auto it = events.find(event);
    if (it == events.end()) continue;
    for (const Listener& l : it->second) {
      if ((l.target.kind == EventTarget::Kind::kWindow ||
           l.target.kind == EventTarget::Kind::kWebviewWindow) &&
          l.target.label == window_label) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace shell::events
