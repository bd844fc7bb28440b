/*
 * Tests how AccessAuthority decides which grant entries admit a command key from a given window,
 * webview and page, and how PageClassifier splits pages into local and remote. The fixture builds
 * the application's authority for the workspace host, and each lookup first classifies the page
 * and then calls resolve. A non-empty AdmittedGrants means the call is admitted, and its entries
 * show whether the local or the remote context matched. Other tests build small grants by hand to
 * cover several matching entries, denied keys, copying and moving, and the counted operator new
 * that requires a lookup to make no heap allocation.
 */
#include "config/permissions/access.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "alloc_counter.hpp"
#include "config/permissions/command_key.hpp"
#include "config/permissions/grant.hpp"
#include "config/permissions/manifests.hpp"
#include "tests/common/url.hpp"

namespace config {
namespace {

using test_common::url;

// Passes the manifest table to both the grant build and the authority, so the authority's
// manifests and grant come from the same definitions; a failed grant build is only recorded as a
// test failure.
AccessAuthority application_authority() {
  auto grant = build_grant_table(build_manifest_table(), "app.velmiron.com");
  EXPECT_TRUE(grant.ok());
  return AccessAuthority(build_manifest_table(), std::move(grant).value());
}

// Every test gets a fresh authority and a classifier that treats the front-end origin and the
// registered "ipc" scheme as local; the cases show that the shell's own localhost origin is local
// as well.
class AccessLookupTest : public ::testing::Test {
 protected:
  AccessLookupTest()
      : authority_(application_authority()),
        pages_(url("https://app.velmiron.com/"), std::vector<std::string>{"ipc"}) {}

  // Classifies `page` as the bridge would, then looks the call up.
  AdmittedGrants lookup(const std::string& key, const std::string& window, const support::Url& page) {
    // The window label also serves as the webview label. Caller keeps a pointer to page, so page
    // must outlive the resolve call.
    Caller caller{window, window, pages_.classify(page), &page};
    return authority_.resolve(key, caller);
  }

