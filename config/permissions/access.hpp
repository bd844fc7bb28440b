// The access check's view of the grant: classifying the calling page and finding the grant entries that
// admit one call. Built once at start-up; read-only and safe to share between threads afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/permissions/command_key.hpp"
#include "config/permissions/grant.hpp"
#include "config/permissions/records.hpp"
#include "support/url.hpp"

namespace config {

enum class PageKind : std::uint8_t { kLocal, kRemote };

// Local pages: the shell's own origin (scheme "shell", host "localhost"), pages on the front-end
// location's scheme, host and port, and pages of a custom scheme registered with the shell. Every other
// page is remote.
class PageClassifier {
 public:
  PageClassifier(std::optional<support::Url> frontend_location, std::vector<std::string> custom_schemes);

  PageKind classify(const support::Url& page) const noexcept;

 private:
  std::optional<support::Url> frontend_;
  std::vector<std::string> custom_schemes_;
};

// Who makes a call. `page` must point to the caller's parsed address while the lookup runs; it is read
// only for remote pages.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  PageKind kind = PageKind::kRemote;
  const support::Url* page = nullptr;
};

// The entries of one command key that admit a call, in table order: a view into the authority, valid
// while it lives. Empty means refused.
class AdmittedGrants {
 public:
  static constexpr std::size_t kMaxEntriesPerKey = 64;

  AdmittedGrants() = default;
  AdmittedGrants(std::span<const CommandGrant> entries, std::uint64_t mask) noexcept
      : entries_(entries), mask_(mask) {}

  bool empty() const noexcept { return mask_ == 0; }
  explicit operator bool() const noexcept { return mask_ != 0; }
  std::size_t size() const noexcept;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CommandGrant;
    using difference_type = std::ptrdiff_t;
    using pointer = const CommandGrant*;
    using reference = const CommandGrant&;

    iterator() = default;
    iterator(const CommandGrant* base, std::uint64_t rest) noexcept : base_(base), rest_(rest) {}
    reference operator*() const noexcept;
    pointer operator->() const noexcept { return &**this; }
    iterator& operator++() noexcept {
      rest_ &= rest_ - 1;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.rest_ == b.rest_; }

   private:
    const CommandGrant* base_ = nullptr;
    std::uint64_t rest_ = 0;
  };
  iterator begin() const noexcept { return {entries_.data(), mask_}; }
  iterator end() const noexcept { return {entries_.data(), 0}; }

  // Owned copies, for a caller that keeps them past the authority's lock.
  std::vector<CommandGrant> copies() const;

 private:
  std::span<const CommandGrant> entries_;
  std::uint64_t mask_ = 0;  // bit i: entries_[i] admits the call
};

class AccessAuthority {
 public:
  // A key holding more than AdmittedGrants::kMaxEntriesPerKey entries admits only through its first ones.
  AccessAuthority(ManifestTable manifests, GrantTable grant);
  // The lookup index points into the tables: a copy builds its own, a move keeps it (the tables' entries
  // stay where they are).
  AccessAuthority(const AccessAuthority& other);
  AccessAuthority& operator=(const AccessAuthority& other);
  AccessAuthority(AccessAuthority&&) noexcept = default;
  AccessAuthority& operator=(AccessAuthority&&) noexcept = default;

  // The entries of `command_key` that admit the call; none when the key is denied, not granted, or no
  // entry matches the page and the labels. Allocates nothing.
  AdmittedGrants resolve(std::string_view command_key, const Caller& caller) const noexcept;

  // Whether a call that no entry admits is refused: a component command always is; an application command
  // is when the application carries its own manifest, which it does here.
  bool refuses_unadmitted(const CommandKey& key) const noexcept {
    return key.of_component || has_app_manifest_;
  }

  const Scope* global_scope(std::string_view component) const noexcept;
  const Scope* command_scope(std::uint64_t id) const noexcept;

  const ManifestTable& manifests() const noexcept { return manifests_; }
  const GrantMap& allowed() const noexcept { return allowed_; }
  const GrantMap& denied() const noexcept { return denied_; }
  const std::map<std::uint64_t, Scope>& command_scopes() const noexcept { return command_scopes_; }
  const TextMap<Scope>& global_scopes() const noexcept { return global_scopes_; }
  bool has_app_manifest() const noexcept { return has_app_manifest_; }
  // The scope ids that grant entries refer to.
  const std::set<std::uint64_t>& scope_ids() const noexcept { return scope_ids_; }

 private:
  ManifestTable manifests_;
  GrantMap allowed_;
  GrantMap denied_;
  std::map<std::uint64_t, Scope> command_scopes_;
  TextMap<Scope> global_scopes_;
  bool has_app_manifest_ = false;
  std::set<std::uint64_t> scope_ids_;

  // Every key of both tables, hashed: a call looks its key up once, instead of twice in ordered maps.
  struct Keyed {
    const std::vector<CommandGrant>* allowed = nullptr;
    bool denied = false;  // the key has denied entries
  };
  void build_index();
  std::unordered_map<std::string_view, Keyed> index_;
};

// The refusal a page gets for a call that no entry admits.
std::string not_allowed_message(std::string_view command_key);

}  // namespace config
