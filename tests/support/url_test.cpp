#include "support/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace support {
namespace {

// Inputs of urltestdata.json that are known to fail, with the reason. This list must not grow; an
// entry that starts passing must be removed (the test fails until it is).
const std::map<std::string, std::string>& known_failures() {
  static const std::map<std::string, std::string> list = {};
  return list;
}

// Entries of this copy of urltestdata.json whose expected values the URL Standard has changed since:
// the fields given here replace the entry's own. "^" joined the path percent-encode set.
const std::map<std::string, std::map<std::string, std::string>>& amended_entries() {
  static const std::map<std::string, std::map<std::string, std::string>> list = {
      {"foo://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       {{"href", "foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"},
        {"pathname", "/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"}}},
      {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       {{"href", "wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"},
        {"pathname", "/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"}}},
  };
  return list;
}

// The data holds lone UTF-16 surrogates as \uXXXX escapes, which a JSON parser rejects. The URL
// constructor sees them as U+FFFD (USVString conversion), so replace them before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t i, unsigned& v) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);  // any other escape, including "\\"
      i += 2;
      continue;
    }
    unsigned v;
    if (hex4(i, v) && v >= 0xD800 && v <= 0xDFFF) {
      unsigned low;
      if (v <= 0xDBFF && hex4(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    out += text[i++];
  }
  return out;
}

nlohmann::json load_test_data() {
  std::ifstream f(std::string(VM_TESTDATA_DIR) + "/wpt/urltestdata.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(ss.str()));
}

// Compares one entry; returns "" when it passes, else what differed.
std::string check_entry(const nlohmann::json& e) {
  const std::string input = e.at("input").get<std::string>();
  const bool expect_failure = e.contains("failure") && e["failure"].get<bool>();
  std::optional<Url> base;
  if (!e.at("base").is_null()) {
    auto b = Url::parse(e["base"].get<std::string>());
    if (!b.ok()) return expect_failure ? "" : "base failed to parse: " + b.error();
    base = std::move(b.value());
  }
  auto r = Url::parse(input, base ? &*base : nullptr);
  if (expect_failure) {
    if (r.ok()) return "expected failure, got " + std::string(r->href());
    if (r.error().empty()) return "failure without an error text";
    return "";
  }
  if (!r.ok()) return "unexpected failure: " + r.error();
  const Url& u = r.value();
  std::string diff;
  auto cmp = [&](const char* name, std::string_view got) {
    if (!e.contains(name)) return;
    const std::string want = e[name].get<std::string>();
    if (got != want) diff += std::string(name) + ": got \"" + std::string(got) + "\" want \"" + want + "\"; ";
  };
  cmp("href", u.href());
  cmp("protocol", u.protocol());
  cmp("username", u.username());
  cmp("password", u.password());
  cmp("host", u.host());
  cmp("hostname", u.hostname());
  cmp("port", u.port());
  cmp("pathname", u.pathname());
  cmp("search", u.search());
  cmp("hash", u.hash());
  cmp("origin", u.origin());
  if (diff.empty()) {
    // The serialization must parse back to itself.
    auto again = Url::parse(u.href());
    if (!again.ok() || again->href() != u.href()) diff = "href does not re-parse to itself";
  }
  return diff;
}

TEST(UrlTestData, EveryEntry) {
  const nlohmann::json data = load_test_data();
  ASSERT_TRUE(data.is_array());
  int passed = 0;
  int failed = 0;
  int known = 0;
  std::vector<std::string> failures;
  std::vector<std::string> fixed;
  std::size_t amended = 0;
  for (const auto& entry : data) {
    if (entry.is_string()) continue;
    const std::string input = entry.at("input").get<std::string>();
    nlohmann::json e = entry;
    if (const auto a = amended_entries().find(input); a != amended_entries().end()) {
      for (const auto& [field, value] : a->second) e[field] = value;
      ++amended;
    }
    const std::string problem = check_entry(e);
    const auto k = known_failures().find(input);
    if (k != known_failures().end()) {
      if (problem.empty()) {
        fixed.push_back(input);
      } else {
        ++known;
        std::cout << "  known failure: \"" << input << "\" (" << k->second << "): " << problem << "\n";
      }
      continue;
    }
    if (problem.empty()) {
      ++passed;
    } else {
      ++failed;
      failures.push_back("\"" + input + "\" base " + e["base"].dump() + ": " + problem);
    }
  }
  for (const auto& f : failures) std::cout << "  FAIL " << f << "\n";
  for (const auto& f : fixed) std::cout << "  now passes, remove from the known list: \"" << f << "\"\n";
  std::cout << "urltestdata: " << passed << " passed, " << failed << " failed\n";
  std::cout << "urltestdata: " << known << " known failures\n";
  EXPECT_GT(passed, 500);
  EXPECT_EQ(amended, amended_entries().size());  // every amendment names an entry of the data
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(fixed.empty());
}

TEST(UrlTestData, LoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(replace_lone_surrogates(R"("a\uD800b")"), R"("a\uFFFDb")");
  EXPECT_EQ(replace_lone_surrogates(R"("\uDFFF")"), R"("\uFFFD")");
  EXPECT_EQ(replace_lone_surrogates(R"("\uD83D\uDCA9")"), R"("\uD83D\uDCA9")");
  EXPECT_EQ(replace_lone_surrogates(R"("\\uD800")"), R"("\\uD800")");
}

Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto r = Url::parse(input, base);
  EXPECT_TRUE(r.ok()) << input << ": " << (r.ok() ? "" : r.error());
  if (!r.ok()) return Url::parse("invalid:").value();
  return std::move(r.value());
}

TEST(Url, ApplicationSchemes) {
  const Url deep = must_parse("velmiron://auth/callback?code=a%20b+c");
  EXPECT_EQ(deep.scheme(), "velmiron");
  EXPECT_FALSE(deep.is_special());
  EXPECT_TRUE(deep.has_host());
  EXPECT_EQ(deep.hostname(), "auth");
  EXPECT_EQ(deep.pathname(), "/callback");
  EXPECT_EQ(deep.search(), "?code=a%20b+c");
  EXPECT_EQ(deep.query(), std::optional<std::string_view>("code=a%20b+c"));
  EXPECT_EQ(deep.fragment(), std::nullopt);
  EXPECT_EQ(deep.origin(), "null");

  // Scheme case folds; the host of a non-special URL is kept as written.
  const Url upper = must_parse("VELMIRON://Auth/Call%62ack");
  EXPECT_EQ(upper.href(), "velmiron://Auth/Call%62ack");

  const Url ipc = must_parse("ipc://localhost/set_unread_count");
  EXPECT_EQ(ipc.hostname(), "localhost");
  EXPECT_EQ(ipc.pathname(), "/set_unread_count");
  EXPECT_EQ(ipc.port_number(), std::nullopt);

  const Url shell = must_parse("shell://localhost");
  EXPECT_EQ(shell.href(), "shell://localhost");
  EXPECT_EQ(shell.host(), "localhost");
  EXPECT_EQ(shell.pathname(), "");

  const Url web = must_parse("https://APP.Velmiron.com:443/projects/./x/../7?tab=board#top");
  EXPECT_EQ(web.href(), "https://app.velmiron.com/projects/7?tab=board#top");
  EXPECT_EQ(web.origin(), "https://app.velmiron.com");
  EXPECT_EQ(web.port_number(), std::nullopt);
  EXPECT_EQ(web.hash(), "#top");

  const Url about = must_parse("about:blank");
  EXPECT_TRUE(about.has_opaque_path());
  EXPECT_FALSE(about.has_host());
  EXPECT_EQ(about.pathname(), "blank");
}

TEST(Url, EmptyQueryAndFragmentAreNotNull) {
  const Url u = must_parse("http://a/?#");
  EXPECT_EQ(u.href(), "http://a/?#");
  EXPECT_EQ(u.search(), "");
  EXPECT_EQ(u.hash(), "");
  EXPECT_EQ(u.query(), std::optional<std::string_view>(""));
  EXPECT_EQ(u.fragment(), std::optional<std::string_view>(""));
  const Url port = must_parse("sc://h:0080/");
  EXPECT_EQ(port.port(), "80");
  EXPECT_EQ(port.port_number(), std::optional<std::uint16_t>(80));
}

TEST(Url, FileUrls) {
  // The conformance data bundled here has no file: entries; these follow the standard's file states.
  struct Case {
    const char* input;
    const char* base;
    const char* href;
  };
  const Case cases[] = {
      {"file:///C|/foo", nullptr, "file:///C:/foo"},
      {"file://C|/foo", nullptr, "file:///C:/foo"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"file://Host.Example/p", nullptr, "file://host.example/p"},
      {"file:", nullptr, "file:///"},
      {"file:c:\\foo\\bar.html", "file:///tmp/mock/path", "file:///c:/foo/bar.html"},
      {"/c:/foo", "file:///x/y", "file:///c:/foo"},
      {"..", "file:///C:/", "file:///C:/"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file:///C:/a/../../b", nullptr, "file:///C:/b"},
      {"/foo", "file:///C:/bar", "file:///C:/foo"},
      {"//host/x", "file:///y", "file://host/x"},
      {"?q", "file:///a/b", "file:///a/b?q"},
      {"c", "file:///a/b", "file:///a/c"},
      {"file://[1::8]/C:/", nullptr, "file://[1::8]/C:/"},
      {"file:/.//p", nullptr, "file:////p"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base != nullptr) base = must_parse(c.base);
    const Url u = must_parse(c.input, base ? &*base : nullptr);
    EXPECT_EQ(u.href(), c.href) << c.input;
    EXPECT_EQ(u.origin(), "null") << c.input;
    EXPECT_EQ(must_parse(u.href()).href(), u.href()) << c.input;
  }
  EXPECT_FALSE(Url::can_parse("file://a b/"));
  EXPECT_FALSE(Url::can_parse("file://[::1/"));
}

TEST(Url, ErrorsNameTheProblem) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://a:99999/", "port out of range"},
      {"http://a:12x/", "invalid port"},
      {"http://ex ample/", "invalid host"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://user@/", "missing host"},
      {"https://", "missing host"},
      {"no-scheme", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://xn--a/", "invalid domain name"},
  };
  for (const auto& c : cases) {
    auto r = Url::parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  auto bad_base = Url::parse("x", std::string_view("not a url"));
  ASSERT_FALSE(bad_base.ok());
  EXPECT_EQ(bad_base.error(), "invalid base URL: relative URL without a base");
  auto ok = Url::parse("../b?x", std::string_view("https://h/a/c/d"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->href(), "https://h/a/b?x");
  EXPECT_FALSE(Url::can_parse("b"));
  const Url base = must_parse("sc:opaque");
  EXPECT_FALSE(Url::can_parse("b", &base));
  EXPECT_EQ(must_parse("#f", &base).href(), "sc:opaque#f");
}

TEST(Url, InputCleanUp) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere go, invalid UTF-8
  // becomes U+FFFD before encoding.
  EXPECT_EQ(must_parse("\x01 ht\ttp://a/b\nc \x1f").href(), "http://a/bc");
  EXPECT_EQ(must_parse("http://a/\xFF").pathname(), "/%EF%BF%BD");
  EXPECT_EQ(must_parse("http://a/\xC3\xA9").pathname(), "/%C3%A9");
  EXPECT_EQ(must_parse("http://a/\xE2\x82").pathname(), "/%EF%BF%BD");
  EXPECT_EQ(must_parse("sc://\xC3/").hostname(), "%EF%BF%BD");
  EXPECT_EQ(must_parse("http://B\xC3\xBC"
                       "cher.de/")
                .hostname(),
            "xn--bcher-kva.de");
  EXPECT_EQ(must_parse("http://a\xE3\x80\x82"
                       "B\xC3\xBC"
                       "cher/")
                .hostname(),
            "a.xn--bcher-kva");
  EXPECT_FALSE(
      Url::can_parse("http://\xEF\xBC\x85"
                     "41.com"));  // fullwidth % maps to a forbidden "%"
}

TEST(Url, LongInputs) {
  // Past 64 KiB the per-thread working space is released after the parse; results stay right.
  const std::string body(200000, 'x');
  const Url data = must_parse("data:" + body + " ?q");
  EXPECT_EQ(data.pathname().size(), body.size() + 3);
  EXPECT_TRUE(data.pathname().ends_with("x%20"));
  EXPECT_EQ(data.search(), "?q");
  const Url after = must_parse("https://h/p?q#f");
  EXPECT_EQ(after.href(), "https://h/p?q#f");
  std::string dots = "http://h";
  for (int i = 0; i < 20000; ++i) dots += "/a";
  for (int i = 0; i < 19999; ++i) dots += "/..";
  EXPECT_EQ(must_parse(dots).href(), "http://h/a/");
  // Every "@" but the last belongs to the userinfo.
  std::string encoded_ats;
  for (int i = 0; i < 9999; ++i) encoded_ats += "%40";
  EXPECT_EQ(must_parse("http://" + std::string(10000, '@') + "h/").username(), encoded_ats);
}

// Domains go through UTS #46 as the URL Standard sets it: non-transitional, symbols and emoji valid,
// hyphen positions and DNS lengths unchecked, bidi and joiner rules checked.
TEST(Url, InternationalDomainNames) {
  const struct {
    const char* input;
    const char* hostname;  // nullptr: the URL does not parse
  } cases[] = {
      {"http://i\xE2\x9D\xA4.ws/", "xn--i-7iq.ws"},
      {"https://\xE2\x98\x83.net/", "xn--n3h.net"},
      {"http://xn--i-7iq.ws/", "xn--i-7iq.ws"},
      {"https://xn--n3h.net/", "xn--n3h.net"},
      {"https://XN--N3H.Net/", "xn--n3h.net"},
      {"https://%E2%98%83.net/", "xn--n3h.net"},
      {"http://fa\xC3\x9F.de/", "xn--fa-hia.de"},  // non-transitional: not "fass.de"
      {"http://\xE2\x93\x90.com/", "a.com"},       // U+24D0 maps to "a"
      {"http://\xC3\xBC-/", "xn----dha"},          // a trailing hyphen is allowed
      {"http://-a.\xC3\xBC/", "-a.xn--tda"},
      {"http://ab--c.\xC3\xBC/", "ab--c.xn--tda"},
      {"http://a..\xC3\xBC/", "a..xn--tda"},  // empty labels are not refused
      {"http://\xD7\x90.com/", "xn--4db.com"},
      {"http://\xD7\x90"
       "a.com/",
       nullptr},  // a right-to-left label may not end in a left-to-right letter
      {"http://a\xE2\x80\x8D"
       "b.com/",
       nullptr},                               // ZERO WIDTH JOINER outside its context
      {"http://xn--pokxncvks.com/", nullptr},  // not valid Punycode
      {"http://a\xEF\xBF\xBD.com/", nullptr},  // U+FFFD is disallowed
      {"http://%C3%28.com/", nullptr},         // ill-formed UTF-8 decodes to U+FFFD
  };
  for (const auto& c : cases) {
    const Result<Url> u = Url::parse(c.input);
    if (c.hostname == nullptr) {
      EXPECT_FALSE(u.ok()) << c.input << " -> " << (u.ok() ? u->hostname() : "");
    } else {
      ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
      EXPECT_EQ(u->hostname(), c.hostname) << c.input;
    }
  }
  // DNS lengths are not checked: a label of 64 and a name of more than 253 octets.
  const std::string long_label(64, 'a');
  EXPECT_EQ(must_parse("http://" + long_label + ".\xC3\xBC/").hostname(), long_label + ".xn--tda");
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "\xC3\xBC" + std::string(10, 'b') + ".";
  EXPECT_TRUE(Url::can_parse("http://" + long_name + "/"));
}

TEST(Url, HostForms) {
  struct Case {
    const char* input;
    const char* hostname;
  };
  const Case cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0x/", "0.0.0.0"},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://%31.%32.3.4/", "1.2.3.4"},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"sc://1.2.3.0x4/", "1.2.3.0x4"},
      {"sc://[::1]/", "[::1]"},
      {"http://a.b.c.x01/", "a.b.c.x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).hostname(), c.hostname) << c.input;
  for (const char* bad : {"http://1.2.3.09/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://foo.0x/",
                          "http://4294967296/", "http://[::1::]/", "http://[1::2.3.4]/", "sc://a<b/"}) {
    EXPECT_FALSE(Url::can_parse(bad)) << bad;
  }
}

TEST(Url, Setters) {
  enum Setter { kProtocol, kUsername, kPassword, kHost, kHostname, kPort, kPathname, kSearch, kHash };
  struct Case {
    const char* href;
    Setter setter;
    const char* value;
    const char* expected;  // href afterwards
    bool accepted;
  };
  const Case cases[] = {
      {"http://a/", kProtocol, "https", "https://a/", true},
      {"http://a/", kProtocol, "HTTPS:junk", "https://a/", true},
      {"http://a:443/", kProtocol, "https", "https://a/", true},
      {"sc://a:443/", kProtocol, "web+x", "web+x://a:443/", true},
      {"http://a/", kProtocol, "sc", "http://a/", false},        // special to non-special
      {"sc://a/", kProtocol, "http", "sc://a/", false},          // non-special to special
      {"http://u@a/", kProtocol, "file", "http://u@a/", false},  // credentials cannot go to file
      {"http://a:8080/", kProtocol, "file", "http://a:8080/", false},
      {"file:///x", kProtocol, "http", "file:///x", false},  // file with an empty host
      {"file://h/x", kProtocol, "https", "https://h/x", true},
      {"http://a/", kProtocol, "1http", "http://a/", false},
      {"http://a/", kProtocol, "ht tp", "http://a/", false},
      {"http://a/", kUsername, "us er:@", "http://us%20er%3A%40@a/", true},
      {"http://u:p@a/", kUsername, "", "http://:p@a/", true},
      {"file:///x", kUsername, "u", "file:///x", false},
      {"sc:opaque", kUsername, "u", "sc:opaque", false},
      {"http://u@a/", kPassword, "p w", "http://u:p%20w@a/", true},
      {"http://u:p@a/", kPassword, "", "http://u@a/", true},
      {"a:/", kPathname, "^", "a:/%5E", true},
      {"http://a/", kPathname, "/b^c", "http://a/b%5Ec", true},
      {"http://a/p", kHost, "b:8080", "http://b:8080/p", true},
      {"http://a:90/p", kHost, "b", "http://b:90/p", true},
      {"http://a/p", kHost, "b:65536", "http://b/p", true},  // the host is kept, the port refused
      {"http://a/p", kHost, "", "http://a/p", false},
      {"http://a/p", kHost, "[::1", "http://a/p", false},
      {"http://a/p", kHost, "b/c?d", "http://b/p", true},
      {"sc://a/p", kHost, "", "sc:///p", true},
      {"sc://u@a/p", kHost, "", "sc://u@a/p", false},
      {"sc:opaque", kHost, "x", "sc:opaque", false},
      {"file://a/p", kHost, "localhost", "file:///p", true},
      {"http://a:90/", kHostname, "b:80", "http://a:90/", false},
      {"http://a/", kHostname, "B.example", "http://b.example/", true},
      {"http://a/", kHostname, "0x7f.1", "http://127.0.0.1/", true},
      {"sc://a/", kHostname, "", "sc:///", true},
      {"sc://a:1/", kHostname, "", "sc://a:1/", false},
      {"mailto:x@y", kHostname, "h", "mailto:x@y", false},
      {"http://a/", kPort, "8080", "http://a:8080/", true},
      {"http://a:8080/", kPort, "", "http://a/", true},
      {"http://a/", kPort, "80", "http://a/", true},
      {"http://a/", kPort, "00081", "http://a:81/", true},
      {"http://a/", kPort, "8080abc", "http://a:8080/", true},
      {"http://a:1/", kPort, "abc", "http://a:1/", false},
      {"http://a:1/", kPort, "-2", "http://a:1/", false},
      {"http://a:1/", kPort, "65536", "http://a:1/", false},
      {"sc://a/", kPort, "80", "sc://a:80/", true},
      {"file://h/x", kPort, "1", "file://h/x", false},
      {"sc:opaque", kPort, "1", "sc:opaque", false},
      {"sc://a/b", kPathname, "c d", "sc://a/c%20d", true},
      {"sc://a/b", kPathname, "", "sc://a", true},
      {"sc:/b", kPathname, "", "sc:/", true},
      {"sc:/b", kPathname, "//x", "sc:/.//x", true},
      {"sc://a/b", kPathname, "\\x", "sc://a/\\x", true},
      {"http://a/b", kPathname, "", "http://a/", true},
      {"http://a/b", kPathname, "\\x", "http://a/x", true},
      {"http://a/b", kPathname, "x/../y?#", "http://a/y%3F%23", true},
      {"http://a/b", kPathname, "%2e%2E/c", "http://a/c", true},
      {"file:///", kPathname, "C|/x", "file:///C:/x", true},
      {"sc:opaque", kPathname, "x", "sc:opaque", false},
      {"http://a/?x#f", kSearch, "", "http://a/#f", true},
      {"http://a/", kSearch, "?a b'", "http://a/?a%20b%27", true},
      {"sc://a/", kSearch, "a'#", "sc://a/?a'%23", true},
      {"sc:opaque", kSearch, "q", "sc:opaque?q", true},
      {"http://a/#x", kHash, "", "http://a/", true},
      {"http://a/", kHash, "#a b", "http://a/#a%20b", true},
      {"sc:opaque?q", kHash, "##", "sc:opaque?q##", true},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.href);
    bool accepted = true;
    switch (c.setter) {
      case kProtocol:
        accepted = u.set_protocol(c.value);
        break;
      case kUsername:
        accepted = u.set_username(c.value);
        break;
      case kPassword:
        accepted = u.set_password(c.value);
        break;
      case kHost:
        accepted = u.set_host(c.value);
        break;
      case kHostname:
        accepted = u.set_hostname(c.value);
        break;
      case kPort:
        accepted = u.set_port(c.value);
        break;
      case kPathname:
        accepted = u.set_pathname(c.value);
        break;
      case kSearch:
        u.set_search(c.value);
        break;
      case kHash:
        u.set_hash(c.value);
        break;
    }
    const std::string what =
        std::string(c.href) + " setter " + std::to_string(c.setter) + " \"" + c.value + "\"";
    EXPECT_EQ(u.href(), c.expected) << what;
    EXPECT_EQ(accepted, c.accepted) << what;
    // The offsets must describe the new href: re-parsing gives the same components.
    const Url again = must_parse(u.href());
    EXPECT_EQ(again.href(), u.href()) << what;
    EXPECT_EQ(again.host(), u.host()) << what;
    EXPECT_EQ(again.pathname(), u.pathname()) << what;
    EXPECT_EQ(again.search(), u.search()) << what;
    EXPECT_EQ(again.username(), u.username()) << what;
    EXPECT_EQ(again.password(), u.password()) << what;
  }
}

TEST(Url, SetPathnameKeepsPathOfNullHostReadable) {
  Url u = must_parse("sc:/b");
  ASSERT_TRUE(u.set_pathname("//x"));
  EXPECT_EQ(u.pathname(), "//x");
  EXPECT_EQ(u.host(), "");
  EXPECT_FALSE(u.has_host());
}

TEST(Url, DefaultConstructedIsEmptyAndInert) {
  Url u;
  EXPECT_EQ(u.href(), "");
  EXPECT_EQ(u.protocol(), "");
  EXPECT_EQ(u.password(), "");
  EXPECT_EQ(u.hash(), "");
  EXPECT_FALSE(u.set_protocol("http"));
  EXPECT_FALSE(u.set_pathname("/x"));
  u.set_search("q");
  EXPECT_EQ(u.href(), "");
  // An empty base is no base.
  EXPECT_FALSE(Url::can_parse("x", &u));
}

TEST(Url, Origin) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"blob:https://a.example:443/x", "https://a.example"},
      {"blob:http://a:8080/uuid", "http://a:8080"},
      {"blob:ftp://a/", "null"},
      {"blob:blob:https://a/", "null"},
      {"blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", "null"},
      {"ws://a:80/", "ws://a"},
      {"wss://a:444/", "wss://a:444"},
      {"ftp://u:p@a:21/", "ftp://a"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).origin(), c.origin) << c.input;
}

