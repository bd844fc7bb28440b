/*
 * Tests the shell's IPC request parser, its reply builders and the fallback message path. Most
 * request tests copy one typical call, change one header, the address or the body, run
 * shell::ipc::parse_request and compare the result or its exact error text. Together they fix the
 * order in which the parser checks the content type, each header and then the body. Reply tests
 * check the status, headers and body bytes of each SchemeResponse, including a reply written into
 * storage handed on from the request body. Fallback tests serialise a JSON call message with
 * fallback(), parse it with parse_fallback, and check the scripts built to deliver results back to
 * the page.
 */
#include "shell/ipc_protocol.hpp"

#include "shell/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using platform::Header;
using platform::InvokeResponse;
using platform::SchemeRequest;
using platform::SchemeResponse;

// Builds a well-formed POST carrying every header the parser requires, a percent-encoded command
// path and a small JSON body. Tests copy it and change one thing, so a failure points at that one
// change.
SchemeRequest typical() {
  SchemeRequest r;
  r.method = "POST";
  // The path percent-decodes to plugin:event|listen, because %3A is ':' and %7C is '|'.
  r.url = "ipc://localhost/plugin%3Aevent%7Clisten";
  r.headers = {{"Content-Type", "application/json"},
               {"Shell-Invoke-Key", "0123456789abcdefghij"},
               {"Origin", "https://app.velmiron.com"},
               {"Shell-Callback", "12"},
               {"Shell-Error", "13"}};
  std::string body = R"({"event":"desktop://navigate"})";
  r.body.assign(body.begin(), body.end());
  return r;
}

// Replaces the value of the first header whose name matches exactly and case-sensitively, or
// appends the header when none matches. One helper therefore both changes and adds headers.
void set_header(SchemeRequest& r, const std::string& name, const std::string& value) {
  for (auto& h : r.headers) {
    if (h.name == name) {
      h.value = value;
      return;
    }
  }
  r.headers.push_back({name, value});
}

// Removes every header with exactly this name. Nothing happens when none is present.
void drop_header(SchemeRequest& r, const std::string& name) {
  std::erase_if(r.headers, [&](const Header& h) { return h.name == name; });
}

// Copies the bytes one for one into a std::string so response bodies can be compared with text
// literals.
std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Copies find_header's result into an owning optional, so EXPECT_EQ can compare it with
// optional<string> values and an absent header reads as nullopt.
std::optional<std::string> header(const SchemeResponse& r, std::string_view name) {
  auto v = platform::find_header(r, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The callback and error ids come from the Shell-Callback value 12 and the Shell-Error value 13.
// The page is the Origin parsed as a URL, whose href gains a trailing slash.
TEST(IpcRequest, ParsesATypicalCall) {
  auto call = shell::ipc::parse_request(typical());
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->cmd, "plugin:event|listen");
  EXPECT_EQ(call->callback, 12u);
  EXPECT_EQ(call->error, 13u);
  ASSERT_TRUE(call->page);
  EXPECT_EQ(call->page->href(), "https://app.velmiron.com/");
  EXPECT_EQ(call->invoke_key, "0123456789abcdefghij");
  EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json({{"event", "desktop://navigate"}}));
  // The call keeps all five request headers, including the ones the parser consumed itself.
  EXPECT_EQ(call->headers.size(), 5u);
}

