// The identity a system that attributes notifications by the main bundle gets: the configured identifier
// when its application registry knows it, the fallback otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/notification/identity.hpp"

namespace {

TEST(NotificationIdentity, TheRegistryDecidesBetweenTheIdentifierAndTheFallback) {
  std::vector<std::string> asked;
  auto registry = [&](const std::vector<std::string>& known) {
    return [&asked, known](std::string_view id) {
      asked.emplace_back(id);
      return std::find(known.begin(), known.end(), id) != known.end();
    };
  };
  EXPECT_EQ(notification::main_bundle_identifier("com.velmiron.desktop", registry({"com.velmiron.desktop"})),
            "com.velmiron.desktop");
  EXPECT_EQ(notification::main_bundle_identifier("com.velmiron.desktop", registry({"com.other.app"})),
            "com.apple.Terminal");
  EXPECT_EQ(notification::main_bundle_identifier("com.velmiron.desktop", {}), "com.apple.Terminal");
  EXPECT_EQ(asked, (std::vector<std::string>{"com.velmiron.desktop", "com.velmiron.desktop"}))
      << "the registry is asked for the configured identifier";
}

}  // namespace
