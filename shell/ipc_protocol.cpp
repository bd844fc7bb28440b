#include "shell/ipc_protocol.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>

#include "shell/invoke_key.hpp"
#include "shell/json_reader.hpp"
#include "shell/page_scripts.hpp"
#include "support/url.hpp"

namespace shell::ipc {
namespace {

using platform::Header;
using platform::Headers;
using platform::SchemeResponse;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctetStream = "application/octet-stream";

// A header value usable as text: visible ASCII, blanks and tabs. Eight bytes at a time while none of them
// is a control byte or past 0x7E (a tab, the one allowed control byte, takes the byte-wise check); the
// tail of a value of eight bytes or more is its last eight bytes.
bool is_plain_text_word(const char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t past_tilde = ((word + kOnes * 0x01) | word) & kHigh;
  return (below_space | past_tilde) == 0;
}

bool is_text(std::string_view value) {
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    if (!is_plain_text_word(value.data() + i)) break;
  }
  if (i == value.size() ||
      (i > 0 && i + 8 > value.size() && is_plain_text_word(value.data() + value.size() - 8)))
    return true;
  for (; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A table of 256 flags: which bytes `pred` admits.
template <class Pred>
constexpr std::array<bool, 256> byte_table(Pred pred) {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = pred(static_cast<unsigned char>(c));
  return table;
}

constexpr auto kTokenChars = byte_table([](unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
});

bool is_token_char(unsigned char c) {
  return kTokenChars[c];
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// RFC 9110 media type: type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ). Gives the
// essence (type "/" subtype) as written.
std::optional<std::string_view> media_type_essence(std::string_view value) {
  value = trim(value);
  std::size_t semicolon = value.find(';');
  std::string_view essence = trim(value.substr(0, semicolon));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    rest = trim(rest);
    if (rest.empty()) break;
    std::size_t equals = rest.find('=');
    if (equals == std::string_view::npos || !is_token(rest.substr(0, equals))) return std::nullopt;
    rest.remove_prefix(equals + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t end = 0;
      while (end < rest.size() && is_token_char(static_cast<unsigned char>(rest[end]))) ++end;
      if (end == 0) return std::nullopt;
      rest.remove_prefix(end);
    }
    rest = trim(rest);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
  }
  return essence;
}

// Whether the eight bytes at `at` are all decimal digits; their value then, the first the most significant.
std::optional<std::uint32_t> eight_digits(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  // A digit is 0x30-0x39: its high half is 3, and adding 6 leaves it 3.
  constexpr std::uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0u;
  constexpr std::uint64_t kThrees = 0x3030303030303030u;
  if ((word & kHighHalves) != kThrees || ((word + 0x0606060606060606u) & kHighHalves) != kThrees)
    return std::nullopt;
  if constexpr (std::endian::native != std::endian::little) {
    std::uint32_t value = 0;
    for (int i = 0; i < 8; ++i) value = value * 10 + static_cast<std::uint32_t>(at[i] - '0');
    return value;
  }
  // Pairs, then fours, then the eight: each step weighs the earlier (lower) byte by a power of ten.
  word -= kThrees;
  word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FFu;
  word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFFu;
  word = (word * 10000 + (word >> 32)) & 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(word);
}

// Decimal digits only (no sign, no blanks), within 32 bits; leading zeros are allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;
  // Past ten significant digits the text is too large or no number: either way none.
  if (text.size() - i > 10) return std::nullopt;
  std::uint64_t value = 0;
  if (text.size() - i >= 8) {
    const auto first = eight_digits(text.data() + i);
    if (!first) return std::nullopt;
    value = *first;
    i += 8;
  }
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view in) {
  bool ascii = true;
  for (unsigned char c : in) ascii = ascii && c < 0x80;
  if (ascii) return std::string(in);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool valid = need > 0;
    for (std::size_t k = 0; valid && k < need; ++k, ++j) {
      if (j >= in.size()) {
        valid = false;
        break;
      }
      auto d = static_cast<unsigned char>(in[j]);
      if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xBF)) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(in.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
      if (j == i) j = i + 1;
    }
    i = j;
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // names mostly come as written
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// same_name with a name the program knows: compared as written with a compare of constant size first.
template <std::size_t N>
bool is_name(std::string_view a, const char (&known)[N]) {
  if (a.size() != N - 1) return false;
  if (std::memcmp(a.data(), known, N - 1) == 0) return true;
  return same_name(a, std::string_view(known, N - 1));
}

// Whether the URL parser would give this path segment back unchanged: printable ASCII that is neither in the
// path percent-encode set nor "/", "\\", "?" or "#", and no dot segment ("." or "..", also percent-encoded).
constexpr auto kPlainSegmentChars = byte_table([](unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("\"#<>?^`{}/\\").find(static_cast<char>(c)) == std::string_view::npos;
});

bool is_plain_segment(std::string_view segment) {
  for (unsigned char c : segment) {
    if (!kPlainSegmentChars[c]) return false;
  }
  if (segment.size() > 6) return true;
  std::string lower(segment);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (std::string_view dots : {".", "..", "%2e", ".%2e", "%2e.", "%2e%2e"}) {
    if (lower == dots) return false;
  }
  return true;
}

// The command name: the path of the address as the URL parser reads it, without its leading "/",
// percent-decoded. The address is the page scripts' "ipc://localhost/<name>"; a query or fragment is no
// part of the name, and an address with another host is none of theirs. The address is given up: the
// common form's name is made from its text in place.
std::optional<std::string> command_name(std::string&& address) {
  // Pages ask for ipc://localhost/<one encoded segment>: that common form needs no URL parser.
  constexpr std::string_view kBase = "ipc://localhost/";
  std::string_view path;
  std::optional<support::Result<support::Url>> url;
  if (address.starts_with(kBase) && is_plain_segment(std::string_view(address).substr(kBase.size()))) {
    // Printable ASCII: the name is the segment as it stands unless it has escapes.
    if (address.find('%', kBase.size()) == std::string::npos) {
      address.erase(0, kBase.size());
      return std::move(address);
    }
    path = std::string_view(address).substr(kBase.size());
  } else {
    url.emplace(support::Url::parse(address));
    if (!*url || (**url).protocol() != "ipc:" || !same_name((**url).hostname(), "localhost"))
      return std::nullopt;
    path = (**url).pathname();
    if (path.starts_with('/')) path.remove_prefix(1);
  }
  if (path.find('%') == std::string_view::npos) return utf8_lossy(path);
  return utf8_lossy(support::percent_decode(path));
}

// The request headers the bridge reads, found in one pass (the first of each name counts).
struct KnownHeaders {
  const std::string* content_type = nullptr;
  const std::string* key = nullptr;
  const std::string* origin = nullptr;
  const std::string* callback = nullptr;
  const std::string* error = nullptr;
};

KnownHeaders known_headers(const Headers& headers) {
  KnownHeaders known;
  for (const Header& h : headers) {
    const std::string** slot = nullptr;
    switch (h.name.size()) {
      case 6:
        if (is_name(h.name, "Origin")) slot = &known.origin;
        break;
      case 11:
        if (is_name(h.name, "Shell-Error")) slot = &known.error;
        break;
      case 12:
        if (is_name(h.name, "Content-Type")) slot = &known.content_type;
        break;
      case 14:
        if (is_name(h.name, "Shell-Callback")) slot = &known.callback;
        break;
      case 16:
        if (is_name(h.name, "Shell-Invoke-Key")) slot = &known.key;
        break;
      default:
        break;
    }
    if (slot != nullptr && *slot == nullptr) *slot = &h.value;
  }
  return known;
}

using platform::ConstantHeader;

// Every reply's headers, in static storage: every reply also carries the two CORS headers.
#define VM_CORS                                       \
  {"Access-Control-Allow-Origin", "*"}, {             \
    "Access-Control-Expose-Headers", "Shell-Response" \
  }
constexpr ConstantHeader kJsonOk[] = {
    {"Content-Type", "application/json"}, {"Shell-Response", "ok"}, VM_CORS};
constexpr ConstantHeader kJsonError[] = {
    {"Content-Type", "application/json"}, {"Shell-Response", "error"}, VM_CORS};
constexpr ConstantHeader kBytesOk[] = {
    {"Content-Type", "application/octet-stream"}, {"Shell-Response", "ok"}, VM_CORS};
constexpr ConstantHeader kBytesError[] = {
    {"Content-Type", "application/octet-stream"}, {"Shell-Response", "error"}, VM_CORS};
constexpr ConstantHeader kPlainText[] = {{"Content-Type", "text/plain"}, VM_CORS};
constexpr ConstantHeader kOptions[] = {{"Access-Control-Allow-Headers", "*"}, VM_CORS};
#undef VM_CORS

std::vector<std::uint8_t> to_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Most commands answer null, a flag or a count: those need no serializer (which allocates a 512-byte indent
// buffer on every call). The text goes to `put`.
template <class Put>
void write_json(const nlohmann::json& value, Put put) {
  char digits[24];
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return put("null");
    case nlohmann::json::value_t::boolean:
      return put(value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_unsigned: {
      auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr;
      return put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    case nlohmann::json::value_t::number_integer: {
      auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      return put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    default:
      return put(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  }
}

std::string dump_json(const nlohmann::json& value) {
  std::string out;
  write_json(value, [&out](std::string_view text) { out.assign(text); });
  return out;
}

// The same text as bytes into `out`, whose storage is reused.
void dump_json_bytes(const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  write_json(value, [&out](std::string_view text) { out.assign(text.begin(), text.end()); });
}

// Text for a single-quoted script string.
std::string single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

std::string run_callback(std::uint32_t id, std::string_view argument) {
  std::string script = "window.__SHELL_INTERNALS__.runCallback(";
  script += std::to_string(id);
  script += ", ";
  script += argument;
  script += ')';
  return script;
}

std::string kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

support::Result<std::uint32_t> id_field(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end()) return support::Error(std::string("missing field `") + name + "`");
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 0xFFFFFFFF) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return support::Error(std::string("invalid value for `") + name + "`: " + kind_of(*it) +
                        ", expected an unsigned 32-bit integer");
}

support::Result<std::string> string_field(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end()) return support::Error(std::string("missing field `") + name + "`");
  if (!it->is_string()) {
    return support::Error(std::string("invalid type for `") + name + "`: " + kind_of(*it) +
                          ", expected a string");
  }
  return it->get<std::string>();
}

// options.headers, when it is a valid set of headers; otherwise none at all.
Headers fallback_headers(const nlohmann::json& options) {
  Headers headers;
  auto it = options.find("headers");
  if (it == options.end() || !it->is_object()) return headers;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string() || !is_token(name) || !is_text(value.get_ref<const std::string&>())) return {};
    headers.push_back({name, value.get<std::string>()});
  }
  return headers;
}

// A request's errors are made out of line, away from the path every call takes.
[[gnu::cold, gnu::noinline]] support::Error failure(std::string_view text) {
  return support::Error(std::string(text));
}

[[gnu::cold, gnu::noinline]] support::Error not_implemented(std::string_view content_type) {
  return support::Error("content type " + std::string(content_type) + " is not implemented");
}

}  // namespace