// Each case changes the typical request in one way and expects the exact error string, so any
// change of wording in the parser must be made here too.
TEST(IpcRequest, EveryMalformedRequestHasItsText) {
  struct Case {
    const char* name;
    std::function<void(SchemeRequest&)> change;
    std::string message;
  };
  // Control bytes such as 0x01 and 0x7F and bytes of 0x80 or more give the "must be a string"
  // message. Text that is not digits, like "12a", "", "-1", "0x1" or 4294967296 (one above the
  // 32-bit maximum), gives the "numeric string" message.
  const Case cases[] = {
      {"bad media type", [](auto& r) { set_header(r, "Content-Type", "json"); }, "unknown content type"},
      {"bad media type parameter", [](auto& r) { set_header(r, "Content-Type", "application/json; =x"); },
       "unknown content type"},
      {"no key", [](auto& r) { drop_header(r, "Shell-Invoke-Key"); }, "missing Shell-Invoke-Key header"},
      {"key not text", [](auto& r) { set_header(r, "Shell-Invoke-Key", "k\x01"); },
       "Shell invoke key header value must be a string"},
      {"no origin", [](auto& r) { drop_header(r, "Origin"); }, "missing Origin header"},
      {"origin not text", [](auto& r) { set_header(r, "Origin", "https://\xC3\xA9.com"); },
       "Origin header value must be a string"},
      {"origin not a URL", [](auto& r) { set_header(r, "Origin", "not a url"); },
       "Origin header is not a valid URL"},
      {"no callback", [](auto& r) { drop_header(r, "Shell-Callback"); }, "missing Shell-Callback header"},
      {"callback not text", [](auto& r) { set_header(r, "Shell-Callback", "1\x7F"); },
       "Shell callback header value must be a string"},
      {"callback 12a", [](auto& r) { set_header(r, "Shell-Callback", "12a"); },
       "Shell callback header value must be a numeric string"},
      {"callback empty", [](auto& r) { set_header(r, "Shell-Callback", ""); },
       "Shell callback header value must be a numeric string"},
      {"callback over 32 bits", [](auto& r) { set_header(r, "Shell-Callback", "4294967296"); },
       "Shell callback header value must be a numeric string"},
      {"callback negative", [](auto& r) { set_header(r, "Shell-Callback", "-1"); },
       "Shell callback header value must be a numeric string"},
      {"no error id", [](auto& r) { drop_header(r, "Shell-Error"); }, "missing Shell-Error header"},
      {"error id not text", [](auto& r) { set_header(r, "Shell-Error", "\x80"); },
       "Shell error header value must be a string"},
      {"error id not numeric", [](auto& r) { set_header(r, "Shell-Error", "0x1"); },
       "Shell error header value must be a numeric string"},
      {"text/plain body", [](auto& r) { set_header(r, "Content-Type", "text/plain"); },
       "content type text/plain is not implemented"},
  };
  // Each case starts from a fresh copy of the typical request, so changes never accumulate across
  // cases.
  for (const Case& c : cases) {
    SchemeRequest r = typical();
    c.change(r);
    auto call = shell::ipc::parse_request(r);
    // The ASSERT stops at the first case that wrongly succeeds, because call.error() has nothing
    // to report there.
    ASSERT_FALSE(call.ok()) << c.name;
    EXPECT_EQ(call.error(), c.message) << c.name;
  }
}

// Header values are checked several bytes at a time: a byte that is no text is found wherever it stands,
// and tabs, blanks and "~" pass wherever they stand.
TEST(IpcRequest, AnyByteThatIsNoTextIsFoundWhereverItStands) {
  // The byte under test visits every position of the 24-byte key: the first, middle and last byte
  // of each 8-byte word, and each of the three words.
  const std::string plain = "0123456789abcdefghijklmn";  // three words of eight bytes
  // The refused set covers control bytes on both sides of tab (0x08, 0x0A) and at the top of the
  // control range (0x1F), DEL (0x7F), and bytes with the high bit set, from 0x80 to 0xFF.
  const unsigned char refused[] = {0x00, 0x01, 0x08, 0x0A, 0x1F, 0x7F, 0x80, 0xC3, 0xFF};
  // Tab, space, '!' and '~' sit at the edges of the accepted range, each next to a refused byte. A
  // check that is off by one at a boundary would therefore fail here.
  const unsigned char allowed[] = {'\t', ' ', '~', '!'};
  // The key with byte `c` at `at`, and the request that carries it, parsed.
  auto with_byte = [&](std::size_t at, unsigned char c) {
    std::string key = plain;
    key[at] = static_cast<char>(c);
    SchemeRequest r = typical();
    set_header(r, "Shell-Invoke-Key", key);
    // The key is returned with the result so that the accepted cases can check the parser kept it
    // byte for byte.
    return std::make_pair(key, shell::ipc::parse_request(std::move(r)));
  };
  for (std::size_t at = 0; at < plain.size(); ++at) {
    for (unsigned char c : refused) {
      auto [key, call] = with_byte(at, c);
      ASSERT_FALSE(call.ok()) << "byte " << int(c) << " at " << at;
      EXPECT_EQ(call.error(), "Shell invoke key header value must be a string") << int(c) << " at " << at;
    }
    for (unsigned char c : allowed) {
      auto [key, call] = with_byte(at, c);
      ASSERT_TRUE(call.ok()) << "byte " << int(c) << " at " << at << ": " << call.error();
      EXPECT_EQ(call->invoke_key, key);
    }
  }
}

