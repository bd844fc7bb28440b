#include "components/notification/identity.hpp"

namespace notification {

std::string main_bundle_identifier(std::string_view configured, const AppRegistry& registry) {
  if (registry && registry(configured)) return std::string(configured);
  return std::string(kFallbackIdentity);
}

}  // namespace notification