std::shared_ptr<const support::Url> OriginCache::parse(std::string_view origin) {
  std::lock_guard lock(mutex_);
  if (url_ && text_ == origin) return url_;
  auto parsed = support::Url::parse(origin);
  if (!parsed) return nullptr;
  text_.assign(origin);
  url_ = std::make_shared<const support::Url>(std::move(*parsed));
  return url_;
}

support::Result<void> parse_request(platform::SchemeRequest request, InvokeRequest& call,
                                    OriginCache* origins, std::optional<std::string_view> launch_key) {
  auto name = command_name(std::move(request.url));
  if (!name) return failure("invalid ipc request address");
  call.cmd = std::move(*name);

  const KnownHeaders h = known_headers(request.headers);
  // A missing content type, or one that is no text, means bytes.
  enum class Body { kBytes, kJson, kOther } body = Body::kBytes;
  if (h.content_type && is_text(*h.content_type)) {
    auto essence = media_type_essence(*h.content_type);
    if (!essence) return failure("unknown content type");
    body = same_name(*essence, kJson)          ? Body::kJson
           : same_name(*essence, kOctetStream) ? Body::kBytes
                                               : Body::kOther;
  }

  if (!h.key) return failure("missing Shell-Invoke-Key header");
  if (!is_text(*h.key)) return failure("Shell invoke key header value must be a string");

  if (!h.origin) return failure("missing Origin header");
  if (!is_text(*h.origin)) return failure("Origin header value must be a string");
  std::shared_ptr<const support::Url> origin;
  if (origins != nullptr) {
    origin = origins->parse(*h.origin);
  } else if (auto parsed = support::Url::parse(*h.origin)) {
    origin = std::make_shared<const support::Url>(std::move(*parsed));
  }
  if (!origin) return failure("Origin header is not a valid URL");

  if (!h.callback) return failure("missing Shell-Callback header");
  if (!is_text(*h.callback)) return failure("Shell callback header value must be a string");
  auto callback_id = parse_u32(*h.callback);
  if (!callback_id) return failure("Shell callback header value must be a numeric string");

  if (!h.error) return failure("missing Shell-Error header");
  if (!is_text(*h.error)) return failure("Shell error header value must be a string");
  auto error_id = parse_u32(*h.error);
  if (!error_id) return failure("Shell error header value must be a numeric string");

  if (body == Body::kOther) {
    return not_implemented(trim(*h.content_type));
  }
  if (request.body.size() > kMaxBody) return failure(kBodyTooLarge);
  call.page = std::move(origin);  // `url` stays empty: the parsed Origin stands for it
  call.callback = *callback_id;
  call.error = *error_id;
  const std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  if (launch_key) {
    if (!same_key(*h.key, *launch_key)) {
      // The call is going to be dropped: its body is only checked, so that the reply is the same as with
      // the right key, and never built.
      call.invoke_key = *h.key;
      if (body == Body::kJson && !text.empty()) {
        if (auto checked = json::check(text); !checked) return failure(checked.error());
      }
      return {};
    }
    call.key_matched = true;
  } else {
    call.invoke_key = *h.key;
  }
  if (body == Body::kJson) {
    if (text.empty()) {
      call.body = nlohmann::json::object();
    } else {
      auto parsed = json::parse(text);
      if (!parsed) return failure(parsed.error());
      call.body = std::move(*parsed);
      if (request.body.capacity() <= kMaxReplyRoom) {
        request.body.clear();
        call.reply_room = std::move(request.body);
      }
    }
  } else {
    call.body = std::move(request.body);
  }
  call.headers = std::move(request.headers);
  return {};
}

