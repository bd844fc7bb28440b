// A page command as a command handler receives it: the call record, with the calling webview, and the
// handler's type.
#pragma once

#include <functional>
#include <string>

#include "platform/invoke_resolver.hpp"
#include "platform/webview.hpp"
#include "platform/webview_config.hpp"

namespace platform {

// A page command as a command handler receives it.
struct Invoke {
  std::string command;  // the bare name for the application, the part after "|" for a component
  InvokeBody args;
  Headers headers;
  Webview webview;  // the calling webview
  InvokeResolver resolver;
  CommandScopes scopes;
};

// True when the handler took the call (it then answers through the resolver, now or later); false leaves
// the call, resolver included, to the caller.
using CommandHandler = std::function<bool(Invoke& call)>;

}  // namespace platform