// The parser checks the content type first, then Shell-Invoke-Key, Origin, Shell-Callback and
// Shell-Error, and the body last. Each case also drops every header checked after the one it
// expects, so only the earliest failure can be the one reported.
TEST(IpcRequest, TheFirstFailureInOrderIsReported) {
  struct Case {
    std::vector<std::string> drop;
    std::string message;
  };
  const Case cases[] = {
      {{"Shell-Error", "Shell-Callback", "Origin", "Shell-Invoke-Key"}, "missing Shell-Invoke-Key header"},
      {{"Shell-Error", "Shell-Callback", "Origin"}, "missing Origin header"},
      {{"Shell-Error", "Shell-Callback"}, "missing Shell-Callback header"},
  };
  for (const Case& c : cases) {
    SchemeRequest r = typical();
    for (const auto& name : c.drop) drop_header(r, name);
    EXPECT_EQ(shell::ipc::parse_request(r).error(), c.message);
  }
  // A bad Content-Type is reported even though the key is also missing, which shows the content
  // type is checked before any header.
  SchemeRequest r = typical();
  set_header(r, "Content-Type", "nonsense");
  drop_header(r, "Shell-Invoke-Key");
  EXPECT_EQ(shell::ipc::parse_request(r).error(), "unknown content type");

  // An unreadable body together with a missing Shell-Error header reports the header, which shows
  // the body is read only after every header passes.
  SchemeRequest unparsable = typical();
  unparsable.body = {'{', 'x'};
  drop_header(unparsable, "Shell-Error");
  EXPECT_EQ(shell::ipc::parse_request(unparsable).error(), "missing Shell-Error header")
      << "the body comes last";
}

// An id is a run of ASCII digits with no sign and no whitespace, and its value must lie in
// 0..4294967295. Leading zeros are allowed, so the 21-character "000000000004294967295" is
// accepted.
TEST(IpcRequest, CallbackIdsAreUnsigned32BitDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {{"0", 0u},
                        {"4294967295", 4294967295u},
                        {"000000000004294967295", 4294967295u},
                        {"4294967296", {}},
                        {"99999999999", {}},
                        {"+1", {}},
                        {" 1", {}},
                        {"1 ", {}},
                        {"12345678", 12345678u},
                        {"98765432", 98765432u},
                        {"123456789", 123456789u},
                        {"3141592653", 3141592653u},
                        {"0999999999", 999999999u},
                        {"00000000", 0u},
                        {"10000000", 10000000u}};
  // ok() must match whether an id is expected. The value is compared only when both agree.
  for (const Case& c : cases) {
    SchemeRequest r = typical();
    set_header(r, "Shell-Callback", c.text);
    auto call = shell::ipc::parse_request(r);
    EXPECT_EQ(call.ok(), c.id.has_value()) << c.text;
    if (call.ok() && c.id) {
      EXPECT_EQ(call->callback, *c.id) << c.text;
    }
  }
  // Every place of a long id, with each of the bytes next to the digits ("/" and ":") or a letter there.
  for (const std::string id : {"31415926", "314159265", "3141592653"}) {
    for (std::size_t at = 0; at < id.size(); ++at) {
      // '/' is 0x2F and ':' is 0x3A, one below '0' and one above '9'. Ids of 8, 9 and 10 digits
      // put these bytes at every position.
      for (char wrong : {'/', ':', 'a', ' '}) {
        std::string text = id;
        text[at] = wrong;
        SchemeRequest r = typical();
        set_header(r, "Shell-Callback", text);
        EXPECT_FALSE(shell::ipc::parse_request(r).ok()) << text;
      }
    }
  }
}

// An empty body reads as an empty JSON object. A media type matches case-insensitively even with
// parameters. Malformed JSON fails with the library's "parse error" text.
TEST(IpcRequest, Bodies) {
  SchemeRequest empty = typical();
  empty.body.clear();
  // The empty body gives {}, not null or an error.
  EXPECT_EQ(std::get<nlohmann::json>(shell::ipc::parse_request(empty)->body), nlohmann::json::object());

  SchemeRequest params = typical();
  // Mixed case and a charset parameter still select the JSON reading.
  set_header(params, "Content-Type", "Application/JSON; charset=utf-8");
  EXPECT_TRUE(std::holds_alternative<nlohmann::json>(shell::ipc::parse_request(params)->body));

  SchemeRequest bad = typical();
  bad.body = {'{', 'x'};
  auto error = shell::ipc::parse_request(bad);
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.error().find("parse error"), std::string::npos) << error.error();

  // A missing Content-Type, a value holding a control byte, or application/octet-stream each leave
  // the body as raw Bytes, unchanged. This differs from "json", which fails with "unknown content
  // type".
  for (auto change :
       {std::function<void(SchemeRequest&)>([](auto& r) { drop_header(r, "Content-Type"); }),
        std::function<void(SchemeRequest&)>([](auto& r) { set_header(r, "Content-Type", "a\x01"); }),
        std::function<void(SchemeRequest&)>(
            [](auto& r) { set_header(r, "Content-Type", "application/octet-stream"); })}) {
    SchemeRequest bytes = typical();
    change(bytes);
    bytes.body = {0, 1, 0xFF};
    auto call = shell::ipc::parse_request(bytes);
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(std::get<shell::Bytes>(call->body), (shell::Bytes{0, 1, 0xFF}));
  }
}

