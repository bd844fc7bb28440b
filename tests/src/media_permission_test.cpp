// Camera and microphone for the workspace's pages: the program's rule as a page and the user meet it.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/app_windows.hpp"

namespace {

using platform::MediaKind;

const std::set<MediaKind> kCall{MediaKind::kCamera, MediaKind::kMicrophone};
constexpr const char* kOrigin = "https://work.example.com";

struct MediaTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }
  platform::headless::MediaTicket ask(std::string_view label, std::set<MediaKind> kinds = kCall) {
    auto ticket = run.driver.page_requests_media(label, std::move(kinds));
    EXPECT_TRUE(ticket) << ticket.error();
    run.driver.run_until_idle();
    return ticket ? *ticket : 0;
  }
  std::vector<bool> answers(platform::headless::MediaTicket t) { return run.driver.media_answers(t); }
  const std::vector<platform::headless::MediaPromptRecord>& prompts() { return run.driver.media_prompts(); }
  harness::Running run = harness::start();
};

TEST(MediaPermission, TheWorkspaceIsAskedOnceAndTheAnswerHoldsForTheRestOfTheRun) {
  for (bool allow : {true, false}) {
    harness::Running fresh = harness::start();  // a run of its own for each answer
    ASSERT_TRUE(fresh.driver.run_until_idle());
    auto first = fresh.driver.page_requests_media("main", kCall);
    ASSERT_TRUE(first);
    fresh.driver.run_until_idle();
    ASSERT_EQ(fresh.driver.media_prompts().size(), 1u);
    const auto& shown = fresh.driver.media_prompts()[0];
    EXPECT_EQ(shown.label, "main");  // modal to the window that asked
    EXPECT_EQ(shown.prompt.title, "Camera and microphone");
    EXPECT_EQ(shown.prompt.message, std::string(kOrigin) + " wants to use your camera and microphone");
    EXPECT_TRUE(fresh.driver.media_answers(*first).empty()) << "answered before the user chose";
    ASSERT_TRUE(fresh.driver.answer_media_prompt(allow));
    fresh.driver.run_until_idle();
    EXPECT_EQ(fresh.driver.media_answers(*first), std::vector<bool>{allow});
    // Asked again, for one of the kinds or both: answered at once, no second prompt.
    for (const auto& kinds : {kCall, std::set<MediaKind>{MediaKind::kMicrophone}}) {
      auto again = fresh.driver.page_requests_media("main", kinds);
      ASSERT_TRUE(again);
      fresh.driver.run_until_idle();
      EXPECT_EQ(fresh.driver.media_answers(*again), std::vector<bool>{allow});
    }
    EXPECT_EQ(fresh.driver.media_prompts().size(), 1u);
  }
}

TEST_F(MediaTest, PagesOfOtherOriginsAreDeniedWithoutAPrompt) {
  for (const char* page :
       {"https://example.com/login", "https://www.example.com/", "https://work.example.com:8443/",
        "http://work.example.com/", "https://evil.work.example.com/", "about:blank", "data:text/html,call"}) {
    ASSERT_TRUE(run.driver.start_page_load("main", harness::url(page)));
    auto t = ask("main");
    EXPECT_EQ(answers(t), std::vector<bool>{false}) << page;
  }
  EXPECT_TRUE(prompts().empty());
  // Back on the workspace the user is asked, and a Deny given there is not someone else's Allow.
  ASSERT_TRUE(run.driver.start_page_load("main", harness::url("https://work.example.com/calls/direct/42")));
  auto t = ask("main");
  EXPECT_EQ(prompts().size(), 1u);
  ASSERT_TRUE(run.driver.answer_media_prompt(true));
  EXPECT_EQ(answers(t), std::vector<bool>{true});
}

TEST_F(MediaTest, OnlyKindsNotYetAnsweredAreAskedAboutAndADenialSticks) {
  auto camera = ask("main", {MediaKind::kCamera});
  ASSERT_TRUE(run.driver.answer_media_prompt(true));
  EXPECT_EQ(answers(camera), std::vector<bool>{true});
  // Camera and microphone: the prompt names the microphone only.
  auto both = ask("main");
  ASSERT_EQ(prompts().size(), 2u);
  EXPECT_EQ(prompts()[1].prompt.message, std::string(kOrigin) + " wants to use your microphone");
  ASSERT_TRUE(run.driver.answer_media_prompt(false));
  EXPECT_EQ(answers(both), std::vector<bool>{false});
  // The microphone stays denied, the camera allowed; the screen was never asked about.
  EXPECT_EQ(answers(ask("main")), std::vector<bool>{false});
  EXPECT_EQ(answers(ask("main", {MediaKind::kCamera})), std::vector<bool>{true});
  auto screen = ask("main", {MediaKind::kScreen});
  ASSERT_EQ(prompts().size(), 3u);
  EXPECT_EQ(prompts()[2].prompt.message, std::string(kOrigin) + " wants to use your screen");
  ASSERT_TRUE(run.driver.answer_media_prompt(true));
  EXPECT_EQ(answers(screen), std::vector<bool>{true});
}

TEST_F(MediaTest, RequestsWhileThePromptIsOpenWaitForItsAnswer) {
  auto first = ask("main");
  auto second = ask("main");
  auto mic = ask("main", {MediaKind::kMicrophone});
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(answers(second).empty());
  ASSERT_TRUE(run.driver.answer_media_prompt(true));
  run.driver.run_until_idle();
  EXPECT_EQ(answers(first), std::vector<bool>{true});
  EXPECT_EQ(answers(second), std::vector<bool>{true});
  EXPECT_EQ(answers(mic), std::vector<bool>{true});
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(MediaTest, TheCallWindowsPromptIsItsOwnAndGoesWithIt) {
  auto label = app_windows::open_app_window(run.handle(), "call", "/calls/direct/42");
  ASSERT_TRUE(label) << label.error();
  ASSERT_TRUE(run.driver.run_until_idle());
  auto t = ask(*label);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0].label, *label);
  // The window closes with the prompt open: the request is denied, and nothing is remembered.
  ASSERT_TRUE(run.driver.press_close_button(*label));
  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_EQ(run.driver.window(*label)->destroyed, true);
  EXPECT_EQ(answers(t), std::vector<bool>{false});
  auto from_main = ask("main");
  ASSERT_EQ(prompts().size(), 2u);
  EXPECT_EQ(prompts()[1].label, "main");
  ASSERT_TRUE(run.driver.answer_media_prompt(true));
  EXPECT_EQ(answers(from_main), std::vector<bool>{true});
}

TEST_F(MediaTest, APromptThatCannotBeShownDeniesAndAsksAgainNextTime) {
  run.driver.fail("ask_media_permission", "no display", std::nullopt, 1);
  EXPECT_EQ(answers(ask("main")), std::vector<bool>{false});
  auto t = ask("main");
  ASSERT_EQ(prompts().size(), 1u);
  ASSERT_TRUE(run.driver.answer_media_prompt(true));
  EXPECT_EQ(answers(t), std::vector<bool>{true});
}

TEST_F(MediaTest, RequestsLeftWaitingAtShutDownAreDenied) {
  auto open = ask("main");
  auto waiting = ask("main");
  auto driver = run.driver;
  run.app.shutdown();
  EXPECT_EQ(driver.media_answers(open), std::vector<bool>{false});
  EXPECT_EQ(driver.media_answers(waiting), std::vector<bool>{false});
}

}  // namespace
