// The updater registered as a component of an application on the headless backend.
#include <gtest/gtest.h>

#include <memory>

#include "components/updater/component.hpp"
#include "config/context.hpp"
#include "platform/headless/headless.hpp"

namespace {

struct Running {
  platform::headless::Driver driver;
  platform::App app;
};

Running build(std::optional<nlohmann::json> section) {
  auto context = config::build_app_context();
  EXPECT_TRUE(context.ok());
  auto shared = std::make_shared<config::AppContext>(std::move(context).value());
  if (section) {
    shared->config.plugins["updater"] = *section;
  } else {
    shared->config.plugins.erase("updater");
  }
  platform::AppBuilder builder;
  builder.context(std::shared_ptr<const config::AppContext>(shared));
  auto h = platform::headless::create({});
  auto driver = h.driver;
  auto app = std::move(builder).build(std::move(h.backend));
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  return Running{driver, std::move(app).value()};
}

TEST(UpdaterComponent, RegistersFromTheBuiltInSection) {
  auto running = build(config::build_app_context()->config.plugins.at("updater"));
  auto handle = running.app.handle();
  auto before = updater::create(handle);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "the updater component is not registered");

  ASSERT_TRUE(handle.register_component(updater::component()).ok());
  auto* state = handle.try_state<updater::RegisteredSettings>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->lock()->settings.endpoints.size(), 1u);
  // This test program is not inside an application bundle: no updater, as for an installed executable.
  auto made = updater::create(handle);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "Failed to determine updater package extract path.");
}

TEST(UpdaterComponent, AMalformedSectionFailsTheRegistration) {
  struct Case {
    std::optional<nlohmann::json> section;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {nlohmann::json{{"endpoints", {"http://velmiron.com/u"}}, {"pubkey", "k"}},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {nlohmann::json(nullptr), "invalid type: null, expected an object"},
      {nlohmann::json::object(), "missing field `pubkey`"},
      {std::nullopt, "invalid type: null, expected an object"},
  };
  for (const auto& c : cases) {
    auto running = build(c.section);
    auto registered = running.app.handle().register_component(updater::component());
    ASSERT_FALSE(registered.ok());
    EXPECT_NE(registered.error().find("invalid `updater` settings: " + c.reason), std::string::npos)
        << registered.error();
    EXPECT_EQ(running.app.handle().try_state<updater::RegisteredSettings>(), nullptr);
  }
}

}  // namespace