// Header names match in any case, since lowercasing every name still parses.
TEST(IpcRequest, CommandNameAndHeaderNames) {
  SchemeRequest r = typical();
  r.url = "ipc://localhost/set_unread_count";
  for (auto& h : r.headers) {
    std::transform(h.name.begin(), h.name.end(), h.name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  auto call = shell::ipc::parse_request(r);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->cmd, "set_unread_count");

  // %FF on its own is not valid UTF-8 and is replaced by a three-byte sequence, while %C3%A9 forms
  // a valid sequence and is kept as those two bytes.
  r.url = "ipc://localhost/a%FFb%C3%A9";
  EXPECT_EQ(shell::ipc::parse_request(r)->cmd,
            "a\xEF\xBF\xBD"
            "b\xC3\xA9");
}

TEST(IpcRequest, TheCommandNameIsTheAddressPath) {
  struct Case {
    const char* address;
    std::optional<std::string> name;  // nullopt: "invalid ipc request address"
  };
  const Case cases[] = {
      {"ipc://localhost/show_main_window", "show_main_window"},
      {"ipc://localhost/plugin%3Aevent%7Cemit", "plugin:event|emit"},
      {"ipc://localhost/plugin:event|emit", "plugin:event|emit"},
      {"ipc://localhost/", ""},
      // Dot segments go as the URL parser takes them, with or without percent-encoding.
      {"ipc://localhost/x/../show_main_window", "show_main_window"},
      {"ipc://localhost/./show_main_window", "show_main_window"},
      {"ipc://localhost/x/%2e%2E/show_main_window", "show_main_window"},
      {"ipc://localhost/..", ""},
      {"ipc://localhost/%2e", ""},
      {"ipc://localhost/a.b", "a.b"},
      {"ipc://localhost/...", "..."},
      // An encoded "/" is part of one name, and that name is what the grant sees.
      {"ipc://localhost/x%2F..%2Fshow_main_window", "x/../show_main_window"},
      {"ipc://localhost/a/b", "a/b"},
      // A query or a fragment is no part of the name.
      {"ipc://localhost/show_main_window?q", "show_main_window"},
      {"ipc://localhost/show_main_window#f", "show_main_window"},
      // What the parser percent-encodes is decoded back.
      {"ipc://localhost/a b", "a b"},
      {"ipc://localhost/a^b", "a^b"},
      {"ipc://localhost/caf\xC3\xA9", "caf\xC3\xA9"},
      {"ipc://LOCALHOST/show_main_window", "show_main_window"},
      // Addresses the page scripts never make.
      {"ipc://evil.example/show_main_window?q", std::nullopt},
      {"ipc://localhost:1/show_main_window", "show_main_window"},
      {"ipc:show_main_window", std::nullopt},
      {"https://localhost/show_main_window", std::nullopt},
      {"ipc://loc%61lhost/show_main_window", std::nullopt},
      {"not a url", std::nullopt},
  };
  // The command name is the URL path after the URL parser has normalised it, with the leading
  // slash removed and percent escapes decoded. The address must use the ipc scheme with an
  // authority whose host is literally localhost in any case. A port is ignored, and an encoded
  // host is refused.
  for (const Case& c : cases) {
    SchemeRequest r = typical();
    r.url = c.address;
    auto call = shell::ipc::parse_request(r);
    if (c.name) {
      ASSERT_TRUE(call.ok()) << c.address << ": " << call.error();
      EXPECT_EQ(call->cmd, *c.name) << c.address;
    } else {
      // The streamed cmd is evaluated only when the assertion fails, that is, when call holds a
      // value.
      ASSERT_FALSE(call.ok()) << c.address << " gave " << call->cmd;
      EXPECT_EQ(call.error(), "invalid ipc request address") << c.address;
    }
  }
}

// A payload nested 100000 arrays deep is refused with kTooDeep. An octet-stream body of exactly
// kMaxBody bytes is read, and one byte more gives kBodyTooLarge.
TEST(IpcRequest, DeepOrHugeBodiesAreRefused) {
  SchemeRequest deep = typical();
  std::string body = R"({"event":"x","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  deep.body.assign(body.begin(), body.end());
  EXPECT_EQ(shell::ipc::parse_request(deep).error(), shell::json::kTooDeep);

  SchemeRequest huge = typical();
  // Octet-stream keeps the zero bytes from being read as JSON, so only the size limit can reject
  // them.
  set_header(huge, "Content-Type", "application/octet-stream");
  huge.body.assign(shell::ipc::kMaxBody, 0);
  EXPECT_TRUE(shell::ipc::parse_request(huge).ok()) << "a body at the limit is read";
  huge.body.push_back(0);
  EXPECT_EQ(shell::ipc::parse_request(huge).error(), shell::ipc::kBodyTooLarge);
  // The body comes last: an earlier failure is still reported as such.
  drop_header(huge, "Shell-Error");
  EXPECT_EQ(shell::ipc::parse_request(huge).error(), "missing Shell-Error header");
}

TEST(IpcRequest, AWrongKeysBodyIsCheckedButNotBuilt) {
  const std::string launch_key = "0123456789abcdefghij";
  SchemeRequest right = typical();
  // The third argument is the key the invoke key is compared against. Without it, the earlier
  // tests never see a mismatch.
  auto call = shell::ipc::parse_request(right, nullptr, launch_key);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json({{"event", "desktop://navigate"}}));
  // With a matching key, the headers are built as well as the body.
  EXPECT_FALSE(call->headers.empty());
  EXPECT_TRUE(call->key_matched);

  SchemeRequest wrong = typical();
  set_header(wrong, "Shell-Invoke-Key", "not the launch's key!");
  // A wrong key still parses: the key and command are kept and key_matched is false. The body is
  // left null and the headers empty.
  call = shell::ipc::parse_request(wrong, nullptr, launch_key);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->invoke_key, "not the launch's key!");
  EXPECT_FALSE(call->key_matched);
  EXPECT_EQ(call->cmd, "plugin:event|listen");
  EXPECT_TRUE(std::get<nlohmann::json>(call->body).is_null());
  EXPECT_TRUE(call->headers.empty());

  // The replies stay those of a request with the right key.
  for (std::string body : {std::string("{x"), std::string(1000, '['), std::string("[1] 2")}) {
    // The bodies are unreadable JSON, an unclosed run of 1000 brackets, and trailing text. Each
    // must give the same error with the matching key and with a wrong one, so the body is still
    // checked under a wrong key.
    SchemeRequest bad = typical();
    bad.body.assign(body.begin(), body.end());
    SchemeRequest bad_wrong_key = bad;
    set_header(bad_wrong_key, "Shell-Invoke-Key", "another key");
    auto with_key = shell::ipc::parse_request(bad, nullptr, launch_key);
    auto without = shell::ipc::parse_request(bad_wrong_key, nullptr, launch_key);
    ASSERT_FALSE(with_key.ok()) << body;
    ASSERT_FALSE(without.ok()) << body;
    EXPECT_EQ(with_key.error(), without.error()) << body;
  }
}

