// Test helpers shared by the test folders: an address from a text the test knows to be valid.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "support/url.hpp"

namespace test_common {

// The parsed address; a text that does not parse fails the test that wrote it.
inline support::Url url(std::string_view text) {
  auto parsed = support::Url::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return std::move(parsed).value();
}

}  // namespace test_common
