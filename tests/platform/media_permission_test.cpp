#include "platform/media_permission.hpp"

#include <gtest/gtest.h>

namespace {

using platform::MediaKind;
using platform::MediaPermissions;
using platform::MediaRequest;
using Decision = MediaPermissions::Decision;

constexpr const char* kWorkspace = "https://app.velmiron.test";

TEST(MediaPermission, PromptNamesTheOriginAndEveryKindAsked) {
  struct Case {
    std::set<MediaKind> kinds;
    const char* text;
  };
  const Case cases[] = {
      {{MediaKind::kCamera}, "camera"},
      {{MediaKind::kMicrophone, MediaKind::kCamera}, "camera and microphone"},
      {{MediaKind::kScreen}, "screen"},
      {{MediaKind::kScreen, MediaKind::kMicrophone, MediaKind::kCamera}, "camera, microphone and screen"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::describe_kinds(c.kinds), c.text);
    std::string title = c.text;
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    EXPECT_EQ(platform::prompt_title(c.kinds), title);
    EXPECT_EQ(platform::prompt_message({kWorkspace, c.kinds}),
              std::string(kWorkspace) + " wants to use your " + c.text);
  }
}

TEST(MediaPermission, OnlyTheAllowedOriginIsAskedEveryOtherIsDenied) {
  MediaPermissions rule(kWorkspace);
  const std::set<MediaKind> av{MediaKind::kCamera, MediaKind::kMicrophone};
  EXPECT_EQ(rule.decide({kWorkspace, av}), Decision::kAsk);
  for (const char* other : {"https://velmiron.test", "https://app.velmiron.test:8443",
                            "http://app.velmiron.test", "https://evil.app.velmiron.test", "null", ""}) {
    EXPECT_EQ(rule.decide({other, av}), Decision::kDeny) << other;
  }
  // A request for nothing is no request.
  EXPECT_EQ(rule.decide({kWorkspace, {}}), Decision::kDeny);
  // No allowed origin: nobody may ask; "null" never matches, even when configured.
  EXPECT_EQ(MediaPermissions().decide({kWorkspace, av}), Decision::kDeny);
  EXPECT_EQ(MediaPermissions("null").decide({"null", av}), Decision::kDeny);
}

TEST(MediaPermission, AnswersAreRememberedPerOriginAndKind) {
  MediaPermissions rule(kWorkspace);
  rule.remember({kWorkspace, {MediaKind::kCamera}}, true);
  EXPECT_EQ(rule.decide({kWorkspace, {MediaKind::kCamera}}), Decision::kAllow);
  // Camera and microphone: only the microphone is still to be asked.
  MediaRequest both{kWorkspace, {MediaKind::kCamera, MediaKind::kMicrophone}};
  EXPECT_EQ(rule.decide(both), Decision::kAsk);
  EXPECT_EQ(rule.unanswered(both), (MediaRequest{kWorkspace, {MediaKind::kMicrophone}}));
  rule.remember(rule.unanswered(both), false);
  // A kind once denied denies every request that includes it, without asking again.
  EXPECT_EQ(rule.decide(both), Decision::kDeny);
  EXPECT_EQ(rule.decide({kWorkspace, {MediaKind::kMicrophone}}), Decision::kDeny);
  EXPECT_EQ(rule.decide({kWorkspace, {MediaKind::kCamera}}), Decision::kAllow);
  // The screen was never asked about.
  EXPECT_EQ(rule.decide({kWorkspace, {MediaKind::kScreen}}), Decision::kAsk);
  // An answer for the workspace does not carry over to another origin.
  EXPECT_EQ(rule.decide({"https://velmiron.test", {MediaKind::kCamera}}), Decision::kDeny);
}

}  // namespace
