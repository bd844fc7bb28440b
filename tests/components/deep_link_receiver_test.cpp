// The deep-link receiver on the headless backend: which launch arguments are URLs, and where the launch's
// own URLs go when no instance takes them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/deep_link/receiver.hpp"
#include "components/deep_link/session_bus.hpp"
#include "config/context.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"

namespace {

using deep_link_receiver::scheme_urls;
using Strings = std::vector<std::string>;

TEST(DeepLinkReceiver, LaunchArgumentsOfTheSchemeAreUrls) {
  struct Case {
    Strings arguments;
    Strings urls;
  };
  const Case cases[] = {
      {{"velmiron-desktop"}, {}},
      {{"velmiron://open?path=/x"}, {}},  // the program itself is never a URL
      {{"prog", "velmiron://open?path=/x"}, {"velmiron://open?path=/x"}},
      {{"prog", "VELMIRON:open", "Velmiron://auth/callback?code=1"},
       {"VELMIRON:open", "Velmiron://auth/callback?code=1"}},
      {{"prog", "--flag", "velmiron", "velmironx://a", "https://x/", "/tmp/velmiron:x"}, {}},
      {{"prog", "velmiron:", "velmiron:x"}, {"velmiron:", "velmiron:x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheme_urls(c.arguments, {"velmiron"}), c.urls) << c.arguments.back();
  }
  EXPECT_EQ(scheme_urls({"prog", "a:1", "b:2", "c:3"}, {"b", "a"}), (Strings{"a:1", "b:2"}));
  EXPECT_TRUE(scheme_urls({"prog", "velmiron://x"}, {}).empty());
}

TEST(DeepLinkReceiver, ObjectPathFollowsTheIdentifier) {
  EXPECT_EQ(deep_link_receiver::object_path_of("com.velmiron.app"), "/com/velmiron/app");
  EXPECT_EQ(deep_link_receiver::object_path_of("com.example-app.desk"), "/com/example_app/desk");
}

struct Built {
  platform::headless::Driver driver;
  platform::App app;
};

Built build(deep_link_receiver::Options options) {
  auto context = config::build_app_context();
  EXPECT_TRUE(context.ok());
  auto headless = platform::headless::create();
  platform::AppBuilder builder;
  builder.context(std::make_shared<const config::AppContext>(std::move(context).value()));
  builder.component(deep_link_receiver::component(std::move(options)));
  auto app = std::move(builder).build(std::move(headless.backend));
  EXPECT_TRUE(app.ok());
  return Built{headless.driver, std::move(app).value()};
}

TEST(DeepLinkReceiver, ALaunchWithUrlsAndNoInstanceDeliversThemItselfBeforeTheLoop) {
  deep_link_receiver::Options options;
  options.session_bus = false;
  options.arguments = [] { return Strings{"prog", "--x", "velmiron://open?path=/a", "velmiron://b"}; };
  auto built = build(std::move(options));
  EXPECT_FALSE(built.app.ended_during_startup().has_value());
  auto kept = deep_link_receiver::kept_urls(built.app.handle());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, std::optional<Strings>(Strings{"velmiron://open?path=/a", "velmiron://b"}));
}

TEST(DeepLinkReceiver, WithoutUrlsNothingIsKept) {
  deep_link_receiver::Options options;
  options.session_bus = false;
  options.arguments = [] { return Strings{"prog"}; };
  auto built = build(std::move(options));
  auto kept = deep_link_receiver::kept_urls(built.app.handle());
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->has_value());
}

TEST(DeepLinkReceiver, WithoutTheBusALaterLaunchsLinksComeWithItsArguments) {
  deep_link_receiver::Options options;
  options.session_bus = false;
  options.arguments = [] { return Strings{"prog"}; };
  auto built = build(std::move(options));
  ASSERT_TRUE(built.driver.run_until_idle());
  deep_link_receiver::launch_handed_over(built.app.handle(), {"prog", "--x", "https://a.test/"});
  ASSERT_TRUE(built.driver.run_until_idle());
  EXPECT_FALSE(deep_link_receiver::kept_urls(built.app.handle())->has_value()) << "a launch without links";
  deep_link_receiver::launch_handed_over(built.app.handle(), {"prog", "VELMIRON://open?path=/p", "x"});
  ASSERT_TRUE(built.driver.run_until_idle());
  EXPECT_EQ(*deep_link_receiver::kept_urls(built.app.handle()),
            std::optional<Strings>(Strings{"VELMIRON://open?path=/p"}));
}

TEST(DeepLinkReceiver, TheKeptListIsAnErrorWithoutAReceiver) {
  auto headless = platform::headless::create();
  auto app = platform::AppBuilder().build(std::move(headless.backend));
  ASSERT_TRUE(app.ok());
  EXPECT_FALSE(deep_link_receiver::kept_urls(app->handle()).ok());
}

}  // namespace
