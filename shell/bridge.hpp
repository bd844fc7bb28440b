// The command bridge: the only way from a page to the native side. Each webview gets the bridge's scripts,
// the "ipc" scheme handler and the "ipc" script-message handler; every call then passes the invoke-key
// check and the permission grant before it is routed to a shell component or the application's handler.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/context.hpp"
#include "config/permissions/command_key.hpp"
#include "platform/app.hpp"
#include "shell/channel.hpp"
#include "shell/invoke_key.hpp"
#include "shell/invoke_request.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/page_events.hpp"
#include "support/result.hpp"

namespace shell {

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Draws the per-launch invoke key; without a working random source there is no bridge (and no start).
  static support::Result<std::shared_ptr<Bridge>> create(std::shared_ptr<const config::AppContext> context,
                                                         const RandomSource& random = system_random);

  const std::string& invoke_key() const { return key_; }
  const std::shared_ptr<PageEvents>& events() const { return events_; }
  const std::shared_ptr<ChannelStore>& channels() const { return channels_; }

  // The webview initializer: the bridge's scripts in order, and both handlers.
  void initialize_webview(const platform::Window& window, platform::WebviewConfig& config);

  void on_scheme_request(const platform::Webview& webview, platform::SchemeRequest request,
                         platform::SchemeResponder responder);
  void on_script_message(const platform::Webview& webview, const platform::ScriptMessage& message);

  // Call handling, on the main thread: classify the caller, check the key and the grant, route. `reply`
  // gets the command's answer once, from whichever thread gives it; a call with a wrong key never does.
  void handle(const platform::Webview& webview, InvokeRequest&& request,
              platform::InvokeResolver::Send reply);

 private:
  Bridge(std::shared_ptr<const config::AppContext> context, std::string key);
  void route(const platform::Webview& webview, const config::CommandKey& key, InvokeRequest& request,
             platform::InvokeResolver&& resolver, platform::CommandScopes&& scopes);

  std::shared_ptr<const config::AppContext> context_;
  std::string key_;
  config::PageClassifier classifier_;
  std::shared_ptr<PageEvents> events_;
  std::shared_ptr<ChannelStore> channels_;
  ipc::OriginCache origins_;
  // Replies of calls refused for a wrong key, kept unanswered (see handle).
  std::mutex parked_mutex_;
  std::deque<platform::InvokeResolver::Send> parked_;
};

// Adds the bridge, its event hub and the shell's command groups (path, event, window, webview and the
// channel fetch) to an application being built, with `context` as its context. Register the program's own
// components before: the shell's page scripts come after theirs.
support::Result<std::shared_ptr<Bridge>> install(platform::AppBuilder& builder,
                                                 std::shared_ptr<const config::AppContext> context,
                                                 const RandomSource& random = system_random);

}  // namespace shell
