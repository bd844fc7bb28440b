// The freedesktop Application interface on the session bus: the running application owns the bus name of
// its identifier and serves Activate and Open at the object path derived from it; a launch of the
// application with URLs hands them over by calling Open there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace deep_link_receiver {

// "/" + the identifier with "." turned into "/" and "-" into "_".
std::string object_path_of(std::string_view identifier);

// The service's callbacks run on its own thread.
struct BusHandlers {
  std::function<void(std::vector<std::string> uris)> open;
  std::function<void()> activate;
};

// Owns the name and serves the interface from a thread of its own until destroyed. Only callers running as
// this process's user are served; others get an access-denied error.
class SessionBusService {
 public:
  // Fails when the bus cannot be reached or another connection owns the name.
  static support::Result<std::unique_ptr<SessionBusService>> start(std::string identifier,
                                                                   BusHandlers handlers);
  ~SessionBusService();  // releases the name and joins the thread
  SessionBusService(const SessionBusService&) = delete;
  SessionBusService& operator=(const SessionBusService&) = delete;

  struct Impl;

 private:
  explicit SessionBusService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class HandOver {
  kDelivered,  // the running application took the URLs
  kNoOwner,    // nobody owns the name: no instance runs
};

// Calls Open on the owner of the identifier's name, without starting one through bus activation. Errors
// for a bus that cannot be reached or an owner that refuses.
support::Result<HandOver> hand_over(std::string_view identifier, const std::vector<std::string>& uris);

}  // namespace deep_link_receiver
