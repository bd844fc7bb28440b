// An application with the bridge on the headless backend, a stand-in command handler for the program's
// bare commands, and helpers that call as a page would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "components/notification/notification.hpp"
#include "components/opener/opener.hpp"
#include "config/context.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"
#include "shell/bridge.hpp"
#include "shell/components.hpp"
#include "shell/ipc_protocol.hpp"

namespace shell_test {

// Copies the raw bytes into a string one for one, so non-text replies such as the bytes 1, 2, 3
// can be compared exactly.
inline std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Copies the header value found by platform::find_header into an owned string, so it outlives the
// response; nullopt when the header is absent.
inline std::optional<std::string> header(const platform::SchemeResponse& r, std::string_view name) {
  auto v = platform::find_header(r, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The parts of a scheme response the tests check. json() parses body and throws if the body is not
// JSON.
struct Reply {
  int status = 0;
  std::optional<std::string> shell_response;
  std::optional<std::string> content_type;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Builds the app in a fixed order: context, grant changes, components and handler on the builder,
// shell::install, then build, which takes the backend out of headless_. Afterwards it pumps the
// driver until idle. Tests reach the page through send/call (scheme) or the driver (script
// messages).
class BridgeApp {
 public:
  static constexpr const char* kOrigin = "https://app.velmiron.com";

  // `also_grant`: command keys to admit like "plugin:window|start_dragging" on top of the built-in grant.
  explicit BridgeApp(std::vector<std::string> also_grant = {}) : headless_(platform::headless::create()) {
    auto context = config::build_app_context();
    EXPECT_TRUE(context.ok());
    context_ = std::make_shared<config::AppContext>(std::move(*context));
    // Copies the current grant table and gives each extra key the same entry as
    // "plugin:window|start_dragging". The at() call throws if the built-in grant lacks that key.
    if (!also_grant.empty()) {
      const config::AccessAuthority& old = context_->authority;
      config::GrantTable grant{old.allowed(), old.denied(), old.command_scopes(), old.global_scopes(),
                               old.has_app_manifest()};
      for (const auto& key : also_grant)
        grant.allowed[key] = grant.allowed.at("plugin:window|start_dragging");
      // The authority is replaced before shell::install runs, so the bridge is built on the wider
      // grant.
      context_->authority = config::AccessAuthority(old.manifests(), std::move(grant));
    }
    platform::AppBuilder builder;
    builder.component(notification::component());
    builder.component(opener::component(true));
    // The lambda captures this, so every bare command that reaches the handler is recorded in
    // app_calls.
    builder.invoke_handler([this](platform::Invoke& call) { return app_command(call); });
    auto bridge = shell::install(builder, context_);
    EXPECT_TRUE(bridge.ok());
    bridge_ = *bridge;
    auto app = std::move(builder).build(std::move(headless_.backend));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    app_.emplace(std::move(*app));
    driver().run_until_idle();
  }
  // Joins the workers started by app_command; a std::thread that is still joinable calls
  // std::terminate when destroyed.
  ~BridgeApp() {
    for (auto& t : threads_) t.join();
  }

  platform::headless::Driver& driver() { return headless_.driver; }
  platform::AppHandle handle() { return app_->handle(); }
  shell::Bridge& bridge() { return *bridge_; }
  const std::string& key() { return bridge_->invoke_key(); }

  // Opens the window on kOrigin + "/workspace" and runs until idle, so its page scripts are
  // installed before the test goes on.
  platform::Window open(const std::string& label) {
    auto url = support::Url::parse(std::string(kOrigin) + "/workspace");
    platform::WindowBuilder builder(label, platform::ExternalUrl{*url});
    auto window = handle().build_window(std::move(builder));
    EXPECT_TRUE(window.ok()) << (window.ok() ? "" : window.error());
    driver().run_until_idle();
    return *window;
  }

  // The header order is fixed, and tests rely on it by position: [1] is the invoke key and [3] is
  // Shell-Callback. Callback id 1 and error id 2 are the ids the fallback tests expect back.
  platform::SchemeRequest request(std::string_view cmd, const nlohmann::json& body,
                                  std::string origin = kOrigin) {
    platform::SchemeRequest r;
    r.method = "POST";
    // Component names are escaped into the path, e.g. "plugin:event|emit" becomes
    // "plugin%3Aevent%7Cemit".
    r.url = "ipc://localhost/" + percent_encode(cmd);
    r.headers = {{"Content-Type", "application/json"},
                 {"Shell-Invoke-Key", key()},
                 {"Origin", std::move(origin)},
                 {"Shell-Callback", "1"},
                 {"Shell-Error", "2"}};
    std::string text = body.dump();
    r.body.assign(text.begin(), text.end());
    return r;
  }

  // Sends the request from the window's page and waits for the answer (nullopt when none came).
  std::optional<Reply> send(std::string_view label, platform::SchemeRequest r,
                            std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto ticket = driver().send_scheme_request(label, "ipc", std::move(r));
    EXPECT_TRUE(ticket.ok());
    if (!ticket.ok()) return std::nullopt;
    // Waits at most `wait` for the response. A call that is never answered returns nullopt instead
    // of hanging the test.
    driver().run_until([&] { return driver().scheme_response(*ticket).has_value(); }, wait);
    auto response = driver().scheme_response(*ticket);
    if (!response) return std::nullopt;
    return Reply{response->status, header(*response, "Shell-Response"), header(*response, "Content-Type"),
                 text(response->body)};
  }

  std::optional<Reply> call(std::string_view label, std::string_view cmd,
                            const nlohmann::json& body = nlohmann::json::object(),
                            std::string origin = kOrigin) {
    return send(label, request(cmd, body, std::move(origin)));
  }

  // Scripts the driver recorded as evaluated in that window; replies sent by the fallback path are
  // collected here.
  const std::vector<std::string>& evaluated(std::string_view label) {
    return driver().window(label)->evaluated_scripts;
  }

  // Bare commands the stand-in handler saw.
  std::vector<std::string> app_calls;

 private:
  // Keeps letters, digits, '_', '-' and '.'. Every other byte becomes '%' plus two uppercase hex
  // digits, high nibble first: ':' (0x3A) becomes "%3A".
  static std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  // A stand-in for the program's dispatcher, over names the grant admits.
  bool app_command(platform::Invoke& call) {
    app_calls.push_back(call.command);
    if (call.command == "set_unread_count") {
      call.resolver.resolve(nullptr);
    } else if (call.command == "show_main_window") {  // echoes its arguments
      // std::get throws if the call's args hold bytes instead of JSON.
      call.resolver.resolve(std::get<nlohmann::json>(call.args));
    } else if (call.command == "open_app_window") {
      call.resolver.resolve_bytes({1, 2, 3});
    } else if (call.command == "start_browser_sign_in") {
      call.resolver.reject("sign-in is unavailable");
    } else if (call.command == "show_incoming_call") {  // answers later, from another thread
      // The resolver is moved into a worker that answers 20 ms later, after app_command has
      // returned, so the reply comes from a thread that is not the driver's.
      threads_.emplace_back([resolver = std::move(call.resolver)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resolver.resolve("from a worker");
      });
    } else {
      return false;
    }
    return true;
  }

  platform::headless::Headless headless_;
  std::shared_ptr<config::AppContext> context_;
  std::shared_ptr<shell::Bridge> bridge_;
  // Optional so the app can be emplaced only after build has taken the backend out of headless_.
  std::optional<platform::App> app_;
  std::vector<std::thread> threads_;
};

}  // namespace shell_test