TEST(Url, PercentEncoding) {
  struct Case {
    PercentEncodeSet set;
    const char* input;
    const char* encoded;
  };
  const Case cases[] = {
      {PercentEncodeSet::kC0Control, "a \x01\x7f~\xC3\xA9", "a %01%7F~%C3%A9"},
      {PercentEncodeSet::kFragment, " \"<>`#?", "%20%22%3C%3E%60#?"},
      {PercentEncodeSet::kQuery, " \"#<>'", "%20%22%23%3C%3E'"},
      {PercentEncodeSet::kSpecialQuery, "'?", "%27?"},
      {PercentEncodeSet::kPath, "?`{}^/", "%3F%60%7B%7D%5E/"},
      {PercentEncodeSet::kUserinfo, "/:;=@[\\]^|", "%2F%3A%3B%3D%40%5B%5C%5D%5E%7C"},
      {PercentEncodeSet::kComponent, "$%&+,!", "%24%25%26%2B%2C!"},
      {PercentEncodeSet::kApplicationXWwwFormUrlencoded, "a b!'()~*-._", "a%20b%21%27%28%29%7E*-._"},
  };
  for (const auto& c : cases) {
    std::string out = "keep:";
    percent_encode(c.input, c.set, out);
    EXPECT_EQ(out, std::string("keep:") + c.encoded) << c.input;
  }
  EXPECT_EQ(percent_decode("a%20b%2"), "a b%2");
  EXPECT_EQ(percent_decode("%zz%4a%4A%"), "%zzJJ%");
  EXPECT_EQ(percent_decode("%C3%A9%00"), std::string("\xC3\xA9\0", 3));
  EXPECT_EQ(percent_decode(""), "");
}

}  // namespace
}  // namespace support
