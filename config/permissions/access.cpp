#include "config/permissions/access.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <variant>

#include "platform/local_origin.hpp"

namespace config {

PageClassifier::PageClassifier(std::optional<support::Url> frontend_location,
                               std::vector<std::string> custom_schemes)
    : frontend_(std::move(frontend_location)), custom_schemes_(std::move(custom_schemes)) {}

PageKind PageClassifier::classify(const support::Url& page) const noexcept {
  if (platform::is_local_origin(page)) return PageKind::kLocal;
  // Relative to the front-end location means the same scheme, host and port; the path does not matter.
  if (frontend_ && page.scheme() == frontend_->scheme() && page.has_host() == frontend_->has_host() &&
      page.hostname() == frontend_->hostname() && page.port_number() == frontend_->port_number()) {
    return PageKind::kLocal;
  }
  for (const std::string& scheme : custom_schemes_) {
    if (page.scheme() == scheme) return PageKind::kLocal;
  }
  return PageKind::kRemote;
}

std::size_t AdmittedGrants::size() const noexcept {
  return static_cast<std::size_t>(std::popcount(mask_));
}

const CommandGrant& AdmittedGrants::iterator::operator*() const noexcept {
  return base_[std::countr_zero(rest_)];
}

std::vector<CommandGrant> AdmittedGrants::copies() const {
  std::vector<CommandGrant> out;
  out.reserve(size());
  for (const CommandGrant& g : *this) out.push_back(g);
  return out;
}

AccessAuthority::AccessAuthority(ManifestTable manifests, GrantTable grant)
    : manifests_(std::move(manifests)),
      allowed_(std::move(grant.allowed)),
      denied_(std::move(grant.denied)),
      command_scopes_(std::move(grant.command_scopes)),
      global_scopes_(std::move(grant.global_scopes)),
      has_app_manifest_(grant.has_app_manifest) {
  for (const GrantMap* map : {&allowed_, &denied_}) {
    for (const auto& [key, entries] : *map) {
      for (const CommandGrant& g : entries) {
        if (g.scope_id) scope_ids_.insert(*g.scope_id);
      }
    }
  }
  build_index();
}

AccessAuthority::AccessAuthority(const AccessAuthority& other)
    : manifests_(other.manifests_),
      allowed_(other.allowed_),
      denied_(other.denied_),
      command_scopes_(other.command_scopes_),
      global_scopes_(other.global_scopes_),
      has_app_manifest_(other.has_app_manifest_),
      scope_ids_(other.scope_ids_) {
  build_index();
}

AccessAuthority& AccessAuthority::operator=(const AccessAuthority& other) {
  if (this != &other) *this = AccessAuthority(other);
  return *this;
}

void AccessAuthority::build_index() {
  index_.clear();
  index_.reserve(allowed_.size() + denied_.size());
  for (const auto& [key, entries] : allowed_) index_[key].allowed = &entries;
  for (const auto& [key, entries] : denied_) {
    if (!entries.empty()) index_[key].denied = true;
  }
}

namespace {

bool any_matches(const std::vector<support::Glob>& globs, std::string_view label) noexcept {
  return std::any_of(globs.begin(), globs.end(),
                     [label](const support::Glob& g) { return g.matches(label); });
}

bool admits_page(const GrantContext& context, const Caller& caller) noexcept {
  if (std::holds_alternative<LocalPage>(context)) return caller.kind == PageKind::kLocal;
  if (caller.kind != PageKind::kRemote || caller.page == nullptr) return false;
  try {
    return std::get<RemotePage>(context).pattern.test(*caller.page);
  } catch (...) {
    return false;  // a matcher that cannot run admits nothing
  }
}

}  // namespace

AdmittedGrants AccessAuthority::resolve(std::string_view command_key, const Caller& caller) const noexcept {
  auto it = index_.find(command_key);
  // A denied key is refused whatever the caller.
  if (it == index_.end() || it->second.denied || it->second.allowed == nullptr) return {};
  const std::vector<CommandGrant>& entries = *it->second.allowed;
  const std::size_t n = std::min(entries.size(), AdmittedGrants::kMaxEntriesPerKey);
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const CommandGrant& g = entries[i];
    if (!admits_page(g.context, caller)) continue;
    if (any_matches(g.webviews, caller.webview_label) || any_matches(g.windows, caller.window_label)) {
      mask |= std::uint64_t{1} << i;
    }
  }
  return {std::span<const CommandGrant>(entries.data(), n), mask};
}

const Scope* AccessAuthority::global_scope(std::string_view component) const noexcept {
  auto it = global_scopes_.find(component);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

const Scope* AccessAuthority::command_scope(std::uint64_t id) const noexcept {
  auto it = command_scopes_.find(id);
  return it == command_scopes_.end() ? nullptr : &it->second;
}

std::string not_allowed_message(std::string_view command_key) {
  std::string text = "Command ";
  text.append(command_key).append(" not allowed by ACL");
  return text;
}

}  // namespace config