// Every reply carries Access-Control-Allow-Origin "*" and exposes Shell-Response, and only the
// OPTIONS reply adds Access-Control-Allow-Headers. A success and a command failure both return 200
// and differ only in Shell-Response "ok" or "error". server_error returns 500 with text/plain and
// no Shell-Response.
TEST(IpcReply, TheReplyTable) {
  struct Case {
    const char* name;
    SchemeResponse response;
    int status;
    std::optional<std::string> content_type;
    std::optional<std::string> shell_response;
    std::string body;
  };
  const Case cases[] = {
      {"ok JSON", shell::ipc::reply(InvokeResponse::success({{"a", 1}})), 200, "application/json", "ok",
       R"({"a":1})"},
      {"ok null", shell::ipc::reply(InvokeResponse::success(nullptr)), 200, "application/json", "ok", "null"},
      {"ok bytes", shell::ipc::reply(InvokeResponse::success_bytes({1, 2})), 200, "application/octet-stream",
       "ok", "\x01\x02"},
      {"error", shell::ipc::reply(InvokeResponse::failure("Command x not found")), 200, "application/json",
       "error", R"("Command x not found")"},
      {"500", shell::ipc::server_error("missing Origin header"), 500, "text/plain", std::nullopt,
       "missing Origin header"},
      {"OPTIONS", shell::ipc::options_reply(), 200, std::nullopt, std::nullopt, ""},
      {"405", shell::ipc::method_not_allowed(), 405, "text/plain", std::nullopt,
       "only POST and OPTIONS are allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.name;
    EXPECT_EQ(header(c.response, "Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(header(c.response, "Shell-Response"), c.shell_response) << c.name;
    EXPECT_EQ(text(c.response.body), c.body) << c.name;
    EXPECT_EQ(header(c.response, "Access-Control-Allow-Origin"), "*") << c.name;
    EXPECT_EQ(header(c.response, "Access-Control-Expose-Headers"), "Shell-Response") << c.name;
    // The name check picks out the OPTIONS row, the only one expected to carry this header.
    EXPECT_EQ(header(c.response, "Access-Control-Allow-Headers"),
              std::string(c.name) == "OPTIONS" ? std::optional<std::string>("*") : std::nullopt)
        << c.name;
  }
}

TEST(IpcReply, ASmallJsonBodysStorageCarriesTheReply) {
  // The room holds the old body's bytes and more than a reply needs: only the reply's text is sent.
  SchemeRequest small = typical();
  // The parsed call hands on reply_room empty, with a capacity of at least the request body's
  // size.
  auto call = shell::ipc::parse_request(small);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_TRUE(call->reply_room.empty());
  EXPECT_GE(call->reply_room.capacity(), small.body.size());
  // The address is kept to show later that the reply reuses this same storage rather than
  // allocating new storage.
  const std::uint8_t* storage = call->reply_room.data();
  const std::vector<std::pair<InvokeResponse, std::string>> answers = {
      {InvokeResponse::success(nullptr), "null"},
      {InvokeResponse::success(7), "7"},
      {InvokeResponse::success({{"a", std::string(200, 'x')}}),
       R"({"a":")" + std::string(200, 'x') + R"("})"},
      {InvokeResponse::failure("Command x not found"), R"("Command x not found")"},
  };
  for (const auto& [answer, body] : answers) {
    // Each room starts with 64 bytes and is then cleared, so the reply must write its own text
    // into it, not append to old content. The 200-character reply also exceeds 64 bytes, so the
    // room must grow.
    std::vector<std::uint8_t> room(64, 'z');
    room.clear();
    EXPECT_EQ(text(shell::ipc::reply(answer, std::move(room)).body), body);
  }
  auto r = shell::ipc::reply(InvokeResponse::success(nullptr), std::move(call->reply_room));
  EXPECT_EQ(text(r.body), "null");
  EXPECT_EQ(r.body.data(), storage) << "the reply is written into the body's storage";

  // A large body's storage is not kept for a reply of a few bytes.
  SchemeRequest large = typical();
  const std::string big = R"({"text":")" + std::string(shell::ipc::kMaxReplyRoom, 'a') + R"("})";
  large.body.assign(big.begin(), big.end());
  call = shell::ipc::parse_request(large);
  ASSERT_TRUE(call.ok()) << call.error();
  // This body is kMaxReplyRoom + 12 bytes long, so its storage is not handed on and reply_room has
  // no capacity.
  EXPECT_EQ(call->reply_room.capacity(), 0u);
}

// The byte 0xFF makes the string invalid UTF-8, so it cannot be serialised. reply turns the
// success into an error whose JSON string mentions UTF-8.
TEST(IpcReply, AValueThatCannotBeWrittenBecomesAnError) {
  auto r = shell::ipc::reply(InvokeResponse::success(std::string("bad\xFF")));
  EXPECT_EQ(header(r, "Shell-Response"), "error");
  auto value = nlohmann::json::parse(text(r.body));
  ASSERT_TRUE(value.is_string());
  EXPECT_NE(value.get<std::string>().find("UTF-8"), std::string::npos) << value;
}

// Fallback messages arrive as the JSON text of a call message object.
std::string fallback(const nlohmann::json& message) {
  return message.dump();
}

// The error id is 4294967295, the largest value that fits, and options.headers holds one valid
// header, X-A.
nlohmann::json typical_message() {
  return {{"cmd", "set_unread_count"},
          {"callback", 1},
          {"error", 4294967295u},
          {"payload", {{"count", 3}}},
          {"options", {{"headers", {{"X-A", "b"}}}, {"customProtocolIpcBlocked", true}}},
          {"__SHELL_INVOKE_KEY__", "0123456789abcdefghij"}};
}

TEST(Fallback, ParsesAMessage) {
  // The second argument becomes call->url. The payload becomes the body, and options.headers
  // become the call's headers.
  auto call = shell::ipc::parse_fallback(fallback(typical_message()), "https://app.velmiron.com/workspace");
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->cmd, "set_unread_count");
  EXPECT_EQ(call->callback, 1u);
  EXPECT_EQ(call->error, 4294967295u);
  EXPECT_EQ(call->url, "https://app.velmiron.com/workspace");
  EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json({{"count", 3}}));
  EXPECT_EQ(call->headers, (platform::Headers{{"X-A", "b"}}));
  EXPECT_EQ(call->invoke_key, "0123456789abcdefghij");
}

// Options and their headers may be absent or null. Any bad entry in headers drops all of them,
// including the valid X-A, instead of failing the call.
TEST(Fallback, OptionsAreOptionalAndBadHeadersGiveNone) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    platform::Headers headers;
  };
  const Case cases[] = {
      {"no options", [](auto& m) { m.erase("options"); }, {}},
      {"null options", [](auto& m) { m["options"] = nullptr; }, {}},
      {"no headers", [](auto& m) { m["options"].erase("headers"); }, {}},
      {"a header that is no string", [](auto& m) { m["options"]["headers"]["X-B"] = 1; }, {}},
      {"a bad header name", [](auto& m) { m["options"]["headers"]["a b"] = "c"; }, {}},
      {"headers not an object", [](auto& m) { m["options"]["headers"] = "x"; }, {}},
  };
  for (const Case& c : cases) {
    auto message = typical_message();
    c.change(message);
    auto call = shell::ipc::parse_fallback(fallback(message), "https://x");
    ASSERT_TRUE(call.ok()) << c.name << ": " << call.error();
    EXPECT_EQ(call->headers, c.headers) << c.name;
  }
}

