/*
 * Tests the browser sign-in flow: first the proof helpers that turn bytes into a URL-safe verifier
 * and its challenge, then the start and completion steps run against a headless app.
 * start_browser_sign_in stores a verifier in the PendingSignIn state and opens the workspace
 * handoff page with its challenge. complete takes the pending verifier, loads the completion page
 * into the main window with the form-encoded code, and shows that window. The fixture starts a
 * fresh harness per test and runs it to idle first; the failure cases cover the opener, a poisoned
 * state and a handoff address that cannot be built.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "harness.hpp"
#include "src/sign_in.hpp"
#include "support/form_urlencoded.hpp"

namespace {

using platform::headless::Driver;

// True when every character is a letter, digit, '-' or '_', the base64url alphabet without '='
// padding; an empty string also passes.
bool url_safe(const std::string& text) {
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// RFC 7636, appendix B.
TEST(SignInProof, MatchesTheRfcExample) {
  const std::array<std::uint8_t, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                               125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                               191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The verifier is the base64url text of the 32 octets, and the challenge is derived from that
  // text rather than from the raw bytes.
  const std::string verifier = sign_in::base64url(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(sign_in::challenge_of(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInProof, Base64UrlUsesTheUrlSafeAlphabetWithoutPadding) {
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xFF);
  std::array<std::uint8_t, 32> high{};
  high.fill(0xFB);  // 111110 111111 101111 111011: values 62 and 63 come out as "-" and "_"
  // 32 zero bytes are 256 bits: 42 full six-bit groups plus 4 leftover bits make 43 characters,
  // each 'A' for value 0, with no '=' padding.
  EXPECT_EQ(sign_in::base64url(zeros), std::string(43, 'A'));
  // The last two bytes give three characters: 18 high bits, the low two bits of the third one zero.
  EXPECT_EQ(sign_in::base64url(ones), std::string(42, '_') + "8");
  const std::string text = sign_in::base64url(high);
  EXPECT_EQ(text.size(), 43u);
  // The first three 0xFB bytes split into 62, 63, 47 and 59, which map to '-', '_', 'v' and '7'.
  EXPECT_EQ(text.substr(0, 4), "-_v7");
  EXPECT_TRUE(url_safe(text));
}

class SignIn : public ::testing::Test {
 protected:
  // Running to idle lets startup's setup create the main window and states before any test touches
  // them.
  void SetUp() override { ASSERT_TRUE(run.driver.run_until_idle()); }

  platform::AppHandle app() const { return run.handle(); }
  platform::State<sign_in::PendingSignIn>& pending() const { return app().state<sign_in::PendingSignIn>(); }
  // Copies the optional out while the lock is held, so the lock is released before the caller
  // inspects the value.
  std::optional<std::string> verifier() const { return pending().lock()->verifier; }
  // URLs handed to the external opener, in call order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& call : run.driver.opener_calls()) out.push_back(call.url);
    return out;
  }
  // Includes loads made during startup, which is why tests compare against a count taken
  // beforehand.
  std::vector<std::string> loads() const {
    std::vector<std::string> out;
    for (const auto& u : run.driver.window("main")->loads) out.emplace_back(u.href());
    return out;
  }
  // Confirms the window is really hidden, so a later visible flag can only have been set by
  // complete.
  void hide_main() {
    ASSERT_TRUE(app().get_window("main")->hide().ok());
    ASSERT_TRUE(run.driver.run_until_idle());
    ASSERT_FALSE(run.driver.window("main")->visible);
  }
  // code_form must already be form-encoded; the verifier is appended as is because it is URL-safe.
  static std::string completion(const std::string& code_form, const std::string& verifier) {
    return "https://work.example.com/auth/desktop?code=" + code_form + "&verifier=" + verifier;
  }

  harness::Running run = harness::start();
};

// Checks the verifier's shape, that the handoff carries exactly its challenge, and that a second
// start replaces the verifier.
TEST_F(SignIn, StartKeepsAVerifierAndOpensTheHandoffWithItsChallenge) {
  ASSERT_TRUE(sign_in::start_browser_sign_in(app(), pending()).ok());
  auto first = verifier();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 43u);
  EXPECT_TRUE(url_safe(*first));
  ASSERT_EQ(opened().size(), 1u);
  // The opener is called without a with value.
  EXPECT_FALSE(run.driver.opener_calls()[0].with.has_value());
  auto handoff = harness::url(opened()[0]);
  EXPECT_EQ(handoff.origin(), "https://work.example.com");
  EXPECT_EQ(handoff.pathname(), "/desktop/handoff");
  // Exactly one pair means nothing besides the challenge is sent to the handoff page.
  auto pairs = support::form_urlencoded::parse(handoff.query().value_or(""));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "challenge");
  EXPECT_EQ(pairs[0].second, sign_in::challenge_of(*first));
  EXPECT_EQ(pairs[0].second.size(), 43u);
  EXPECT_TRUE(url_safe(pairs[0].second));

  // A second start stores a new verifier and opens a second handoff; the exact string also shows
  // the challenge needs no escaping.
  ASSERT_TRUE(sign_in::start_browser_sign_in(app(), pending()).ok());
  auto second = verifier();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(opened().size(), 2u);
  EXPECT_EQ(opened()[1],
            "https://work.example.com/desktop/handoff?challenge=" + sign_in::challenge_of(*second));
}

TEST_F(SignIn, TheLatestStartIsCompletedOnceAndTheWindowAlwaysShown) {
  ASSERT_TRUE(sign_in::start_browser_sign_in(app(), pending()).ok());
  ASSERT_TRUE(sign_in::start_browser_sign_in(app(), pending()).ok());
  // Only the latest verifier counts; the first start's verifier was overwritten.
  const std::string second = *verifier();
  const std::size_t before = loads().size();

  hide_main();
  // Called while main is hidden, so the later visible check proves complete shows the window.
  sign_in::complete(app(), "abc");
  ASSERT_TRUE(run.driver.run_until_idle());
  ASSERT_EQ(loads().size(), before + 1);
  EXPECT_EQ(loads().back(), completion("abc", second));
  EXPECT_TRUE(run.driver.window("main")->visible);
  // The verifier is consumed, so the same callback cannot complete twice.
  EXPECT_FALSE(verifier().has_value());

  // A second callback finds nothing pending: it only shows the window.
  hide_main();
  sign_in::complete(app(), "abc");
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(loads().size(), before + 1);
  EXPECT_TRUE(run.driver.window("main")->visible);
}

TEST_F(SignIn, ACallbackWithoutAStartOnlyShowsTheWindow) {
  const std::size_t before = loads().size();
  hide_main();
  // Nothing is pending, so no page is loaded and only the window is shown.
  sign_in::complete(app(), "abc");
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(loads().size(), before);
  EXPECT_TRUE(run.driver.window("main")->visible);
}

TEST_F(SignIn, TheCodeIsWrittenInFormEncoding) {
  struct Case {
    std::string code;
    std::string form;
  };
  // Space becomes '+'; '&' and '=' are escaped so a code cannot add a verifier parameter of its
  // own; an empty code still yields "code="; '*', '-', '.' and '_' stay literal while '~' and
  // other punctuation are escaped; UTF-8 bytes are escaped one by one in uppercase hex; '+' and
  // '%' are escaped so they read back literally.
  const Case cases[] = {
      {"a b", "a+b"},
      {"x&verifier=forged", "x%26verifier%3Dforged"},
      {"", ""},
      {"*-._~!/?#", "*-._%7E%21%2F%3F%23"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"a+b%20", "a%2Bb%2520"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case starts afresh because complete consumes the pending verifier.
    ASSERT_TRUE(sign_in::start_browser_sign_in(app(), pending()).ok());
    const std::string v = *verifier();
    sign_in::complete(app(), c.code);
    ASSERT_TRUE(run.driver.run_until_idle());
    EXPECT_EQ(loads().back(), completion(c.form, v));
    // The page reads the code back exactly.
    auto pairs = support::form_urlencoded::parse(harness::url(loads().back()).query().value_or(""));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (support::form_urlencoded::Pair{"code", c.code}));
    EXPECT_EQ(pairs[1], (support::form_urlencoded::Pair{"verifier", v}));
  }
}

TEST_F(SignIn, AnOpenerFailureIsTheCommandsErrorAndTheVerifierStaysPending) {
  run.driver.fail("open_url", "no handler for https");
  auto started = sign_in::start_browser_sign_in(app(), pending());
  ASSERT_FALSE(started.ok());
  // The expected error comes from open_url under the same injected failure, so start must pass the
  // opener's error through unchanged.
  auto expected = app().open_url("https://work.example.com/");
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(started.error(), expected.error());
  EXPECT_NE(started.error().find("no handler for https"), std::string::npos);
  run.driver.clear_failures();

  // The verifier stored before the failed open is still pending, and a later callback completes
  // with it.
  const std::string v = verifier().value();
  sign_in::complete(app(), "abc");
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(loads().back(), completion("abc", v));
}

TEST_F(SignIn, APoisonedStateRefusesStartsAndCompletesWithoutAVerifier) {
  ASSERT_TRUE(sign_in::start_browser_sign_in(app(), pending()).ok());
  const std::size_t opened_before = opened().size();
  // Marks the state as left behind by a holder that failed while holding it.
  platform::poison_for_testing(pending());

  // A poisoned state is refused with a fixed message before anything is opened.
  auto started = sign_in::start_browser_sign_in(app(), pending());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "sign-in is unavailable");
  EXPECT_EQ(opened().size(), opened_before);

  const std::size_t before = loads().size();
  hide_main();
  // No usable verifier: nothing is loaded, yet the window is still shown.
  sign_in::complete(app(), "abc");
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(loads().size(), before);
  EXPECT_TRUE(run.driver.window("main")->visible);
  // The content stays as the failed holder left it.
  EXPECT_TRUE(pending().lock()->verifier.has_value());
}

TEST(SignInAddress, AnUnbuildableHandoffAddressIsRefusedButTheVerifierStays) {
  // A host containing a space cannot form a valid handoff URL.
  auto run = harness::start([](config::AppContext& c) { c.settings.workspace_host = "work example"; });
  ASSERT_TRUE(run.driver.run_until_idle());
  auto& pending = run.handle().state<sign_in::PendingSignIn>();
  const std::size_t opened = run.driver.opener_calls().size();
  auto started = sign_in::start_browser_sign_in(run.handle(), pending);
  ASSERT_FALSE(started.ok());
  // The address is rejected before the opener is reached, yet the verifier was already stored.
  EXPECT_EQ(started.error(), "invalid sign-in address");
  EXPECT_EQ(run.driver.opener_calls().size(), opened);
  EXPECT_TRUE(pending.lock()->verifier.has_value());
  // Without a completion address the callback loads nothing but still empties the state.
  const std::size_t before = run.driver.window("main")->loads.size();
  sign_in::complete(run.handle(), "abc");
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(run.driver.window("main")->loads.size(), before);
  EXPECT_FALSE(pending.lock()->verifier.has_value());
}

}  // namespace