support::Result<InvokeRequest> parse_request(platform::SchemeRequest request, OriginCache* origins,
                                             std::optional<std::string_view> launch_key) {
  InvokeRequest call;
  if (auto parsed = parse_request(std::move(request), call, origins, launch_key); !parsed)
    return support::Error(parsed.error());
  return call;
}

SchemeResponse reply(const platform::InvokeResponse& response, Bytes room) {
  SchemeResponse out;
  out.status = 200;
  if (const auto* bytes = std::get_if<Bytes>(&response.value)) {
    out.constant_headers = response.ok ? std::span(kBytesOk) : std::span(kBytesError);
    out.body = *bytes;
    return out;
  }
  const auto& value = std::get<nlohmann::json>(response.value);
  bool ok = response.ok;
  try {
    dump_json_bytes(value, room);
    out.body = std::move(room);
  } catch (const nlohmann::json::exception& e) {
    // A value that cannot be written as JSON: the page learns why instead of getting corrupted text.
    ok = false;
    out.body = to_bytes(nlohmann::json(std::string(e.what())).dump());
  }
  out.constant_headers = ok ? std::span(kJsonOk) : std::span(kJsonError);
  return out;
}

SchemeResponse server_error(std::string_view message) {
  SchemeResponse out;
  out.status = 500;
  out.constant_headers = kPlainText;
  out.body = to_bytes(message);
  return out;
}

