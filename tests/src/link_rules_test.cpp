#include <gtest/gtest.h>

#include <string>

#include "src/main_window.hpp"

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
    case Destination::InApp:
      return "InApp";
    case Destination::SignIn:
      return "SignIn";
    case Destination::Browser:
      return "Browser";
    case Destination::Blocked:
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
      {"https://work.example.com/workspace", Destination::InApp},
      {"https://work.example.com/", Destination::InApp},
      {"https://work.example.com/projects/7?tab=board#top", Destination::InApp},
      {"https://work.example.com:8443/x", Destination::InApp},
      {"https://user:pw@work.example.com/x", Destination::InApp},
      {"HTTPS://WORK.EXAMPLE.COM/Workspace", Destination::InApp},
      {"https://work.example.com:443/x", Destination::InApp},
      {"https://work.example.com:80/x", Destination::InApp},
      // The parser maps the host to its ASCII form first: full-width letters and escapes are the same host.
      {"https://\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92\xef\xbd\x8b.example.com/", Destination::InApp},
      {"https://work%2Eexample.com/", Destination::InApp},
      {"https://w\xc3\xb6rk.example.com/", Destination::Browser},
      {"About:Blank", Destination::InApp},
      {"about:blank", Destination::InApp},
      {"blob:https://work.example.com/1b2c", Destination::InApp},
      {"data:text/html,hi", Destination::InApp},
      // Close to the workspace, but not it.
      {"https://work.example.com./workspace", Destination::Browser},
      {"https://sub.work.example.com/workspace", Destination::Browser},
      {"http://work.example.com/workspace", Destination::Browser},
      {"https://example.org/", Destination::Browser},
      {"mailto:someone@example.com", Destination::Browser},
      {"tel:+15551234", Destination::Browser},
      // Schemes that are never opened, the application's own deep-link scheme included.
      {"file:///etc/passwd", Destination::Blocked},
      {"javascript:alert(1)", Destination::Blocked},
      {"ftp://example.com/login", Destination::Blocked},
      {"ws://work.example.com/socket", Destination::Blocked},
      {"velmiron://open?path=/x", Destination::Blocked},
      // Public-site sign-in pages, both host forms, with and without the locale prefix.
      {"https://example.com/login", Destination::SignIn},
      {"https://www.example.com/login", Destination::SignIn},
      {"https://example.com/login/", Destination::SignIn},
      {"https://example.com/login/step-2", Destination::SignIn},
      {"https://example.com/register", Destination::SignIn},
      {"https://example.com/verify-otp", Destination::SignIn},
      {"https://example.com/fr/login", Destination::SignIn},
      {"https://www.example.com/fr/reset-password/abc", Destination::SignIn},
      {"https://example.com/forgot-password?x=1", Destination::SignIn},
      {"https://EXAMPLE.com/login", Destination::SignIn},
      {"https://example.com/a/../login", Destination::SignIn},
      {"https://user:pw@example.com:8443/login", Destination::SignIn},
      {"https://example.com:443/reset-password/", Destination::SignIn},
      {"https://www.example.com/verify-otp/x?y#z", Destination::SignIn},
      {"https://example.com/login?next=/pricing#top", Destination::SignIn},
      {"https://example.com/fr/forgot-password", Destination::SignIn},
      {"https://example.com/fr/login/", Destination::SignIn},
      // Other public-site pages go to the browser.
      {"https://example.com/fr", Destination::Browser},
      {"https://example.com/fr/", Destination::Browser},
      {"https://example.com/", Destination::Browser},
      {"https://example.com/loginx", Destination::Browser},
      {"https://example.com/Login", Destination::Browser},
      {"https://example.com/log%69n", Destination::Browser},
      {"https://example.com/fr/fr/login", Destination::Browser},
      {"https://example.com/fred", Destination::Browser},
      {"https://example.com/fr-ca/login", Destination::Browser},
      {"https://example.com/pricing", Destination::Browser},
      {"http://example.com/login", Destination::Browser},
      {"https://example.com./login", Destination::Browser},
      {"https://sub.example.com/login", Destination::Browser},
      {"HTTP://EXAMPLE.COM/login", Destination::Browser},
      {"https://example.com/LOGIN", Destination::Browser},
      {"https://example.com//login", Destination::Browser},
      {"https://example.com/fr//login", Destination::Browser},
      {"https://example.com/frlogin", Destination::Browser},
      {"https://example.com/fr%2Flogin", Destination::Browser},
      {"https://example.com/en/login", Destination::Browser},
      {"https://example.com/x/login", Destination::Browser},
      {"https://example.com/register-now", Destination::Browser},
      {"https://example.com?login", Destination::Browser},
      {"https://example.com/#/login", Destination::Browser},
      {"wss://work.example.com/socket", Destination::Blocked},
      {"chrome://settings", Destination::Blocked},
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
