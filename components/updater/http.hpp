// The updater's HTTP client (libcurl, opened by the first request): GET only, https only (redirects
// too), the system's trust store, proxies from the usual proxy environment variables, at most ten
// redirects, no time limit and no compression. A transfer ends at once when its stop token is asked to
// stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace updater::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "velmiron-updater/<version>".
std::string user_agent();

// What a request is made with. Products fill only the first five; `trust_anchor_file` exists for tests,
// which trust their own server's certificate through it (and then nothing else).
struct ClientSettings {
  Headers headers;                                   // extra request headers
  std::optional<std::chrono::milliseconds> timeout;  // none: no time limit
  std::optional<std::string> proxy;                  // replaces the environment's proxies
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  std::string trust_anchor_file;  // PEM file; empty: the system's trust store
  // Plain http for the address and its redirects; only with dangerousInsecureTransportProtocol. Without
  // it an http hop would let anyone on the path answer for the update server.
  bool allow_http = false;
};

// The final response's head, after redirects.
struct Head {
  long status = 0;
  // "Content-Length" when it is a plain unsigned decimal number (a leading "+" allowed).
  std::optional<std::uint64_t> content_length;
};

// The total length a "Content-Length" value announces, or nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long status);

// Gets `url` with `headers` (and "Accept: <accept>" unless `headers` name one). For a success status the
// body goes to `on_chunk` piece by piece; a false return stops the transfer, and the request then fails
// with `stop_reason()`'s text. Other statuses' bodies are not read. Errors are the client's descriptions:
//   "error sending request for url (<url>): <reason>"   nothing answered (connection, TLS, redirects)
//   "error reading response body: <reason>"              the body broke off
//   "error building the HTTP client: <reason>"           no client (libcurl cannot be loaded, no memory)
//   "error sending request for url (<url>): the address does not use https"      refused before sending
//   "error sending request for url (<url>): refused the redirect to <location>: update requests stay on
//   https"
//   "the request was cancelled"                          `stop` was asked to stop
// kClient: the client could not be made; kNoResponse: nothing answered; kBody: the body broke off;
// kCancelled: stopped from outside.
enum class Failure { kNone, kClient, kNoResponse, kBody, kCancelled };
inline constexpr std::string_view kCancelled = "the request was cancelled";
struct Request {
  std::string url;
  std::string accept;
  const ClientSettings* settings = nullptr;
  std::function<void(const Head&)> on_head;  // once, before the first chunk; may be empty
  std::function<bool(std::string_view chunk)> on_chunk;
  std::function<std::string()> stop_reason;  // asked when on_chunk returned false
  Failure* failure = nullptr;                // when set, tells which kind a failure was
  std::stop_token stop;                      // ends the transfer at once when asked to stop
};
support::Result<Head> get(const Request& request);

}  // namespace updater::http
