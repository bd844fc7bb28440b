#include "shell/bridge.hpp"

#include <cstdio>

#include "shell/components.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/json_reader.hpp"
#include "shell/page_scripts.hpp"

namespace shell {
namespace {

constexpr std::size_t kMaxParkedReplies = 64;

// A scheme request's responder that, dropped unanswered (a wrong-key call's parked reply that a later one
// pushed out), answers with the bridge's own headers like every other reply: without the CORS headers the
// page's fetch fails, and the page would go over to script messages for good.
class BridgeResponder {
 public:
  explicit BridgeResponder(platform::SchemeResponder responder) : responder_(std::move(responder)) {}
  BridgeResponder(BridgeResponder&&) noexcept = default;
  BridgeResponder& operator=(BridgeResponder&&) noexcept = default;
  BridgeResponder(const BridgeResponder&) = delete;
  BridgeResponder& operator=(const BridgeResponder&) = delete;
  ~BridgeResponder() {
    if (!responder_.answered())
      responder_.respond(ipc::server_error("the request was dropped without an answer"));
  }
  void respond(platform::SchemeResponse response) { responder_.respond(std::move(response)); }

 private:
  platform::SchemeResponder responder_;
};

std::string not_found(std::string_view what) {
  return "Command " + std::string(what) + " not found";
}

// The scopes a call carries: the component's global scope and those of the entries that admitted it.
platform::CommandScopes scopes_of(const config::AccessAuthority& authority, std::string_view component,
                                  const config::AdmittedGrants& grants) {
  platform::CommandScopes scopes;
  auto add = [&](const config::Scope& scope) {
    scopes.allow.insert(scopes.allow.end(), scope.allow.begin(), scope.allow.end());
    scopes.deny.insert(scopes.deny.end(), scope.deny.begin(), scope.deny.end());
  };
  if (!component.empty()) {
    if (const config::Scope* global = authority.global_scope(component)) add(*global);
  }
  for (const config::CommandGrant& grant : grants) {
    if (!grant.scope_id) continue;
    if (const config::Scope* scope = authority.command_scope(*grant.scope_id)) add(*scope);
  }
  return scopes;
}

}  // namespace

Bridge::Bridge(std::shared_ptr<const config::AppContext> context, std::string key)
    : context_(std::move(context)),
      key_(std::move(key)),
      classifier_(context_->config.build.frontend_location, {}),
      events_(std::make_shared<PageEvents>()),
      channels_(std::make_shared<ChannelStore>()) {}

support::Result<std::shared_ptr<Bridge>> Bridge::create(std::shared_ptr<const config::AppContext> context,
                                                        const RandomSource& random) {
  if (!context) return support::Error("the bridge needs the application context");
  if (!std::holds_alternative<config::BrownfieldPattern>(context->config.app.security.pattern)) {
    return support::Error("only the brownfield bridge pattern is supported");
  }
  auto key = make_invoke_key(random);
  if (!key) return support::Error("failed to create the invoke key: " + key.error());
  return std::shared_ptr<Bridge>(new Bridge(std::move(context), std::move(*key)));
}

void Bridge::initialize_webview(const platform::Window& window, platform::WebviewConfig& config) {
  scripts::BridgeSettings settings;
  settings.invoke_key = key_;
  settings.window_label = window.label();
  settings.webview_label = window.label();
  settings.freeze_prototype = context_->config.app.security.freeze_prototype;
  for (std::string& source : scripts::bridge_scripts(settings)) {
    config.user_scripts.push_back(platform::UserScript{std::move(source), true});
  }
  std::weak_ptr<Bridge> weak = weak_from_this();
  config.schemes.push_back({"ipc", [weak](const platform::Webview& webview, platform::SchemeRequest request,
                                          platform::SchemeResponder responder) {
                              if (auto bridge = weak.lock()) {
                                bridge->on_scheme_request(webview, std::move(request), std::move(responder));
                              } else {
                                responder.respond(ipc::server_error("failed to acquire webview reference"));
                              }
                            }});
  config.script_message_handlers.push_back(
      {"ipc", [weak](const platform::Webview& webview, const platform::ScriptMessage& message) {
         if (auto bridge = weak.lock()) bridge->on_script_message(webview, message);
       }});
  // A page's listeners end with it: the new document registers its own at load. Left behind, the old
  // ones would pile up with every reload, and one for a window's close request would keep the window
  // from closing.
  config.on_new_document = [weak](const platform::Webview& webview) {
    if (auto bridge = weak.lock()) bridge->events()->registry().forget_webview(webview.label());
  };
}

void Bridge::on_scheme_request(const platform::Webview& webview, platform::SchemeRequest request,
                               platform::SchemeResponder responder) {
  const std::string_view method = request.method;
  if (method == std::string_view("OPTIONS")) {
    responder.respond(ipc::options_reply());
    return;
  }
  if (method != std::string_view("POST")) {
    responder.respond(ipc::method_not_allowed());
    return;
  }
  if (webview.app_handle().window_id(webview.label()) != webview.id()) {
    responder.respond(ipc::server_error("failed to acquire webview reference"));
    return;
  }
  InvokeRequest call;
  if (auto parsed = ipc::parse_request(std::move(request), call, &origins_, key_); !parsed) {
    responder.respond(ipc::server_error(parsed.error()));
    return;
  }
  auto reply = [responder = BridgeResponder(std::move(responder)),
                room = std::move(call.reply_room)](platform::InvokeResponse response) mutable {
    responder.respond(ipc::reply(response, std::move(room)));
  };
  static_assert(platform::InvokeResolver::Send::stores_inline<decltype(reply)>(),
                "a page call's reply is handed over without an allocation");
  handle(webview, std::move(call), std::move(reply));
}

void Bridge::on_script_message(const platform::Webview& webview, const platform::ScriptMessage& message) {
  auto call = ipc::parse_fallback(message.body, message.frame_url);
  if (!call) {
    (void)webview.eval(ipc::console_error_script(call.error()));
    return;
  }
  const std::uint32_t callback = call->callback;
  const std::uint32_t error = call->error;
  handle(webview, std::move(*call), [webview, callback, error](platform::InvokeResponse response) {
    (void)webview.eval(ipc::fallback_reply_script(response, callback, error));
  });
}

void Bridge::handle(const platform::Webview& webview, InvokeRequest&& request,
                    platform::InvokeResolver::Send reply) {
  if (!request.page) request.page = origins_.parse(request.url);
  const support::Url* page = request.page.get();
  config::Caller caller;
  caller.window_label = webview.label();
  caller.webview_label = webview.label();
  caller.kind = page != nullptr ? classifier_.classify(*page) : config::PageKind::kRemote;
  caller.page = page;

  if (!request.key_matched && !same_key(request.invoke_key, key_)) {
    // Dropped without an answer: a page that does not know the key learns nothing, not even that it is wrong.
    std::fprintf(stderr, "refused a page call with a wrong invoke key\n");
    std::fflush(stderr);
    // A scheme request whose responder is dropped gets answered by the runtime, so the reply is parked
    // instead. The count is bounded: past it the oldest goes, and only that one request gets an answer.
    std::lock_guard lock(parked_mutex_);
    parked_.push_back(std::move(reply));
    if (parked_.size() > kMaxParkedReplies) parked_.pop_front();
    return;
  }

  platform::InvokeResolver resolver(std::move(reply));
  const config::AccessAuthority& authority = context_->authority;
  const std::string_view cmd = request.cmd;
  const config::CommandKey key = config::CommandKey::parse(cmd);
  config::AdmittedGrants grants = authority.resolve(cmd, caller);
  if (!grants && cmd != kChannelFetch && authority.refuses_unadmitted(key)) {
    resolver.reject(config::not_allowed_message(cmd));
    return;
  }
  platform::CommandScopes scopes = scopes_of(authority, key.component, grants);
  route(webview, key, request, std::move(resolver), std::move(scopes));
}

void Bridge::route(const platform::Webview& webview, const config::CommandKey& key, InvokeRequest& request,
                   platform::InvokeResolver&& resolver, platform::CommandScopes&& scopes) {
  // `key` views `request.cmd`, which becomes the call's command: the component's name is copied out first
  // and the command is the name's tail.
  const platform::AppHandle& app = webview.app_handle();
  const std::string component(key.component);
  std::string command;
  if (!key.command.empty()) {
    const auto at = static_cast<std::size_t>(key.command.data() - request.cmd.data());
    const std::size_t size = key.command.size();
    command = std::move(request.cmd);
    command.erase(0, at);
    command.resize(size);
  }
  platform::Invoke call{std::move(command),  std::move(request.body), std::move(request.headers), webview,
                        std::move(resolver), std::move(scopes)};
  if (!key.of_component) {
    if (!app.call_app_command(call)) call.resolver.reject(not_found(call.command));
  } else {
    switch (app.call_component(component, call)) {
      case platform::ComponentCall::kTaken:
        break;
      case platform::ComponentCall::kNoSuchComponent:
        call.resolver.reject("plugin " + component + " not found");
        break;
      case platform::ComponentCall::kUnknownCommand:
        call.resolver.reject(not_found(call.command));
        break;
    }
  }
  // Whatever the handler left of the arguments (a handler that keeps them moves them out).
  if (auto* args = std::get_if<nlohmann::json>(&call.args)) json::release(*args);
}

support::Result<std::shared_ptr<Bridge>> install(platform::AppBuilder& builder,
                                                 std::shared_ptr<const config::AppContext> context,
                                                 const RandomSource& random) {
  auto bridge = Bridge::create(context, random);
  if (!bridge) return bridge;
  std::shared_ptr<Bridge> shared = *bridge;
  builder.context(std::move(context));
  builder.event_hub(shared->events());
  builder.webview_initializer([shared](const platform::Window& window, platform::WebviewConfig& config) {
    shared->initialize_webview(window, config);
  });
  for (platform::Component& component : builtin_components(shared->events(), shared->channels()))
    builder.component(std::move(component));
  return shared;
}

}  // namespace shell