  AccessAuthority authority_;
  PageClassifier pages_;
};

// Each row is a key, window label and page, checked against whether resolve admits the call.
TEST_F(AccessLookupTest, CallsFromGrantedWindowsAndPages) {
  struct Case {
    const char* key;
    const char* window;
    const char* page;
    bool admitted;
  };
  const Case cases[] = {
      {"set_unread_count", "main", "https://app.velmiron.com/workspace", true},
      {"set_unread_count", "main", "https://app.velmiron.com/calls/1?x=2#top", true},
      {"set_unread_count", "call-", "https://app.velmiron.com/calls/", true},
      {"set_unread_count", "call-Ab9-x", "https://app.velmiron.com/calls/", true},
      {"set_unread_count", "timer-42", "https://app.velmiron.com/time-popup/", true},
      {"set_unread_count", "incoming-call", "https://app.velmiron.com/calls/incoming/7", true},
      // The globs need the hyphen, "main" matches only itself, and case counts.
      {"set_unread_count", "calls", "https://app.velmiron.com/", false},
      {"set_unread_count", "timer", "https://app.velmiron.com/", false},
      {"set_unread_count", "Main", "https://app.velmiron.com/", false},
      {"set_unread_count", "main2", "https://app.velmiron.com/", false},
      {"set_unread_count", "incoming-call-2", "https://app.velmiron.com/", false},
      {"set_unread_count", "", "https://app.velmiron.com/", false},
      // Other origins: neither local nor on the workspace pattern.
      {"set_unread_count", "main", "https://velmiron.com/login", false},
      {"set_unread_count", "main", "https://www.velmiron.com/", false},
      {"set_unread_count", "main", "https://evil.example/app.velmiron.com/", false},
      {"set_unread_count", "main", "https://app.velmiron.com.evil.example/", false},
      {"set_unread_count", "main", "http://app.velmiron.com/workspace", false},
      {"set_unread_count", "main", "https://app.velmiron.com:8443/workspace", false},
      {"plugin:window|title", "main", "https://evil.example/", false},
      // The shell's own origin and registered custom schemes are local.
      {"set_unread_count", "main", "shell://localhost/", true},
      {"set_unread_count", "main", "ipc://localhost/notify", true},
      {"set_unread_count", "main", "shell://elsewhere/", false},
      // Keys outside the grant.
      {"plugin:nosuch|x", "main", "https://app.velmiron.com/", false},
      {"plugin:window|close", "main", "https://app.velmiron.com/", false},
      {"plugin:window|destroy", "main", "https://app.velmiron.com/", false},
      {"plugin:window|set_title", "main", "https://app.velmiron.com/", false},
      {"plugin:webview|set_webview_zoom", "main", "https://app.velmiron.com/", false},
      {"plugin:opener|open_path", "main", "https://app.velmiron.com/", false},
      {"plugin:deep-link|get_current", "main", "https://app.velmiron.com/", false},
      {"plugin:autostart|enable", "main", "https://app.velmiron.com/", false},
      {"plugin:updater|check", "main", "https://app.velmiron.com/", false},
      {"plugin:window-state|save_window_state", "main", "https://app.velmiron.com/", false},
      {"plugin:core:window|title", "main", "https://app.velmiron.com/", false},
      {"allow-set-unread-count", "main", "https://app.velmiron.com/", false},
      {"Set_unread_count", "main", "https://app.velmiron.com/", false},
      {"", "main", "https://app.velmiron.com/", false},
      // Granted beyond the default groups, and across the families.
      {"plugin:window|start_dragging", "main", "https://app.velmiron.com/", true},
      {"plugin:window|internal_toggle_maximize", "timer-1", "https://app.velmiron.com/", true},
      {"plugin:webview|print", "call-7", "https://app.velmiron.com/", true},
      {"plugin:webview|print", "settings", "https://app.velmiron.com/", false},
      {"plugin:opener|open_url", "call-1", "https://app.velmiron.com/", true},
      {"plugin:notification|request_permission", "main", "https://app.velmiron.com/", true},
      {"plugin:event|listen", "incoming-call", "https://app.velmiron.com/", true},
      {"start_browser_sign_in", "main", "https://app.velmiron.com/desktop/sign-in", true},
  };
  // Each case builds its own Url and keeps it alive across the lookup, because Caller points at
  // it.
  for (const Case& c : cases) {
    // Names the key, window and page in any failure, so a failing row can be found in the table.
    SCOPED_TRACE(std::string(c.key) + " from '" + c.window + "' at " + c.page);
    support::Url page = url(c.page);
    AdmittedGrants admitted = lookup(c.key, c.window, page);
    // Admission is read only from emptiness; the count and kind of entries are checked separately
    // below.
    EXPECT_EQ(!admitted.empty(), c.admitted);
    if (c.admitted) {
      // Every workspace page is local here, so admission always comes through the local entry.
      ASSERT_EQ(admitted.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<LocalPage>(admitted.begin()->context));
    }
  }
}

// Puts the remote entry's URL pattern through its cases by forcing every page to classify as
// remote.
TEST_F(AccessLookupTest, RemotePagesMatchTheWorkspacePattern) {
  // Without a front-end location nothing but the shell's own pages is local, so workspace pages reach
  // the remote entry; its pattern takes any path, query and fragment on https and the default port.
  PageClassifier no_frontend(std::nullopt, {});
  struct Case {
    const char* page;
    bool admitted;
  };
  const Case cases[] = {
      {"https://app.velmiron.com/", true},
      {"https://app.velmiron.com/workspace?tab=1#x", true},
      {"https://app.velmiron.com:443/workspace", true},
      {"https://APP.velmiron.com/workspace", true},
      {"http://app.velmiron.com/workspace", false},
      {"https://app.velmiron.com:444/", false},
      {"https://velmiron.com/", false},
      {"https://user@evil.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    support::Url page = url(c.page);
    // Confirms the premise: with no front-end location, none of these addresses is local, so only
    // the remote pattern decides.
    ASSERT_EQ(no_frontend.classify(page), PageKind::kRemote);
    // "notify" from "main" is looked up with kRemote directly. An explicit :443 is admitted as the
    // default port, and the upper-case host is admitted as well. A user-info prefix leaves a
    // different host, which is refused.
    AdmittedGrants admitted = authority_.resolve("notify", Caller{"main", "main", PageKind::kRemote, &page});
    EXPECT_EQ(!admitted.empty(), c.admitted);
    if (c.admitted) {
      ASSERT_EQ(admitted.size(), 1u);
      // The single admitting entry must be the remote one, since the local entry cannot match a
      // remote page.
      EXPECT_TRUE(std::holds_alternative<RemotePage>(admitted.begin()->context));
    }
  }
}

// A page is local only when its scheme, host and port all equal the front-end's, with an explicit
// :443 counted as https's default. The shell scheme and "ipc" are local only on host "localhost".
// An unregistered scheme and about:blank are remote.
TEST(PageClassifier, LocalMeansSameSchemeHostAndPort) {
  PageClassifier pages(url("https://app.velmiron.com/"), {"ipc"});
  struct Case {
    const char* page;
    PageKind kind;
  };
  const Case cases[] = {
      {"https://app.velmiron.com/", PageKind::kLocal},
      {"https://app.velmiron.com/deep/path?q=1", PageKind::kLocal},
      {"https://app.velmiron.com:443/x", PageKind::kLocal},
      {"https://app.velmiron.com:8443/x", PageKind::kRemote},
      {"http://app.velmiron.com/", PageKind::kRemote},
      {"https://other.velmiron.com/", PageKind::kRemote},
      {"shell://localhost/index.html", PageKind::kLocal},
      {"shell://localhost.evil/", PageKind::kRemote},
      {"ipc://localhost/", PageKind::kLocal},
      {"velmiron://auth/callback", PageKind::kRemote},
      {"about:blank", PageKind::kRemote},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pages.classify(url(c.page)), c.kind) << c.page;
  }
}

// A small grant of its own shows the rules the application's grant does not exercise: webview-label
// patterns, several admitting entries, and the denied table.
TEST(AccessAuthority, WebviewLabelsDeniedKeysAndEntryOrder) {
  // Compiles the pattern that the remote entry carries next to its source text; failing here stops
  // the test with the compiler's error.
  auto remote = support::compile_widened_url_pattern("https://a.example/*");
  ASSERT_TRUE(remote.ok()) << remote.error();
  GrantTable grant;
  // Builds one CommandGrant from a page context, window globs, webview globs and an optional scope
  // id. An empty glob list gives that label nothing to match on.
  auto entry = [](GrantContext context, std::vector<const char*> windows, std::vector<const char*> webviews,
                  std::optional<std::uint64_t> scope) {
    CommandGrant g{std::move(context), {}, {}, scope};
    for (const char* w : windows) g.windows.push_back(support::Glob::compile(w));
    for (const char* w : webviews) g.webviews.push_back(support::Glob::compile(w));
    return g;
  };
  // Three entries for "cmd" in this order: scope 1 for windows matching "win-*", scope 2 for the
  // webview "view", and a remote entry for any window with no scope.
  grant.allowed["cmd"].push_back(entry(LocalPage{}, {"win-*"}, {}, 1));
  grant.allowed["cmd"].push_back(entry(LocalPage{}, {}, {"view"}, 2));
  grant.allowed["cmd"].push_back(
      entry(RemotePage{"https://a.example/*", remote.value()}, {"*"}, {}, std::nullopt));
  grant.allowed["blocked"].push_back(entry(LocalPage{}, {"*"}, {}, std::nullopt));
  // The denied entry names only the window "nobody", yet the test below refuses "main" too: the
  // denied table takes effect on the key, not on the caller's labels.
  grant.denied["blocked"].push_back(entry(LocalPage{}, {"nobody"}, {}, std::nullopt));
  grant.denied["cmd"];  // a key with no denied entries is not refused
  // A key that appears only in the denied table, with no allowed entries at all.
  grant.denied["only-denied"].push_back(entry(LocalPage{}, {"*"}, {}, std::nullopt));
  // Only scope 1 gets a command scope, so scope 2 shows up in scope_ids but has no Scope.
  grant.command_scopes[1] = Scope{};
  // No manifests are needed here, because resolve works from the grant alone.
  AccessAuthority authority({}, std::move(grant));

  support::Url local = url("shell://localhost/");
  support::Url remote_page = url("https://a.example/p");
  auto admitted_scopes = [&](const char* window, const char* webview, const support::Url& page,
                             PageKind kind) {
    std::vector<std::optional<std::uint64_t>> scopes;
    // The scope ids come back in the order the entries were admitted, which identifies which
    // entries matched.
    for (const CommandGrant& g : authority.resolve("cmd", Caller{window, webview, kind, &page})) {
      scopes.push_back(g.scope_id);
    }
    return scopes;
  };
  using Scopes = std::vector<std::optional<std::uint64_t>>;
  // Window "win-1" matches "win-*" and webview "view" matches exactly, so both local entries
  // admit, in insertion order: {1, 2}.
  EXPECT_EQ(admitted_scopes("win-1", "view", local, PageKind::kLocal), (Scopes{1, 2}));
  // The window fails "win-*" while the webview still matches, so only entry 2 admits.
  EXPECT_EQ(admitted_scopes("other", "view", local, PageKind::kLocal), (Scopes{2}));
  EXPECT_EQ(admitted_scopes("win-1", "other", local, PageKind::kLocal), (Scopes{1}));
  // Neither label matches, and the remote entry does not apply to a local page, so nothing is
  // admitted.
  EXPECT_EQ(admitted_scopes("other", "other", local, PageKind::kLocal), Scopes{});
  EXPECT_EQ(admitted_scopes("anything", "x", remote_page, PageKind::kRemote), (Scopes{std::nullopt}));
  // A denied key is refused even for callers its allowed entries would admit.
  EXPECT_TRUE(authority.resolve("blocked", Caller{"main", "main", PageKind::kLocal, &local}).empty());
  EXPECT_TRUE(authority.resolve("only-denied", Caller{"main", "main", PageKind::kLocal, &local}).empty());
  // Collects the ids that entries carry (1 and 2); entries without a scope add nothing.
  EXPECT_EQ(authority.scope_ids(), (std::set<std::uint64_t>{1, 2}));
  EXPECT_NE(authority.command_scope(1), nullptr);
  // Scope 2 is referenced by an entry but was never given a Scope, so the lookup yields null.
  EXPECT_EQ(authority.command_scope(2), nullptr);

  AdmittedGrants both = authority.resolve("cmd", Caller{"win-1", "view", PageKind::kLocal, &local});
  // copies() turns the admitted entries into owned CommandGrant values, in the same order as the
  // lookup.
  std::vector<CommandGrant> copies = both.copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].scope_id, 1u);
  EXPECT_EQ(copies[1].scope_id, 2u);
}

