// What a webview is built with: the hooks a program installs (navigation, new window, page load), user
// scripts, custom URL scheme handlers whose reply may come later and from any thread, and script-message
// handlers. The handle is platform::Webview (platform/webview.hpp), its requests are in
// platform/webview_requests.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/move_function.hpp"
#include "support/url.hpp"

namespace platform {

class Webview;

// A script the webview runs in every page at document start, before the page's own scripts.
struct UserScript {
  std::string source;
  bool main_frame_only = true;
  friend bool operator==(const UserScript&, const UserScript&) = default;
};

// A navigation hook's answer: whether the page may go to the address, and what the program does instead
// when it may not. The hook itself has no side effect and may be asked more than once for one navigation:
// embedded frames navigate too, and a backend may learn which frame navigates only later. `instead` runs
// for a refused navigation of the page itself (its main frame), once; an embedded frame's navigation never
// runs it and loads as the engine decides.
struct NavigationVerdict {
  NavigationVerdict(bool allowed = true)
      : allow(allowed) {}  // NOLINT(google-explicit-constructor): yes or no
  NavigationVerdict(bool allowed, std::function<void()> then) : allow(allowed), instead(std::move(then)) {}
  explicit operator bool() const { return allow; }

  bool allow = true;
  std::function<void()> instead;
};
using NavigationHook = std::function<NavigationVerdict(const Webview&, const support::Url&)>;

// The features a page asked for with window.open; informational only.
struct NewWindowFeatures {
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> x;
  std::optional<double> y;
};
// Told about a page's request for a new window. The webview itself never opens one: a program that wants a
// window builds it.
using NewWindowHook = std::function<void(const Webview&, const support::Url&, const NewWindowFeatures&)>;

struct PageLoadEvent {
  enum class Kind { kStarted, kFinished };
  Kind kind;
  support::Url url;
};
using PageLoadHook = std::function<void(const Webview&, const PageLoadEvent&)>;
// Told when the webview's page is replaced by a new document (a load or a reload has committed): whatever
// the old page had set up with the native side ends with it.
using NewDocumentHook = std::function<void(const Webview&)>;

// A header as it arrived; names keep their case, lookups ignore it.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;
// The value of the first header named `name` (ASCII case ignored), or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A backend reads a scheme request's body up to one byte past this, so that a handler sees a longer body
// as too long without the rest ever being held.
inline constexpr std::size_t kMaxSchemeRequestBody = std::size_t{64} << 20;

struct SchemeRequest {
  std::string method;  // "POST", "GET", "OPTIONS", ...
  std::string url;     // the full address as the page asked for it
  Headers headers;
  std::vector<std::uint8_t> body;
};

// A header whose name and value are the program's own constants (C strings in static storage), kept
// without a copy.
struct ConstantHeader {
  const char* name;
  const char* value;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  std::vector<std::uint8_t> body;
  // Sent before `headers`: a list in static storage, for the replies a handler gives over and over.
  std::span<const ConstantHeader> constant_headers = {};
};
// The value of the response's first header named `name` (ASCII case ignored), constant ones first.
std::optional<std::string_view> find_header(const SchemeResponse& response, std::string_view name);

// Answers one scheme request, exactly once, from any thread and at any later time. The answer is carried
// to the main thread; one for a webview that is gone by then is dropped. A responder dropped unanswered
// answers 500 so that the page's request never hangs. Its send must not destroy the responder it runs in.
class SchemeResponder {
 public:
  // Room for a send that owns the backend's reply (a wrapper of the default size) and a weak reference.
  using Send = support::MoveFunction<void(SchemeResponse), 12 * sizeof(void*)>;
  explicit SchemeResponder(Send&& send) noexcept : send_(std::move(send)), answered_(!send_) {}
  SchemeResponder(SchemeResponder&& other) noexcept;
  SchemeResponder& operator=(SchemeResponder&& other) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  // False when this responder had already answered.
  bool respond(SchemeResponse response);
  bool answered() const { return answered_.load(std::memory_order_acquire); }

 private:
  void release();
  Send send_;  // given up by the answer
  std::atomic<bool> answered_;
};

// Called on the main thread for each request to the scheme from this webview.
using SchemeHandler = std::function<void(const Webview&, SchemeRequest, SchemeResponder)>;

struct ScriptMessage {
  std::string body;       // the string the page posted
  std::string frame_url;  // the address of the frame that posted it
};
// Called on the main thread for each message posted to the handler's name.
using ScriptMessageHandler = std::function<void(const Webview&, const ScriptMessage&)>;

struct SchemeRegistration {
  std::string scheme;
  SchemeHandler handler;
};
struct ScriptMessageRegistration {
  std::string name;
  ScriptMessageHandler handler;
};

// Everything a webview is built with besides its window settings.
struct WebviewConfig {
  std::vector<UserScript> user_scripts;  // in injection order
  std::vector<SchemeRegistration> schemes;
  std::vector<ScriptMessageRegistration> script_message_handlers;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  PageLoadHook on_page_load;
  NewDocumentHook on_new_document;
};

}  // namespace platform
