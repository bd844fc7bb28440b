// libFuzzer target for the URL parser: parsing never fails badly, the serialization parses back to
// itself, and every setter leaves a URL that parses again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace {

using support::Url;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n  [%.*s]\n  [%.*s]\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_components(const Url& u) {
  const std::string_view href = u.href();
  for (const char c : href) {
    // Everything outside printable ASCII is percent-encoded (spaces may stay in opaque paths).
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      fail("href holds a byte outside printable ASCII", href);
    }
  }
  if (href.substr(0, u.protocol().size()) != u.protocol()) fail("protocol is not a prefix of href", href);
  if (!href.ends_with(u.hash())) fail("hash is not a suffix of href", href);
  if (u.hostname().size() > u.host().size()) fail("hostname longer than host", href);
  if (u.port_number().has_value() != !u.port().empty()) fail("port and port_number disagree", href);
  (void)u.origin();
}

void check_round_trip(const Url& u, const char* what) {
  check_components(u);
  auto again = Url::parse(u.href());
  if (!again.ok()) fail(what, u.href(), again.error());
  if (again->href() != u.href()) fail(what, u.href(), again->href());
  if (again->pathname() != u.pathname() || again->host() != u.host() || again->search() != u.search() ||
      again->username() != u.username() || again->password() != u.password() || again->hash() != u.hash()) {
    fail(what, u.href(), again->href());
  }
}

void exercise_setters(const Url& u, std::string_view value) {
  for (int s = 0; s < 9; ++s) {
    Url c = u;
    switch (s) {
      case 0:
        (void)c.set_protocol(value);
        break;
      case 1:
        (void)c.set_username(value);
        break;
      case 2:
        (void)c.set_password(value);
        break;
      case 3:
        (void)c.set_host(value);
        break;
      case 4:
        (void)c.set_hostname(value);
        break;
      case 5:
        (void)c.set_port(value);
        break;
      case 6:
        (void)c.set_pathname(value);
        break;
      case 7:
        c.set_search(value);
        break;
      default:
        c.set_hash(value);
        break;
    }
    check_components(c);
    auto again = Url::parse(c.href());
    if (!again.ok()) fail("setter left an href that does not parse", c.href(), again.error());
  }
}

const char* const kBases[] = {
    "https://user:pass@example.com:8080/a/b/c?q=1#frag",
    "file:///C:/dir/file.txt",
    "file://host/share/x",
    "sc://h/p/q?x",
    "sc:opaque?q#f",
    "about:blank",
    "velmiron://auth/callback?code=1",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto plain = Url::parse(text);
  if (plain.ok()) {
    check_round_trip(*plain, "href does not re-parse to itself");
    // Setters take a slice of the input as their value.
    exercise_setters(*plain, text.substr(text.size() / 2));
  } else if (plain.error().empty()) {
    fail("failure without an error text", text);
  }

  // Against a base: one of the fixed ones, or the text before the first U+0001 as the base.
  std::string_view input = text;
  auto base = Url::parse(kBases[0]);
  const unsigned n = sizeof(kBases) / sizeof(kBases[0]);
  if (selector % (n + 1) < n) {
    base = Url::parse(kBases[selector % (n + 1)]);
  } else {
    const std::size_t sep = text.find('\x01');
    if (sep == std::string_view::npos) return 0;
    base = Url::parse(text.substr(0, sep));
    input = text.substr(sep + 1);
    if (!base.ok()) return 0;
  }
  auto rel = Url::parse(input, &base.value());
  if (rel.ok()) {
    check_round_trip(*rel, "relative result does not re-parse to itself");
    exercise_setters(*base, input);
  }
  return 0;
}