// Builds copies from a heap-held authority, then frees it, so the copies can only pass by holding
// their own tables.
TEST_F(AccessLookupTest, CopiesAndMovesLookUpInTheirOwnTables) {
  const support::Url page = url("https://app.velmiron.com/workspace");
  const Caller caller{"main", "main", pages_.classify(page), &page};
  auto original = std::make_unique<AccessAuthority>(application_authority());
  AccessAuthority copied(*original);
  AccessAuthority assigned = application_authority();
  // Copy-assigns over an authority that already held its own tables.
  assigned = *original;
  original.reset();  // a copy whose lookups still went through the original's tables would read freed memory
  for (const AccessAuthority* a : {&copied, &assigned}) {
    EXPECT_FALSE(a->resolve("set_unread_count", caller).empty());
    EXPECT_TRUE(a->resolve("no_such_command", caller).empty());
  }
  // Moving from a copy, and later move-assigning over an existing authority, must both leave
  // lookups that still admit.
  AccessAuthority moved(std::move(copied));
  EXPECT_FALSE(moved.resolve("set_unread_count", caller).empty());
  assigned = std::move(moved);
  EXPECT_FALSE(assigned.resolve("set_unread_count", caller).empty());
}

// Counts heap allocations across a batch of lookups and classifications that cover admissions and
// each kind of refusal.
TEST_F(AccessLookupTest, ALookupAllocatesNothing) {
  support::Url local = url("https://app.velmiron.com/workspace");
  support::Url remote = url("https://app.velmiron.com/workspace");
  Caller local_caller{"timer-7", "timer-7", PageKind::kLocal, &local};
  Caller remote_caller{"main", "main", PageKind::kRemote, &remote};
  // Makes one known allocation first, so a counter that is not linked in cannot pass the zero
  // check below.
  const long probe = allocations_so_far();
  auto heap = std::make_unique<std::string>(64, 'x');
  ASSERT_GT(allocations_so_far(), probe) << "the counter must see allocations";
  EXPECT_EQ(heap->size(), 64u);

  // Refusals take every path: a key sorting before and after all granted ones, a page the pattern
  // rejects, and a label no glob matches.
  support::Url elsewhere = url("https://velmiron.com/login?next=%2Fworkspace");
  Caller elsewhere_caller{"main", "main", PageKind::kRemote, &elsewhere};
  Caller stranger{"Main", "Main", PageKind::kLocal, &local};

  // Everything between before and after must allocate nothing, so resolve and classify have to
  // build their results without heap storage.
  const long before = allocations_so_far();
  // Granted through the local entry for a "timer-" window.
  AdmittedGrants granted = authority_.resolve("plugin:window|start_dragging", local_caller);
  // Admitted through the remote pattern for a remote page.
  AdmittedGrants via_pattern = authority_.resolve("plugin:window|title", remote_caller);
  // "plugin:window|close" lies outside the grant, so this is a refusal by key.
  AdmittedGrants refused = authority_.resolve("plugin:window|close", local_caller);
  AdmittedGrants first = authority_.resolve("a", local_caller);
  AdmittedGrants last = authority_.resolve("zzz", local_caller);
  // The host differs from the pattern's, so the remote entry rejects the page.
  AdmittedGrants off_pattern = authority_.resolve("plugin:window|title", elsewhere_caller);
  // "Main" differs in case from "main", so no window glob matches.
  AdmittedGrants wrong_label = authority_.resolve("notify", stranger);
  PageKind kind = pages_.classify(local);
  PageKind other_kind = pages_.classify(elsewhere);
  const long after = allocations_so_far();
  EXPECT_EQ(after - before, 0);
  EXPECT_FALSE(granted.empty());
  EXPECT_FALSE(via_pattern.empty());
  EXPECT_TRUE(refused.empty());
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(last.empty());
  EXPECT_TRUE(off_pattern.empty());
  EXPECT_TRUE(wrong_label.empty());
  EXPECT_EQ(kind, PageKind::kLocal);
  EXPECT_EQ(other_kind, PageKind::kRemote);
}

