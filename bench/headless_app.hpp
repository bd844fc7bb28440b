// The application as it starts, with its platform components and built-in configuration, on the headless
// backend: the setting of the benchmarks that go through the dispatcher.
#pragma once

#include <memory>
#include <utility>

#include "config/context.hpp"
#include "platform/headless/headless.hpp"
#include "src/startup.hpp"
#include "tests/common/places.hpp"

namespace bench {

struct Running {
  platform::headless::Driver driver;
  platform::App app;
};

inline Running start() {
  auto headless = platform::headless::create();
  auto owned = std::make_shared<std::unique_ptr<platform::Backend>>(std::move(headless.backend));
  velmiron_desktop::Startup s;
  s.components = velmiron_desktop::platform_components(/*session_bus=*/false, test_common::private_places());
  s.backend = [owned]() -> support::Result<std::unique_ptr<platform::Backend>> { return std::move(*owned); };
  s.build_context = [] { return config::build_app_context(); };
  Running r{headless.driver, velmiron_desktop::start(std::move(s))};
  r.driver.run_until_idle();
  return r;
}

}  // namespace bench
