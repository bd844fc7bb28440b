// Camera, microphone and screen capture for pages: which origin may ask, what the user is asked, and the
// answers remembered for the rest of the process. Backends report the requests their webview gets; the
// portable layer decides, asks the user through the backend's prompt when it must, and answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class MediaKind : std::uint8_t { kCamera, kMicrophone, kScreen };

// One request of a page: the origin of the page that asked ("https://host[:port]", or "null" for an
// opaque one) and the devices it asked for.
struct MediaRequest {
  std::string origin;
  std::set<MediaKind> kinds;
  friend bool operator==(const MediaRequest&, const MediaRequest&) = default;
};

// What a prompt shows: a title for its window (what is asked) and a question such as
// "https://app.example.com wants to use your camera and microphone". The buttons are "Deny" (the default)
// and "Allow"; closing the prompt any other way denies.
struct MediaPrompt {
  std::string title;
  std::string message;
  MediaRequest request;  // the kinds it asks about, not yet answered for the origin
  friend bool operator==(const MediaPrompt&, const MediaPrompt&) = default;
};

// "camera", "microphone", "screen" joined as English lists them: "camera and microphone",
// "camera, microphone and screen".
std::string describe_kinds(const std::set<MediaKind>& kinds);
// The prompt window's title: the kinds, capitalised ("Camera and microphone").
std::string prompt_title(const std::set<MediaKind>& kinds);
// "<origin> wants to use your <kinds>".
std::string prompt_message(const MediaRequest& request);

// The rule. Only pages of the one allowed origin may ask at all; everything else is denied without a
// prompt. The user's answer counts per origin and kind until the process ends: a kind once denied stays
// denied, one once allowed is not asked again.
class MediaPermissions {
 public:
  enum class Decision { kAllow, kDeny, kAsk };

  // Without an allowed origin every request is denied.
  explicit MediaPermissions(std::optional<std::string> allowed_origin = std::nullopt)
      : allowed_origin_(std::move(allowed_origin)) {}

  // kAsk: what to ask about is `unanswered(request)`.
  Decision decide(const MediaRequest& request) const;
  // The kinds of the request that the user has not answered for its origin.
  MediaRequest unanswered(const MediaRequest& request) const;
  // The user's answer for these kinds of this origin.
  void remember(const MediaRequest& request, bool allowed);

 private:
  std::optional<std::string> allowed_origin_;
  std::map<std::pair<std::string, MediaKind>, bool> answers_;
};

}  // namespace platform
