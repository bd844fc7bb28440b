// The browser sign-in handoff: the user signs in in the system browser and the result comes back through a
// deep link, proved with an RFC 7636 (S256) verifier that only this process knows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/app.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace sign_in {

// Managed state: the verifier of the most recent start, kept until the returning deep link takes it or the
// next start replaces it. No expiry; it is lost when the process ends.
struct PendingSignIn {
  std::optional<std::string> verifier;
};

// The workspace pages of the handoff: the one the browser shows with the challenge, and the one the main
// window loads with the code and the verifier.
inline constexpr std::string_view kHandoffPath = "/desktop/handoff";
inline constexpr std::string_view kCompletionPath = "/auth/desktop";

inline constexpr std::string_view kUnavailable = "sign-in is unavailable";
inline constexpr std::string_view kInvalidAddress = "invalid sign-in address";

// Unpadded base64url (RFC 4648 section 5): 43 characters.
std::string base64url(std::span<const std::uint8_t, 32> bytes);

// The S256 challenge of a verifier: base64url of the SHA-256 digest of its ASCII bytes.
std::string challenge_of(std::string_view verifier);

// The command's body (main thread): a fresh verifier is kept and the workspace's handoff page is opened in
// the user's browser with its challenge. Errors: "sign-in is unavailable", "invalid sign-in address", or the
// opener's own description. The new verifier stays pending after the last two.
support::Result<void> start_browser_sign_in(const platform::AppHandle& app,
                                            platform::State<PendingSignIn>& pending);

// Whether the address is one of the handoff's pages, or under one, as a server could read its path: escapes
// decoded, letters in any case, "\\" as "/", empty and dot segments resolved. Such a page is loaded only by
// the handoff itself, never for a link from outside.
bool is_handoff_page(const support::Url& address);

// The returning deep link's code (main thread): with a pending verifier, the main window loads the
// workspace's completion page with the code and the verifier; the main window is shown in every case.
void complete(const platform::AppHandle& app, const std::string& code);

}  // namespace sign_in
