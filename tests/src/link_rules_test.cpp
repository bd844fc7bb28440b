#include <gtest/gtest.h>

#include <string>

#include "src/link_rules.hpp"

namespace {

using main_window::Destination;

config::Settings hosts() {
  config::Settings s = config::Settings::defaults();
  s.workspace_host = "work.example.com";
  s.public_site_host = "example.com";
  s.public_site_web_host = "www.example.com";
  return s;
}
const config::Settings kHosts = hosts();

const char* name(Destination d) {
  switch (d) {
    case Destination::kInApp:
      return "InApp";
    case Destination::kSignIn:
      return "SignIn";
    case Destination::kBrowser:
      return "Browser";
    case Destination::kBlocked:
      return "Blocked";
  }
  return "?";
}

support::Url parse(const std::string& text) {
  auto url = support::Url::parse(text);
  EXPECT_TRUE(url.ok()) << text;
  return std::move(url).value();
}

TEST(Destination, ClassifiesAddresses) {
  struct Case {
    const char* address;
    Destination want;
  };
  const Case cases[] = {
      // The workspace origin, whatever the path, query, fragment, port, user information or letter case.
      {"https://work.example.com/workspace", Destination::kInApp},
      {"https://work.example.com/", Destination::kInApp},
      {"https://work.example.com/projects/7?tab=board#top", Destination::kInApp},
      {"https://work.example.com:8443/x", Destination::kInApp},
      {"https://user:pw@work.example.com/x", Destination::kInApp},
      {"HTTPS://WORK.EXAMPLE.COM/Workspace", Destination::kInApp},
      {"https://work.example.com:443/x", Destination::kInApp},
      {"https://work.example.com:80/x", Destination::kInApp},
      // The parser maps the host to its ASCII form first: full-width letters and escapes are the same host.
      {"https://\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92\xef\xbd\x8b.example.com/", Destination::kInApp},
      {"https://work%2Eexample.com/", Destination::kInApp},
      {"https://w\xc3\xb6rk.example.com/", Destination::kBrowser},
      {"About:Blank", Destination::kInApp},
      {"about:blank", Destination::kInApp},
      {"blob:https://work.example.com/1b2c", Destination::kInApp},
      {"data:text/html,hi", Destination::kInApp},
      // Close to the workspace, but not it.
      {"https://work.example.com./workspace", Destination::kBrowser},
      {"https://sub.work.example.com/workspace", Destination::kBrowser},
      {"http://work.example.com/workspace", Destination::kBrowser},
      {"https://example.org/", Destination::kBrowser},
      {"mailto:someone@example.com", Destination::kBrowser},
      {"tel:+15551234", Destination::kBrowser},
      // Schemes that are never opened, the application's own deep-link scheme included.
      {"file:///etc/passwd", Destination::kBlocked},
      {"javascript:alert(1)", Destination::kBlocked},
      {"ftp://example.com/login", Destination::kBlocked},
      {"ws://work.example.com/socket", Destination::kBlocked},
      {"velmiron://open?path=/x", Destination::kBlocked},
      // Public-site sign-in pages, both host forms, with and without the locale prefix.
      {"https://example.com/login", Destination::kSignIn},
      {"https://www.example.com/login", Destination::kSignIn},
      {"https://example.com/login/", Destination::kSignIn},
      {"https://example.com/login/step-2", Destination::kSignIn},
      {"https://example.com/register", Destination::kSignIn},
      {"https://example.com/verify-otp", Destination::kSignIn},
      {"https://example.com/fr/login", Destination::kSignIn},
      {"https://www.example.com/fr/reset-password/abc", Destination::kSignIn},
      {"https://example.com/forgot-password?x=1", Destination::kSignIn},
      {"https://EXAMPLE.com/login", Destination::kSignIn},
      {"https://example.com/a/../login", Destination::kSignIn},
      {"https://user:pw@example.com:8443/login", Destination::kSignIn},
      {"https://example.com:443/reset-password/", Destination::kSignIn},
      {"https://www.example.com/verify-otp/x?y#z", Destination::kSignIn},
      {"https://example.com/login?next=/pricing#top", Destination::kSignIn},
      {"https://example.com/fr/forgot-password", Destination::kSignIn},
      {"https://example.com/fr/login/", Destination::kSignIn},
      // Other public-site pages go to the browser.
      {"https://example.com/fr", Destination::kBrowser},
      {"https://example.com/fr/", Destination::kBrowser},
      {"https://example.com/", Destination::kBrowser},
      {"https://example.com/loginx", Destination::kBrowser},
      {"https://example.com/Login", Destination::kBrowser},
      {"https://example.com/log%69n", Destination::kBrowser},
      {"https://example.com/fr/fr/login", Destination::kBrowser},
      {"https://example.com/fred", Destination::kBrowser},
      {"https://example.com/fr-ca/login", Destination::kBrowser},
      {"https://example.com/pricing", Destination::kBrowser},
      {"http://example.com/login", Destination::kBrowser},
      {"https://example.com./login", Destination::kBrowser},
      {"https://sub.example.com/login", Destination::kBrowser},
      {"HTTP://EXAMPLE.COM/login", Destination::kBrowser},
      {"https://example.com/LOGIN", Destination::kBrowser},
      {"https://example.com//login", Destination::kBrowser},
      {"https://example.com/fr//login", Destination::kBrowser},
      {"https://example.com/frlogin", Destination::kBrowser},
      {"https://example.com/fr%2Flogin", Destination::kBrowser},
      {"https://example.com/en/login", Destination::kBrowser},
      {"https://example.com/x/login", Destination::kBrowser},
      {"https://example.com/register-now", Destination::kBrowser},
      {"https://example.com?login", Destination::kBrowser},
      {"https://example.com/#/login", Destination::kBrowser},
      {"wss://work.example.com/socket", Destination::kBlocked},
      {"chrome://settings", Destination::kBlocked},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(name(main_window::destination(parse(c.address), kHosts)), name(c.want)) << c.address;
  }
}

TEST(WorkspaceUrl, BuildsOnlyValidPaths) {
  for (const char* bad : {"", "workspace", "//example", "/a\\b", "\\", "/x?q=\\"}) {
    EXPECT_FALSE(main_window::is_workspace_path(bad)) << bad;
    EXPECT_FALSE(main_window::workspace_url(bad, kHosts).has_value()) << bad;
  }
  auto root = main_window::workspace_url("/", kHosts);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->href(), "https://work.example.com/");

  auto full = main_window::workspace_url("/x?y=1#z", kHosts);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->pathname(), "/x");
  EXPECT_EQ(full->query(), "y=1");
  EXPECT_EQ(full->fragment(), "z");
  EXPECT_EQ(full->hostname(), "work.example.com");

  // The character rule passes, the built address does not parse.
  config::Settings bad_host = kHosts;
  bad_host.workspace_host = "bad host";
  EXPECT_TRUE(main_window::is_workspace_path("/x"));
  EXPECT_FALSE(main_window::workspace_url("/x", bad_host).has_value());
}

TEST(RouteOf, KeepsPathAndQueryDropsFragment) {
  EXPECT_EQ(main_window::route_of(parse("https://work.example.com/projects/7?tab=board#top")),
            "/projects/7?tab=board");
  EXPECT_EQ(main_window::route_of(parse("https://work.example.com/projects/7?")), "/projects/7?");
  EXPECT_EQ(main_window::route_of(parse("https://work.example.com/projects/7#x")), "/projects/7");
  EXPECT_EQ(main_window::route_of(parse("https://work.example.com//evil.com/x")), "//evil.com/x");
}

}  // namespace
