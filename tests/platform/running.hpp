// An application built on the headless backend, with the driver that acts on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/app.hpp"
#include "platform/headless/headless.hpp"

namespace platform_test {

inline support::Url url(const std::string& text) {
  return support::Url::parse(text).value();
}

struct Running {
  platform::headless::Driver driver;
  platform::App app;
  platform::AppHandle handle() const { return app.handle(); }
};

// Builds the application; its loop has not started yet.
inline Running build_app(platform::AppBuilder builder, platform::headless::Options options = {}) {
  auto h = platform::headless::create(std::move(options));
  platform::headless::Driver driver = h.driver;
  auto app = std::move(builder).build(std::move(h.backend));
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  return Running{driver, std::move(app).value()};
}

}  // namespace platform_test
