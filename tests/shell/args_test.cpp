/*
 * Tests the shell::args readers that take one keyed argument out of a command call's body: u32,
 * required_string, optional_string and member. Each reader takes the command name, the key, and
 * either a pointer to a JSON body or a platform::InvokeBody, and returns a result holding the
 * value or an error string. A null pointer and a bytes InvokeBody both stand for a bytes payload.
 * Each error shown starts "invalid args `key` for command `cmd`: " and then gives a reason naming
 * what was found and what was expected, so the tests compare whole strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/args.hpp"

namespace {

using nlohmann::json;
namespace args = shell::args;

// Records a failure when the result is ok and then returns an empty string, so the caller's
// EXPECT_EQ fails too instead of reading error() from a successful result.
std::string error_of(const auto& result) {
  EXPECT_FALSE(result.ok());
  return result.ok() ? std::string() : result.error();
}

TEST(Args, U32AcceptsTheWholeRangeAndIgnoresOtherMembers) {
  // Both ends of the range pass: 0 and 4294967295 (2^32 - 1). The "other" member beside the key is
  // not checked at all.
  for (auto [text, want] : {std::pair{R"({"count": 0})", 0u},
                            {R"({"count": 3, "other": true})", 3u},
                            {R"({"count": 4294967295})", 4294967295u}}) {
    json body = json::parse(text);
    // A non-null pointer means the call came with a JSON body.
    auto got = args::u32("set_unread_count", "count", &body);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(Args, U32Refusals) {
  // All refusals share this prefix, and only the reason after it changes from case to case.
  const std::string prefix = "invalid args `count` for command `set_unread_count`: ";
  struct Case {
    const char* body;
    const char* reason;
  };
  for (const Case& c : {
           // A body that is not an object (array, string or null), and a key that differs only in
           // case, are all reported as a missing key. So a lookup matches the key exactly and only
           // looks inside objects.
           Case{R"({})", "command set_unread_count missing required key count"},
           Case{R"([3])", "command set_unread_count missing required key count"},
           Case{R"("count")", "command set_unread_count missing required key count"},
           Case{R"(null)", "command set_unread_count missing required key count"},
           Case{R"({"Count": 3})", "command set_unread_count missing required key count"},
           Case{R"({"count": -1})", "invalid value: integer `-1`, expected u32"},
           Case{R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
           Case{R"({"count": -9223372036854775808})",
                "invalid value: integer `-9223372036854775808`, expected u32"},
           Case{R"({"count": 2.5})", "invalid type: floating point `2.5`, expected u32"},
           Case{R"({"count": 3.0})", "invalid type: floating point `3.0`, expected u32"},
           Case{R"({"count": "3"})", "invalid type: string \"3\", expected u32"},
           Case{R"({"count": null})", "invalid type: null, expected u32"},
           Case{R"({"count": true})", "invalid type: boolean `true`, expected u32"},
           Case{R"({"count": [1]})", "invalid type: sequence, expected u32"},
           Case{R"({"count": {}})", "invalid type: map, expected u32"},
       }) {
    json body = json::parse(c.body);
    // The body text is streamed on failure so the failing case can be identified.
    EXPECT_EQ(error_of(args::u32("set_unread_count", "count", &body)), prefix + c.reason) << c.body;
  }
}

// What the JSON reader says it found: numbers in plain decimal (never an exponent), a float always with a
// decimal point; strings as a quoted literal with every control character escaped.
TEST(Args, DescribesWhatWasFound) {
  // Here the readers expect a string, so every non-string value shows how the found value is
  // described.
  const std::string prefix = "invalid args `title` for command `notify`: invalid type: ";
  struct Case {
    const char* body;
    std::string found;
  };
  for (const Case& c : {
           // 1e20 is written out in full decimal with ".0" added, never as an exponent, and 1e300
           // gives a 1 followed by 300 zeros.
           Case{R"({"title": 1e20})", "floating point `100000000000000000000.0`"},
           Case{R"({"title": 1.5e-7})", "floating point `0.00000015`"},
           Case{R"({"title": 1e2})", "floating point `100.0`"},
           Case{R"({"title": -0.0})", "floating point `-0.0`"},
           Case{R"({"title": 0.1})", "floating point `0.1`"},
           Case{R"({"title": 123.456})", "floating point `123.456`"},
           Case{R"({"title": -2.5e-3})", "floating point `-0.0025`"},
           Case{R"({"title": 1e300})", "floating point `1" + std::string(300, '0') + ".0`"},
           // Beyond 64 bits an integer is read as a float.
           Case{R"({"title": 18446744073709551616})", "floating point `18446744073709552000.0`"},
           Case{R"({"title": 18446744073709551615})", "integer `18446744073709551615`"},
           Case{R"({"title": -5})", "integer `-5`"},
           Case{R"({"title": false})", "boolean `false`"},
           Case{R"({"title": [1, 2]})", "sequence"},
           Case{R"({"title": {"a": 1}})", "map"},
       }) {
    json body = json::parse(c.body);
    // The text after "expected" depends on the reader: "a string" here, "u32" for u32.
    EXPECT_EQ(error_of(args::required_string("notify", "title", &body)),
              prefix + c.found + ", expected a string")
        << c.body;
  }
  struct StringCase {
    std::string text;
    const char* found;
  };
  for (const StringCase& c : {
           StringCase{"plain", R"(string "plain")"},
           StringCase{"a\"b\\c", R"(string "a\"b\\c")"},
           StringCase{"tab\tline\nret\r", R"(string "tab\tline\nret\r")"},
           StringCase{std::string("nul\0", 4), R"(string "nul\0")"},
           StringCase{"esc\x1b del\x7f", R"(string "esc\u{1b} del\u{7f}")"},
           StringCase{"c1 \xc2\x85", R"(string "c1 \u{85}")"},
           StringCase{"caf\xc3\xa9 \xe2\x82\xac'", R"(string "café €'")"},
       }) {
    // The body is built from the std::string rather than parsed, so the embedded NUL byte stays
    // part of the value.
    json body = {{"count", c.text}};
    EXPECT_EQ(error_of(args::u32("set_unread_count", "count", &body)),
              std::string("invalid args `count` for command `set_unread_count`: invalid type: ") + c.found +
                  ", expected u32")
        << c.found;
  }
}

TEST(Args, RequiredString) {
  // An empty string is a valid required value. An explicit null counts as the wrong type, not as a
  // missing key.
  json body = json::parse(R"({"title": "", "label": "call-7", "n": 5, "z": null, "q": "a\"b"})");
  EXPECT_EQ(*args::required_string("notify", "title", &body), "");
  EXPECT_EQ(*args::required_string("close_app_window", "label", &body), "call-7");
  EXPECT_EQ(error_of(args::required_string("notify", "body", &body)),
            "invalid args `body` for command `notify`: command notify missing required key body");
  EXPECT_EQ(error_of(args::required_string("open_app_window", "n", &body)),
            "invalid args `n` for command `open_app_window`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(args::required_string("open_app_window", "z", &body)),
            "invalid args `z` for command `open_app_window`: invalid type: null, expected a string");
  json other = json::parse(R"({"kind": {"a": 1}})");
  EXPECT_EQ(error_of(args::required_string("open_app_window", "kind", &other)),
            "invalid args `kind` for command `open_app_window`: invalid type: map, expected a string");
}

TEST(Args, OptionalString) {
  // For optional_string, a missing key, an explicit null, a non-object body and a wrong-case key
  // all give ok with an empty optional; only a present value of the wrong type fails.
  for (const char* text : {R"({})", R"({"path": null})", R"(null)", R"([])", R"({"Path": "/x"})"}) {
    json body = json::parse(text);
    auto got = args::optional_string("show_main_window", "path", &body);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_FALSE(got->has_value()) << text;
  }
  // An empty string counts as present, which is different from absent.
  json empty = json::parse(R"({"path": ""})");
  auto got = args::optional_string("show_main_window", "path", &empty);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "");
  json number = json::parse(R"({"path": 5})");
  EXPECT_EQ(
      error_of(args::optional_string("show_main_window", "path", &number)),
      "invalid args `path` for command `show_main_window`: invalid type: integer `5`, expected a string");
}

TEST(Args, BytesBodyFailsEveryKeyedArgumentOptionalOnesIncluded) {
  // With a bytes payload even optional_string fails: "optional" lets the key be missing from a
  // JSON object, but does not allow a body with no keys at all.
  EXPECT_EQ(
      error_of(args::optional_string("show_main_window", "path", nullptr)),
      "invalid args `path` for command `show_main_window`: command show_main_window expected a value for "
      "key path but the IPC call used a bytes payload");
  EXPECT_EQ(error_of(args::u32("set_unread_count", "count", nullptr)),
            "invalid args `count` for command `set_unread_count`: command set_unread_count expected a value "
            "for key count but the IPC call used a bytes payload");
  EXPECT_EQ(
      error_of(args::required_string("notify", "title", nullptr)),
      "invalid args `title` for command `notify`: command notify expected a value for key title but the "
      "IPC call used a bytes payload");
}

// The call's body as it came: a JSON body reads as its value, a bytes body fails every keyed reader.
TEST(Args, ReadsTheCallBody) {
  // The InvokeBody overloads read from the body variant directly, with the same messages as the
  // pointer form.
  const platform::InvokeBody body = json::parse(R"({"count": 2.5, "n": 7, "s": "x", "o": null})");
  EXPECT_EQ(error_of(args::u32("listen", "count", body)),
            "invalid args `count` for command `listen`: invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(*args::u32("listen", "n", body), 7u);
  EXPECT_EQ(*args::required_string("open_url", "s", body), "x");
  EXPECT_FALSE(args::optional_string("show_main_window", "o", body)->has_value());
  // member returns a pointer to the stored value, so it is dereferenced twice to compare with
  // json(7).
  EXPECT_EQ(**args::member("emit", "n", body), json(7));
  // With the last argument false, an absent key gives ok holding nullptr rather than an error.
  auto absent = args::member("emit", "payload", body, false);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, nullptr);

  // A bytes body makes every reader fail with the same reason, member included, whatever the last
  // argument is.
  const platform::InvokeBody bytes = std::vector<std::uint8_t>{1, 2, 3};
  const std::string bytes_reason =
      "invalid args `n` for command `listen`: command listen expected a value for key n but the IPC call "
      "used a bytes payload";
  EXPECT_EQ(error_of(args::u32("listen", "n", bytes)), bytes_reason);
  EXPECT_EQ(error_of(args::required_string("listen", "n", bytes)), bytes_reason);
  EXPECT_EQ(error_of(args::optional_string("listen", "n", bytes)), bytes_reason);
  EXPECT_EQ(error_of(args::member("listen", "n", bytes, false)), bytes_reason);
}

}  // namespace
