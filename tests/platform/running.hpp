// An application built on the headless backend, with the driver that acts on it.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "platform/app.hpp"
#include "platform/headless/headless.hpp"
#include "tests/common/running.hpp"
#include "tests/common/url.hpp"

namespace platform_test {

using test_common::Running;
using test_common::url;

// Builds the application; its loop has not started yet.
inline Running build_app(platform::AppBuilder builder, platform::headless::Options options = {}) {
  auto h = platform::headless::create(std::move(options));
  platform::headless::Driver driver = h.driver;
  auto app = std::move(builder).build(std::move(h.backend));
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  return Running{driver, std::move(app).value()};
}

}  // namespace platform_test
