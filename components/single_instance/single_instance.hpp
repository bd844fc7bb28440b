// One running instance per user. At start-up the guard tries to hand the launch over to an instance that
// listens on a Unix-domain socket named after the application identifier; when one answers, this process
// sends its working folder and arguments and ends with status 0 before any window exists. Otherwise it
// removes a stale socket file and listens on it for the life of the process, calling back for every later
// launch that reaches it. The exit hook removes the socket file.
//
// /tmp is shared by every local user: both sides check that the process at the other end of the socket
// runs as this process's user, so another user's socket can neither take this user's launches nor stop
// them from starting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/single_instance/message.hpp"
#include "platform/app.hpp"

namespace single_instance {

// Called on a worker of the async run time for every launch handed over to this instance.
using Callback = std::function<void(const platform::AppHandle& app, std::vector<std::string> arguments,
                                    std::string working_folder)>;

struct Options {
  // The socket's path; by default socket_path() of the context's identifier.
  std::function<std::string(const platform::AppHandle&)> path;
  // What a launch sends; by default this process's own.
  std::function<std::string()> working_folder = current_working_folder;
  std::function<std::vector<std::string>()> arguments = current_arguments;
  // A connection that sends nothing for this long before its end is dropped, so that one peer that
  // never finishes cannot hold up every later hand-over.
  std::chrono::milliseconds read_limit = std::chrono::seconds(2);
  // The debug diagnostics; by default they go nowhere.
  std::function<void(const std::string&)> diagnostics;
};

// The guard: its start-up hook hands over or listens, its exit hook removes the socket file, and before a
// restart it stops listening so that the new process takes the socket over instead of handing its launch
// to this one.
platform::Component component(Callback callback, Options options = {});

}  // namespace single_instance
