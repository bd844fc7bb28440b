/*
 * Tests how URLs delivered by the system turn into effects on the main window: a sign-in load of
 * /auth/desktop carrying a code, a load of a workspace page, merely showing the window, or
 * nothing. `deliver` starts a browser sign-in, hides the main window, opens the URLs through the
 * headless driver and runs the loop. `outcomes` then classifies every load made after a recorded
 * count, falling back to shown or nothing by the window's visibility. Further tests check that
 * emitting the receiver's event is not a delivery, that a list holding a non-URL text is dropped
 * whole, and that the receiver keeps the latest list. The launch tests cover lists delivered
 * before the event loop has run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/deep_link/receiver.hpp"
#include "harness.hpp"
#include "src/deep_link.hpp"
#include "src/sign_in.hpp"

namespace {

using nlohmann::json;

// What one URL did to the main window, seen from outside.
enum class Effect { kNothing, kShown, kSignedIn, kOpened };

// The effect of one URL, plus the text a test compares for it.
struct Outcome {
  Effect effect = Effect::kNothing;
  std::string detail;  // the code of a sign-in, the address an open loaded
};

class DeepLinks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }

  platform::AppHandle app() const { return run.handle(); }
  // Dereferences the driver's record without a check, so it relies on the main window existing.
  const platform::headless::WindowRecord& main() const { return *run.driver.window("main"); }

  // Runs the loop after hiding, so the hide has taken effect before loads are counted and
  // visibility is judged.
  void hide_main() {
    ASSERT_TRUE(app().get_window("main")->hide().ok());
    ASSERT_TRUE(run.driver.run_until_idle());
  }

  // Delivers the URLs as the system does, with a sign-in pending and the main window hidden, and tells
  // what happened.
  std::vector<Outcome> deliver(const std::vector<std::string>& urls) {
    EXPECT_TRUE(sign_in::start_browser_sign_in(app(), app().state<sign_in::PendingSignIn>()).ok());
    hide_main();
    // Loads made before this delivery, such as the initial workspace load, are excluded from the
    // outcomes.
    const std::size_t before = main().loads.size();
    EXPECT_TRUE(run.driver.open_urls(urls).ok());
    EXPECT_TRUE(run.driver.run_until_idle());
    return outcomes(before);
  }

  std::vector<Outcome> outcomes(std::size_t loads_before) const {
    std::vector<Outcome> out;
    for (std::size_t i = loads_before; i < main().loads.size(); ++i) {
      const auto& load = main().loads[i];
      if (load.pathname() == "/auth/desktop") {
        auto code = deep_link::query_value(load, "code");
        out.push_back({Effect::kSignedIn, code.value_or("<none>")});
      } else {
        out.push_back({Effect::kOpened, std::string(load.href())});
      }
    }
    if (out.empty() && main().visible) out.push_back({Effect::kShown, ""});
    if (out.empty()) out.push_back({Effect::kNothing, ""});
    return out;
  }

  harness::Running run = harness::start();
};

TEST_F(DeepLinks, RulesForOneUrl) {
  struct Case {
    std::string url;
    Effect effect;
    std::string detail = "";
  };
  // A path of one slash followed by 1<<20 = 1,048,576 letters, used to check that a very long path
  // passes through unchanged.
  const std::string mib_path = "/" + std::string(1 << 20, 'a');
  // The scheme matches in any case, while the host and path after it match exactly. The first of
  // repeated codes wins, and "+" and %20 both decode to a space, so "a%20b+c" gives "a b c". An
  // open path must decode to one that starts with a single slash. Any spelling that reaches
  // /auth/desktop or /desktop/handoff, by case, escapes, dot segments, backslashes or a trailing
  // slash, only shows the window. Other schemes do nothing.
  const Case cases[] = {
      {"velmiron://auth/callback?code=abc", Effect::kSignedIn, "abc"},
      {"VELMIRON://auth/callback?code=abc", Effect::kSignedIn, "abc"},
      {"velmiron://auth/callback?code=a&code=b", Effect::kSignedIn, "a"},
      {"velmiron://auth/callback?code=", Effect::kSignedIn, ""},
      {"velmiron://auth/callback?code", Effect::kSignedIn, ""},
      {"velmiron://auth/callback?code=a%20b+c", Effect::kSignedIn, "a b c"},
      {"velmiron://auth/callback?state=x&code=k#frag", Effect::kSignedIn, "k"},
      {"velmiron://auth/./callback?code=dots", Effect::kSignedIn, "dots"},
      // Escapes that are not escapes stay; bytes that are not UTF-8 become U+FFFD.
      {"velmiron://auth/callback?code=%zz%4", Effect::kSignedIn, "%zz%4"},
      {"velmiron://auth/callback?code=%FF", Effect::kSignedIn, "\xEF\xBF\xBD"},
      {"velmiron://AUTH/callback?code=abc", Effect::kShown},
      {"velmiron://auth/callback/?code=abc", Effect::kShown},
      {"velmiron://auth/Callback?code=abc", Effect::kShown},
      {"velmiron://auth/%63allback?code=abc", Effect::kShown},
      {"velmiron://auth?code=abc", Effect::kShown},
      {"velmiron://auth/callback?state=x", Effect::kShown},
      {"velmiron://open?path=/projects", Effect::kOpened, "https://work.example.com/projects"},
      {"velmiron://open/anything?path=%2Fprojects", Effect::kOpened, "https://work.example.com/projects"},
      {"velmiron://open?path=/messages%3Ftab%3D2", Effect::kOpened,
       "https://work.example.com/messages?tab=2"},
      {"velmiron://open?path=" + mib_path, Effect::kOpened, "https://work.example.com" + mib_path},
      {"velmiron://open?path=projects", Effect::kShown},
      {"velmiron://open?path=//example", Effect::kShown},
      {"velmiron://open?path=%2F%2Fevil.example", Effect::kShown},
      {"velmiron://open?path=/%5Cevil.example", Effect::kShown},
      {"velmiron://open?path=https://evil.example/", Effect::kShown},
      {"velmiron://open?path=", Effect::kShown},
      // The handoff's pages, however a server could read the path, only show the window.
      {"velmiron://open?path=%2Fauth%2Fdesktop%3Fcode%3DX%26verifier%3DY", Effect::kShown},
      {"velmiron://open?path=/auth/desktop", Effect::kShown},
      {"velmiron://open?path=/AUTH/Desktop?code=X", Effect::kShown},
      {"velmiron://open?path=/auth/%64esktop?code=X", Effect::kShown},
      {"velmiron://open?path=/auth/%252564esktop?code=X", Effect::kShown},
      {"velmiron://open?path=/auth%2Fdesktop?code=X", Effect::kShown},
      {"velmiron://open?path=/auth%5Cdesktop?code=X", Effect::kShown},
      {"velmiron://open?path=/x/../auth/desktop/?code=X", Effect::kShown},
      {"velmiron://open?path=/x/%2e%2e/auth/./desktop", Effect::kShown},
      {"velmiron://open?path=/auth//desktop#f", Effect::kShown},
      {"velmiron://open?path=/auth/desktop/more", Effect::kShown},
      {"velmiron://open?path=/desktop/handoff?challenge=C", Effect::kShown},
      {"velmiron://open?path=/Desktop/Handoff/", Effect::kShown},
      {"velmiron://open?path=/auth/desktops?code=X", Effect::kOpened,
       "https://work.example.com/auth/desktops?code=X"},
      {"velmiron://open?path=/auth", Effect::kOpened, "https://work.example.com/auth"},
      {"velmiron://open?path=/desktop/sign-in", Effect::kOpened, "https://work.example.com/desktop/sign-in"},
      {"velmiron://open", Effect::kShown},
      {"velmiron://OPEN?path=/projects", Effect::kShown},
      {"velmiron:open?path=/projects", Effect::kShown},
      {"velmiron:///callback?code=abc", Effect::kShown},
      {"velmiron://elsewhere", Effect::kShown},
      {"https://work.example.com/auth/callback?code=abc", Effect::kNothing},
      {"velmirons://open?path=/projects", Effect::kNothing},
      {"mailto:someone@example.com", Effect::kNothing},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters because one case carries the mebibyte path.
    SCOPED_TRACE(c.url.substr(0, 80));
    auto got = deliver({c.url});
    // A single URL must produce exactly one outcome, so an open never also counts as shown.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].effect, c.effect);
    EXPECT_EQ(got[0].detail, c.detail);
  }
}

TEST_F(DeepLinks, OneDeliveryIsHandledInOrder) {
  // The three URLs are handled in the order given: the sign-in between two opens keeps its place
  // among the loads.
  auto got =
      deliver({"velmiron://open?path=/a", "velmiron://auth/callback?code=k", "velmiron://open?path=/b"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].detail, "https://work.example.com/a");
  EXPECT_EQ(got[1].effect, Effect::kSignedIn);
  EXPECT_EQ(got[2].detail, "https://work.example.com/b");

  std::vector<std::string> many;
  many.reserve(10000);
  // Ten thousand URLs in one delivery give ten thousand loads, the first and last in the order
  // sent.
  for (int i = 0; i < 10000; ++i) many.push_back("velmiron://open?path=/p" + std::to_string(i));
  got = deliver(many);
  ASSERT_EQ(got.size(), many.size());
  EXPECT_EQ(got.front().detail, "https://work.example.com/p0");
  EXPECT_EQ(got.back().detail, "https://work.example.com/p9999");
}

// Only the receiver's deliveries are deep links: the same event emitted by a page, or by anyone else, is
// not, whatever it carries.
TEST_F(DeepLinks, AnEmitOfTheReceiversEventIsNoDelivery) {
  // Payloads shaped like the receiver's list of URL strings, and one object, each emitted both to
  // everyone and to the main label. None may load a page or show the window.
  const json payloads[] = {
      json::array({"velmiron://open?path=/x"}),
      json::array({"velmiron://auth/callback?code=k"}),
      json::array({"velmiron://elsewhere"}),
      json::object({{"url", "velmiron://open?path=/x"}}),
  };
  for (const json& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    hide_main();
    const std::size_t before = main().loads.size();
    // Both a global emit and a targeted emit of the receiver's event name are tried, and neither
    // counts as a delivery.
    ASSERT_TRUE(app().events().emit(deep_link_receiver::kNewUrlEvent, payload).ok());
    ASSERT_TRUE(
        app()
            .events()
            .emit_to(platform::EventTarget::any_label("main"), deep_link_receiver::kNewUrlEvent, payload)
            .ok());
    ASSERT_TRUE(run.driver.run_until_idle());
    auto got = outcomes(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].effect, Effect::kNothing);
  }
}

TEST_F(DeepLinks, ADeliveryWithATextThatIsNoUrlIsDroppedWhole) {
  // One text that is not a URL drops the whole list, including the valid open before it, so
  // nothing happens.
  auto got = deliver({"velmiron://open?path=/x", "not a url"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].effect, Effect::kNothing);
}

TEST_F(DeepLinks, TheReceiverTellsEveryListenerAndKeepsTheLatestDelivery) {
  harness::EventLog log(app(), std::string(deep_link_receiver::kNewUrlEvent));
  // Every delivery reaches the listener as a JSON array of its texts, whether or not it uses the
  // program's scheme.
  ASSERT_TRUE(run.driver.open_urls({"velmiron://open?path=/a", "velmiron://elsewhere"}).ok());
  ASSERT_TRUE(run.driver.open_urls({"https://example.com/"}).ok());
  EXPECT_EQ(log.payloads(), (std::vector<std::string>{R"(["velmiron://open?path=/a","velmiron://elsewhere"])",
                                                      R"(["https://example.com/"])"}));
  // Only the latest delivery is kept; here the second list replaced the first.
  auto kept = deep_link_receiver::kept_urls(app());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, std::optional<std::vector<std::string>>(std::vector<std::string>{"https://example.com/"}));
}

// Deliveries that reach the receiver before the setup step.
class LaunchDeepLinks : public ::testing::Test {
 protected:
  std::vector<std::string> loads() const {
    std::vector<std::string> out;
    for (const auto& u : run.driver.window("main")->loads) out.emplace_back(u.href());
    return out;
  }
  // No SetUp runs the loop here, so the URLs opened in these tests reach the receiver before
  // setup.
  harness::Running run = harness::start();
};

TEST_F(LaunchDeepLinks, ALaunchUrlIsHandledOnceAfterTheMainWindowExists) {
  // Nothing is kept before any delivery.
  EXPECT_TRUE(deep_link_receiver::kept_urls(run.handle())->has_value() == false);
  ASSERT_TRUE(run.driver.open_urls({"velmiron://open?path=/projects"}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  // The kept URL is handled after the main window's first load of the workspace, and only once.
  EXPECT_EQ(loads(), (std::vector<std::string>{"https://work.example.com/workspace",
                                               "https://work.example.com/projects"}));
  EXPECT_TRUE(run.driver.window("main")->visible);
  // Later deliveries reach the listener, once each.
  ASSERT_TRUE(run.driver.open_urls({"velmiron://open?path=/later"}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  // A delivery after setup adds exactly one load, the new page.
  EXPECT_EQ(loads().size(), 3u);
  EXPECT_EQ(loads().back(), "https://work.example.com/later");
}

TEST_F(LaunchDeepLinks, OfTwoDeliveriesBeforeSetupOnlyTheLaterIsHandled) {
  // The first list is replaced by the second before setup runs, so only /second and /third are
  // loaded, in order.
  ASSERT_TRUE(run.driver.open_urls({"velmiron://open?path=/first"}).ok());
  ASSERT_TRUE(run.driver.open_urls({"velmiron://open?path=/second", "velmiron://open?path=/third"}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(loads(),
            (std::vector<std::string>{"https://work.example.com/workspace", "https://work.example.com/second",
                                      "https://work.example.com/third"}));
}

TEST_F(LaunchDeepLinks, AKeptListWithATextThatIsNoUrlIsDroppedWhole) {
  // A kept list containing a non-URL text is dropped whole, leaving only the workspace load.
  ASSERT_TRUE(run.driver.open_urls({"velmiron://open?path=/first", "no url"}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(loads(), std::vector<std::string>{"https://work.example.com/workspace"});
}

}  // namespace
