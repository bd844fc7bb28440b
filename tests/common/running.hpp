// Test helpers shared by the test folders: an application built on the headless backend.
#pragma once

#include "platform/app.hpp"
#include "platform/headless/headless.hpp"

namespace test_common {

// The application and the driver that acts on it in place of a user and a window system.
struct Running {
  platform::headless::Driver driver;
  platform::App app;
  platform::AppHandle handle() const { return app.handle(); }
};

}  // namespace test_common
