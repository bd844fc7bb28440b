// The update test server's record of the requests it has seen, read over https as a client of it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "components/updater/http.hpp"
#include "tests/components/updater/fixtures.hpp"

namespace updater_test {

// Every request the server has logged so far (its /log), oldest first; nothing when it cannot be read.
inline std::optional<nlohmann::json> server_log(const UpdateServer& server) {
  std::string body;
  updater::http::ClientSettings settings;
  settings.trust_anchor_file = server.certificate();
  updater::http::Request request;
  request.url = server.url("/log");
  request.accept = "application/json";
  request.settings = &settings;
  request.on_chunk = [&](std::string_view c) {
    body.append(c);
    return true;
  };
  if (!updater::http::get(request).ok()) return std::nullopt;
  return nlohmann::json::parse(body);
}

}  // namespace updater_test
