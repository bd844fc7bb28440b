#include "platform/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::EventTarget;
using platform::LocalEventHub;
using Kind = EventTarget::Kind;

TEST(LocalEventHub, WhichListenersASendReaches) {
  struct Case {
    EventTarget listener;
    bool to_all;
    bool to_label_main;
    bool to_app;
  };
  const std::vector<Case> cases = {
      {{Kind::kAny, ""}, true, true, true},          {{Kind::kAnyLabel, "main"}, true, true, false},
      {{Kind::kWindow, "main"}, true, true, false},  {{Kind::kWebviewWindow, "main"}, true, true, false},
      {{Kind::kWebview, "main"}, true, true, false}, {{Kind::kWebviewWindow, "call-1"}, true, false, false},
      {{Kind::kApp, ""}, true, false, true},
  };
  for (const auto& c : cases) {
    LocalEventHub hub;
    std::vector<std::string> got;
    auto id = hub.listen("desktop://navigate", c.listener,
                         [&](const platform::Event& e) { got.push_back(e.payload); });
    hub.listen("desktop://other", EventTarget::any(),
               [&](const platform::Event&) { got.push_back("wrong name"); });
    ASSERT_TRUE(hub.emit("desktop://navigate", {{"path", "/all"}}).ok());
    ASSERT_TRUE(hub.emit_to(EventTarget::any_label("main"), "desktop://navigate", {{"path", "/main"}}).ok());
    ASSERT_TRUE(hub.emit_to({Kind::kApp, ""}, "desktop://navigate", {{"path", "/app"}}).ok());
    std::vector<std::string> expected;
    if (c.to_all) expected.push_back(R"({"path":"/all"})");
    if (c.to_label_main) expected.push_back(R"({"path":"/main"})");
    if (c.to_app) expected.push_back(R"({"path":"/app"})");
    EXPECT_EQ(got, expected) << "listener kind " << static_cast<int>(c.listener.kind) << " "
                             << c.listener.label;
    hub.unlisten(id);
    got.clear();
    ASSERT_TRUE(hub.emit("desktop://navigate", nullptr).ok());
    EXPECT_TRUE(got.empty());
  }
}

TEST(LocalEventHub, ListenersMayChangeTheHubWhileBeingCalledAndIdsAreUnique) {
  LocalEventHub hub;
  std::vector<platform::EventId> ids;
  platform::EventId self = 0;
  self = hub.listen("e", EventTarget::any(), [&](const platform::Event& e) {
    ids.push_back(e.id);
    hub.unlisten(self);
    ids.push_back(hub.listen("e", EventTarget::any(), [](const platform::Event&) {}));
  });
  ASSERT_TRUE(hub.emit("e", 1).ok());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], self);
  EXPECT_NE(ids[1], self);
  hub.clear();
  ASSERT_TRUE(hub.emit("e", 1).ok());
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
