// The command dispatcher of the page commands and its route table.
#pragma once

#include <span>
#include <string_view>

#include "platform/app.hpp"

namespace velmiron_desktop {

// Where a page command runs: at once on the main thread, or as a task on the async run time.
enum class Runs { kMainThread, kAsyncWorker };

// One page command routed to its operation. `serve` reads the arguments, runs the operation and answers
// through the call's resolver, exactly once.
struct CommandRoute {
  std::string_view name;
  Runs runs;
  void (*serve)(platform::Invoke& call);
};

// The page commands whose operations the program has, in matching order.
std::span<const CommandRoute> command_routes();

// Finds the call's command among `routes`, matching length then bytes, case-sensitively. A main-thread
// command is served before this returns; an asynchronous one is moved whole into a pool task before any
// argument is read. False, with the call left untouched, when no route has the name.
bool dispatch(std::span<const CommandRoute> routes, platform::Invoke& call);

// The application's command handler for bare command names.
bool dispatch_command(platform::Invoke& call);

}  // namespace velmiron_desktop