// A missing or mistyped required field gives a message naming the field and the expected kind.
// Options that are not an object fail the call, although bad headers inside options do not.
TEST(Fallback, MalformedMessages) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no cmd", [](auto& m) { m.erase("cmd"); }, "missing field `cmd`"},
      {"cmd not a string", [](auto& m) { m["cmd"] = 5; },
       "invalid type for `cmd`: a number, expected a string"},
      {"no callback", [](auto& m) { m.erase("callback"); }, "missing field `callback`"},
      {"negative callback", [](auto& m) { m["callback"] = -1; },
       "invalid value for `callback`: a number, expected an unsigned 32-bit integer"},
      {"fractional error", [](auto& m) { m["error"] = 1.5; },
       "invalid value for `error`: a number, expected an unsigned 32-bit integer"},
      {"error over 32 bits", [](auto& m) { m["error"] = 4294967296u; },
       "invalid value for `error`: a number, expected an unsigned 32-bit integer"},
      {"no payload", [](auto& m) { m.erase("payload"); }, "missing field `payload`"},
      {"options not an object", [](auto& m) { m["options"] = 3; },
       "invalid type for `options`: a number, expected an object"},
      {"no key", [](auto& m) { m.erase("__SHELL_INVOKE_KEY__"); }, "missing field `__SHELL_INVOKE_KEY__`"},
  };
  for (const Case& c : cases) {
    auto message = typical_message();
    c.change(message);
    auto call = shell::ipc::parse_fallback(fallback(message), "https://x");
    ASSERT_FALSE(call.ok()) << c.name;
    EXPECT_EQ(call.error(), c.message) << c.name;
  }
  // A top-level array is refused before any field is looked at.
  EXPECT_EQ(shell::ipc::parse_fallback("[1]", "https://x").error(),
            "invalid type: an array, expected a call message object");
  auto not_json = shell::ipc::parse_fallback("{nope", "https://x");
  ASSERT_FALSE(not_json.ok());
  EXPECT_NE(not_json.error().find("parse error"), std::string::npos);
  auto payload_null = typical_message();
  payload_null["payload"] = nullptr;
  // The payload only has to be present, so a null payload is accepted.
  EXPECT_TRUE(shell::ipc::parse_fallback(fallback(payload_null), "https://x").ok()) << "null is a payload";
}