// The components the application uses only from its native side: none of their commands is open to any
// page, from any window the grant names, local or remote.
TEST_F(AccessLookupTest, NativeOnlyComponentsAreClosedToPages) {
  // Walks every command that the native-only components list, from each window the grant names,
  // for both page kinds.
  support::Url page = url("https://app.velmiron.com/workspace");
  std::size_t checked = 0;
  for (const char* component : {"autostart", "deep-link", "updater", "window-state"}) {
    // at() throws if a component is missing from the manifests, which fails the test rather than
    // skipping that component.
    for (const auto& [id, item] : authority_.manifests().at(component).permissions) {
      for (const std::string& command : item.commands_allow) {
        // Builds the command key the same way the grant does, so that a refusal reflects the grant
        // and not a difference in spelling.
        const std::string key = CommandKey::of_manifest(component, command).text();
        for (const char* window : {"main", "call-1", "timer-1", "incoming-call"}) {
          for (PageKind kind : {PageKind::kLocal, PageKind::kRemote}) {
            ++checked;
            EXPECT_TRUE(authority_.resolve(key, Caller{window, window, kind, &page}).empty())
                << key << " from " << window;
          }
        }
      }
    }
  }
  // The components list 3, 4, 4 and 3 commands, 14 in all, and each is tried from 4 windows with 2
  // page kinds: 14 × 4 × 2 = 112 lookups. This guards against loops that pass because they never
  // ran.
  EXPECT_EQ(checked, (3u + 4u + 4u + 3u) * 4u * 2u);
}

