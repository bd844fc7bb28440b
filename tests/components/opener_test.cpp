#include "components/opener/opener.hpp"

#include <gtest/gtest.h>

#include "tests/shell/bridge_fixture.hpp"

namespace {

using shell_test::BridgeApp;

TEST(Opener, OpensWhatItsScopeAdmits) {
  BridgeApp app;
  app.open("main");
  auto open = app.call("main", "plugin:opener|open_url", {{"url", "https://example.com/a"}});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->body, "null");
  auto mail = app.call("main", "plugin:opener|open_url", {{"url", "mailto:a@b.c"}});
  EXPECT_EQ(mail->body, "null");
  auto ftp = app.call("main", "plugin:opener|open_url", {{"url", "ftp://example.com/f"}});
  EXPECT_EQ(ftp->shell_response, "error");
  EXPECT_EQ(ftp->json(), "Not allowed to open url ftp://example.com/f");
  ASSERT_EQ(app.driver().opener_calls().size(), 2u);
  EXPECT_EQ(app.driver().opener_calls()[0].url, "https://example.com/a");
}

}  // namespace
