#include "src/sign_in.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "config/context.hpp"
#include "src/link_rules.hpp"
#include "src/main_window.hpp"
#include "support/ascii.hpp"
#include "support/base64.hpp"
#include "support/form_urlencoded.hpp"

namespace sign_in {

namespace {

// Verifiers are secrets: what is left of one in memory is wiped.
void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

void wipe(std::optional<std::string>& secret) {
  if (secret) wipe(*secret);
  secret.reset();
}

// The path's segments as a lenient server could resolve them.
std::vector<std::string> resolved_segments(std::string_view path) {
  std::string text(path);
  // Escapes of escapes too ("%252F"), a bounded number of times.
  for (int round = 0; round < 8; ++round) {
    std::string decoded = support::percent_decode(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  std::vector<std::string> segments;
  std::string segment;
  auto end_segment = [&] {
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    segment.clear();
  };
  for (char c : text) {
    if (c == '/' || c == '\\') {
      end_segment();
    } else {
      segment += support::ascii::to_lower(c);
    }
  }
  end_segment();
  return segments;
}

bool is_under(const std::vector<std::string>& segments, std::string_view page) {
  const std::vector<std::string> wanted = resolved_segments(page);
  return segments.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), segments.begin());
}

}  // namespace

bool is_handoff_page(const support::Url& address) {
  const auto segments = resolved_segments(address.pathname());
  return is_under(segments, kCompletionPath) || is_under(segments, kHandoffPath);
}

std::string base64url(std::span<const std::uint8_t, 32> bytes) {
  return support::base64url::encode(std::span<const std::uint8_t>(bytes));
}

std::string challenge_of(std::string_view verifier) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest);
}

support::Result<void> start_browser_sign_in(const platform::AppHandle& app,
                                            platform::State<PendingSignIn>& pending) {
  if (sodium_init() < 0) return support::Error(std::string(kUnavailable));
  std::array<std::uint8_t, 32> random{};
  randombytes_buf(random.data(), random.size());
  std::string verifier = base64url(random);
  sodium_memzero(random.data(), random.size());
  const std::string challenge = challenge_of(verifier);

  {
    auto guard = pending.lock();
    if (guard.poisoned()) {
      wipe(verifier);
      return support::Error(std::string(kUnavailable));
    }
    wipe(guard->verifier);
    guard->verifier = std::move(verifier);
  }

  const auto& settings = app.context<config::AppContext>().settings;
  auto address = main_window::workspace_url(std::string(kHandoffPath) + "?challenge=" + challenge, settings);
  if (!address) return support::Error(std::string(kInvalidAddress));
  if (auto opened = app.open_url(std::string(address->href())); !opened)
    return support::Error(opened.error());
  return support::ok();
}

void complete(const platform::AppHandle& app, const std::string& code) {
  std::optional<std::string> verifier;
  if (auto* pending = app.try_state<PendingSignIn>()) {
    auto guard = pending->lock();
    // A state left by a failed holder is not touched: the completion goes on without a verifier.
    if (!guard.poisoned()) verifier = std::exchange(guard->verifier, std::nullopt);
  }

  auto window = app.get_window(main_window::kLabel);
  const auto& settings = app.context<config::AppContext>().settings;
  auto address = main_window::workspace_url(kCompletionPath, settings);
  if (verifier && window && address) {
    std::string href(address->href());
    const auto query = address->query();
    href += (query && !query->empty()) ? "&" : (query ? "" : "?");
    href += "code=";
    support::form_urlencoded::serialize_component(code, href);
    href += "&verifier=";
    support::form_urlencoded::serialize_component(*verifier, href);
    auto target = support::Url::parse(href);
    wipe(href);
    if (target) (void)window->webview().navigate(std::move(*target));
  }
  wipe(verifier);
  main_window::show(app);
}

}  // namespace sign_in
