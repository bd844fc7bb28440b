#include "platform/media_permission.hpp"

namespace platform {

namespace {

const char* kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::kCamera:
      return "camera";
    case MediaKind::kMicrophone:
      return "microphone";
    case MediaKind::kScreen:
      return "screen";
  }
  return "device";
}

}  // namespace

std::string describe_kinds(const std::set<MediaKind>& kinds) {
  std::string out;
  std::size_t i = 0;
  for (MediaKind kind : kinds) {
    if (i > 0) out += i + 1 == kinds.size() ? " and " : ", ";
    out += kind_name(kind);
    ++i;
  }
  return out;
}

std::string prompt_title(const std::set<MediaKind>& kinds) {
  std::string out = describe_kinds(kinds);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string prompt_message(const MediaRequest& request) {
  return request.origin + " wants to use your " + describe_kinds(request.kinds);
}

MediaPermissions::Decision MediaPermissions::decide(const MediaRequest& request) const {
  // "null" is every opaque origin at once: it never matches, whatever was configured.
  if (!allowed_origin_ || request.origin != *allowed_origin_ || request.origin == "null")
    return Decision::kDeny;
  if (request.kinds.empty()) return Decision::kDeny;
  bool all_allowed = true;
  for (MediaKind kind : request.kinds) {
    auto it = answers_.find({request.origin, kind});
    if (it == answers_.end()) {
      all_allowed = false;
    } else if (!it->second) {
      return Decision::kDeny;
    }
  }
  return all_allowed ? Decision::kAllow : Decision::kAsk;
}

MediaRequest MediaPermissions::unanswered(const MediaRequest& request) const {
  MediaRequest out{request.origin, {}};
  for (MediaKind kind : request.kinds) {
    if (!answers_.count({request.origin, kind})) out.kinds.insert(kind);
  }
  return out;
}

void MediaPermissions::remember(const MediaRequest& request, bool allowed) {
  for (MediaKind kind : request.kinds) answers_[{request.origin, kind}] = allowed;
}

}  // namespace platform