SchemeResponse options_reply() {
  SchemeResponse out;
  out.status = 200;
  out.constant_headers = kOptions;
  return out;
}

SchemeResponse method_not_allowed() {
  SchemeResponse out;
  out.status = 405;
  out.constant_headers = kPlainText;
  out.body = to_bytes("only POST and OPTIONS are allowed");
  return out;
}

support::Result<InvokeRequest> parse_fallback(std::string_view message, std::string_view frame_url) {
  auto read = json::parse(message);
  if (!read) return support::Error(read.error());
  nlohmann::json parsed = std::move(*read);
  if (!parsed.is_object()) {
    return support::Error("invalid type: " + kind_of(parsed) + ", expected a call message object");
  }
  InvokeRequest call;
  auto cmd = string_field(parsed, "cmd");
  if (!cmd) return support::Error(cmd.error());
  call.cmd = std::move(*cmd);
  auto callback = id_field(parsed, "callback");
  if (!callback) return support::Error(callback.error());
  call.callback = *callback;
  auto error = id_field(parsed, "error");
  if (!error) return support::Error(error.error());
  call.error = *error;
  auto payload = parsed.find("payload");
  if (payload == parsed.end()) return support::Error("missing field `payload`");
  if (auto options = parsed.find("options"); options != parsed.end() && !options->is_null()) {
    if (!options->is_object()) {
      return support::Error("invalid type for `options`: " + kind_of(*options) + ", expected an object");
    }
    call.headers = fallback_headers(*options);
  }
  auto key = string_field(parsed, "__SHELL_INVOKE_KEY__");
  if (!key) return support::Error(key.error());
  call.invoke_key = std::move(*key);
  call.body = std::move(*payload);
  call.url = std::string(frame_url);
  return call;
}

std::string console_error_script(std::string_view message) {
  return "console.error(" + scripts::json_literal(message) + ")";
}

std::string fallback_reply_script(const platform::InvokeResponse& response, std::uint32_t callback,
                                  std::uint32_t error) {
  std::uint32_t id = response.ok ? callback : error;
  std::string text;
  if (const auto* bytes = std::get_if<Bytes>(&response.value)) {
    text.reserve(bytes->size() * 4 + 2);
    text += '[';
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if (i > 0) text += ',';
      text += std::to_string((*bytes)[i]);
    }
    text += ']';
  } else {
    try {
      text = dump_json(std::get<nlohmann::json>(response.value));
    } catch (const nlohmann::json::exception& e) {
      return run_callback(error, scripts::json_literal(e.what()));
    }
  }
  if (text.size() > kMaxLiteralReply && (text.front() == '{' || text.front() == '[')) {
    return run_callback(id, "JSON.parse(" + single_quoted(text) + ")");
  }
  scripts::escape_line_separators(text);
  return run_callback(id, text);
}

}  // namespace shell::ipc
