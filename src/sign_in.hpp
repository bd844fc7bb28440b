// The browser sign-in handoff: the user signs in in the system browser and the result comes back through a
// deep link, proved with an RFC 7636 (S256) verifier that only this process knows.
#pragma once

#include <optional>
#include <string>

namespace sign_in {

// Managed state: the verifier of the most recent start, kept until the returning deep link takes it or the
// next start replaces it. No expiry; it is lost when the process ends.
struct PendingSignIn {
  std::optional<std::string> verifier;
};

}  // namespace sign_in