TEST(Fallback, DeepMessagesAreRefused) {
  auto at_limit = typical_message();
  // kMaxJsonDepth - 1 arrays inside the message object reach exactly the depth limit, which is
  // still accepted.
  at_limit["payload"] = nlohmann::json::parse(std::string(shell::json::kMaxJsonDepth - 1, '[') +
                                              std::string(shell::json::kMaxJsonDepth - 1, ']'));
  EXPECT_TRUE(shell::ipc::parse_fallback(fallback(at_limit), "https://x").ok());
  std::string deep = fallback(typical_message());
  // The deep field goes just before the message's final '}', so the text stays a valid object with
  // one more member.
  deep.insert(deep.rfind('}'), ",\"x\":" + std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(shell::ipc::parse_fallback(deep, "https://x").error(), shell::json::kTooDeep);
}

TEST(Fallback, ParseErrorsGoToTheConsoleAsAJsonString) {
  // The message becomes a JSON string literal, with its quotes and newline escaped, passed to
  // console.error.
  EXPECT_EQ(shell::ipc::console_error_script("bad \"thing\"\n"), R"(console.error("bad \"thing\"\n"))");
}

// Reads back a JS single-quoted string literal as the engine would.
std::string unquote(std::string_view s) {
  EXPECT_TRUE(s.size() >= 2 && s.front() == '\'' && s.back() == '\'');
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') {
      EXPECT_NE(s[i], '\'') << "an unescaped quote ends the literal early";
      out += s[i];
      continue;
    }
    // Reads the escape after the backslash and advances i past it.
    char e = s[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 'u') {
      std::string hex(s.substr(i + 1, 4));
      out += hex == "2028" ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
      i += 4;
    } else {
      // Any other escaped character, such as \\, \' or \", stands for itself.
      out += e;
    }
  }
  return out;
}