// Checks the refusal text and the opener's global scope, then the grant's empty tables and the
// manifest count.
TEST_F(AccessLookupTest, RefusalTextAndOpenerScope) {
  EXPECT_EQ(not_allowed_message("plugin:nosuch|x"), "Command plugin:nosuch|x not allowed by ACL");
  // Only the opener has a global scope here; asking for "window" yields null.
  EXPECT_EQ(authority_.global_scope("window"), nullptr);
  const Scope* opener = authority_.global_scope("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_TRUE(opener->deny.empty());
  // The opener matches each "url" value as a glob against the whole address.
  auto opens = [&](const char* address) {
    for (const ScopeValue& v : opener->allow) {
      if (support::Glob::compile(v.at("url").get<std::string>()).matches(address)) return true;
    }
    return false;
  };
  EXPECT_TRUE(opens("mailto:someone@velmiron.com"));
  EXPECT_TRUE(opens("tel:+33123456789"));
  EXPECT_TRUE(opens("http://example.com/"));
  EXPECT_TRUE(opens("https://velmiron.com/pricing"));
  EXPECT_FALSE(opens("ftp://files.example.com/"));
  EXPECT_FALSE(opens("file:///etc/passwd"));
  EXPECT_FALSE(opens("javascript:alert(1)"));
  // The application's grant has no denied keys and no command scopes, so scope_ids is empty as
  // well.
  EXPECT_TRUE(authority_.denied().empty());
  EXPECT_TRUE(authority_.command_scopes().empty());
  EXPECT_TRUE(authority_.scope_ids().empty());
  EXPECT_TRUE(authority_.has_app_manifest());
  EXPECT_EQ(authority_.manifests().size(), 17u);
}

}  // namespace
}  // namespace config