// Every fallback reply script starts with this call.
constexpr std::string_view kRun = "window.__SHELL_INTERNALS__.runCallback(";

TEST(FallbackReply, SmallRepliesAreLiterals) {
  nlohmann::json value = {{"text", std::string(80, 'x')}};
  ASSERT_LT(value.dump().size(), 120u);
  // A success goes to the callback id (5) and a failure to the error id (6), each followed by the
  // value's JSON text.
  EXPECT_EQ(shell::ipc::fallback_reply_script(InvokeResponse::success(value), 5, 6),
            std::string(kRun) + "5, " + value.dump() + ")");
  EXPECT_EQ(shell::ipc::fallback_reply_script(InvokeResponse::failure("Command x not allowed by ACL"), 5, 6),
            std::string(kRun) + "6, \"Command x not allowed by ACL\")");
  // Bytes are written as a JSON array of numbers.
  EXPECT_EQ(shell::ipc::fallback_reply_script(InvokeResponse::success_bytes({0, 7, 255}), 5, 6),
            std::string(kRun) + "5, [0,7,255])");
  EXPECT_EQ(shell::ipc::fallback_reply_script(InvokeResponse::success(std::string("a\xE2\x80\xA8")), 1, 2),
            std::string(kRun) + "1, \"a\\u2028\")");
}

TEST(FallbackReply, LargeObjectsAndArraysGoThroughJsonParse) {
  nlohmann::json value = {{"quote", "it's \\ \"here\"\n\xE2\x80\xA9"}, {"fill", std::string(20000, 'y')}};
  // The value mixes a single quote, a backslash, double quotes, a newline and U+2029 with 20000
  // bytes of filler. It must survive as a single-quoted literal inside JSON.parse(...).
  std::string script = shell::ipc::fallback_reply_script(InvokeResponse::success(value), 5, 6);
  const std::string head = std::string(kRun) + "5, JSON.parse(";
  ASSERT_EQ(script.substr(0, head.size()), head);
  ASSERT_EQ(script.substr(script.size() - 2), "))");
  std::string literal = script.substr(head.size(), script.size() - head.size() - 2);
  // The literal is unquoted the way the script engine would read it and parsed again. The result
  // must equal the original value.
  EXPECT_EQ(nlohmann::json::parse(unquote(literal)), value);

  shell::Bytes bytes(5000, 200);
  std::string bytes_script = shell::ipc::fallback_reply_script(InvokeResponse::success_bytes(bytes), 5, 6);
  // 5000 bytes of 200 become array text long enough to go through JSON.parse as well.
  EXPECT_EQ(bytes_script.substr(0, head.size() + 2), head + "'[");
}

TEST(FallbackReply, TheLimitAndWhatStaysLiteral) {
  // A JSON string of exactly 10240 bytes stays literal, one of 10241 too (it begins with a quote), and so
  // does an object of exactly 10240 bytes; one byte more goes through JSON.parse.
  auto object_of = [](std::size_t size) {
    // {"a":"..."} adds 8 bytes around the string content: the braces, the key in quotes, the colon
    // and the value's quotes.
    nlohmann::json v = {{"a", std::string(size - 8, 'z')}};
    EXPECT_EQ(v.dump().size(), size);
    return v;
  };
  auto uses_parse = [](const nlohmann::json& v) {
    return shell::ipc::fallback_reply_script(InvokeResponse::success(v), 1, 2).find("JSON.parse(") !=
           std::string::npos;
  };
  EXPECT_FALSE(uses_parse(object_of(10240)));
  EXPECT_TRUE(uses_parse(object_of(10241)));
  // A 20000-byte string stays literal, so only objects and arrays switch to JSON.parse.
  EXPECT_FALSE(uses_parse(std::string(20000, 's')));
}

TEST(FallbackReply, AValueThatCannotBeWrittenRejects) {
  // The value cannot be serialised, so the script rejects through the error id 6 with a message
  // about UTF-8.
  std::string script = shell::ipc::fallback_reply_script(InvokeResponse::success(std::string("\xFF")), 5, 6);
  EXPECT_EQ(script.substr(0, kRun.size() + 3), std::string(kRun) + "6, ");
  EXPECT_NE(script.find("UTF-8"), std::string::npos);
}

}  // namespace
