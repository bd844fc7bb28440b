// WHATWG URL Standard basic URL parser, serializer and API setters.
//
// The parser fills a component record (scheme, userinfo, serialized host, port, serialized path, query,
// fragment) following the standard's state machine, then writes the href once and records the offsets.
// States that consume runs of input (authority, host, port, path, query, fragment) do so in bulk rather
// than one code point per turn of the machine; the result is the same. Input is handled as UTF-8 bytes:
// every byte >= 0x80 is in every percent-encode set, so encoding byte by byte equals encoding code
// points, and invalid UTF-8 is first replaced by U+FFFD as a decoder would.
#include "support/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "support/utf8.hpp"

namespace support {

namespace {

constexpr int kEof = -1;

enum SchemeType : std::uint8_t { kNotSpecial = 0, kHttp, kHttps, kWs, kWss, kFtp, kFile };

SchemeType scheme_type_of(std::string_view s) noexcept {
  switch (s.size()) {
    case 2:
      if (s == "ws") return kWs;
      break;
    case 3:
      if (s == "wss") return kWss;
      if (s == "ftp") return kFtp;
      break;
    case 4:
      if (s == "http") return kHttp;
      if (s == "file") return kFile;
      break;
    case 5:
      if (s == "https") return kHttps;
      break;
    default:
      break;
  }
  return kNotSpecial;
}

int default_port_of(SchemeType t) noexcept {
  switch (t) {
    case kHttp:
    case kWs:
      return 80;
    case kHttps:
    case kWss:
      return 443;
    case kFtp:
      return 21;
    default:
      return -1;
  }
}

// ---- character classes and percent-encode sets --------------------------------------------------

enum : std::uint8_t {
  kSetC0 = 1,
  kSetFragment = 2,
  kSetQuery = 4,
  kSetSpecialQuery = 8,
  kSetPath = 16,
  kSetUserinfo = 32,
  kSetComponent = 64,
  kSetForm = 128,
};

constexpr bool in_list(unsigned c, const char* s) {
  for (; *s != '\0'; ++s) {
    if (static_cast<unsigned char>(*s) == c) return true;
  }
  return false;
}

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool fragment = c0 || in_list(c, " \"<>`");
    const bool query = c0 || in_list(c, " \"#<>");
    const bool special_query = query || c == '\'';
    const bool path = query || in_list(c, "?^`{}");
    const bool userinfo = path || in_list(c, "/:;=@[\\]|");
    const bool component = userinfo || in_list(c, "$%&+,");
    const bool form = component || in_list(c, "!'()~");
    t[c] = static_cast<std::uint8_t>((c0 ? kSetC0 : 0) | (fragment ? kSetFragment : 0) |
                                     (query ? kSetQuery : 0) | (special_query ? kSetSpecialQuery : 0) |
                                     (path ? kSetPath : 0) | (userinfo ? kSetUserinfo : 0) |
                                     (component ? kSetComponent : 0) | (form ? kSetForm : 0));
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kEncode = make_encode_table();

enum : std::uint8_t {
  kAlpha = 1,
  kDigit = 2,
  kHex = 4,
  kSchemeChar = 8,        // alphanumeric, "+", "-", "."
  kForbiddenHost = 16,    // forbidden host code points
  kForbiddenDomain = 32,  // forbidden domain code points
  kAuthorityStop = 64,    // ends a run of plain authority bytes: / ? # \ @ : [ ]
  kPathStop = 128,        // ends a run of plain path bytes: / \ and the path percent-encode set
};

constexpr std::array<std::uint8_t, 256> make_class_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool scheme = alpha || digit || c == '+' || c == '-' || c == '.';
    const bool host = c == 0 || c == '\t' || c == '\n' || c == '\r' || in_list(c, " #/:<>?@[\\]^|");
    const bool domain = host || c < 0x20 || c == '%' || c == 0x7F;
    const bool authority_stop = in_list(c, "/?#\\@:[]");
    const bool path_stop = c == '/' || c == '\\' || (kEncode[c] & kSetPath) != 0;
    t[c] = static_cast<std::uint8_t>((alpha ? kAlpha : 0) | (digit ? kDigit : 0) | (hex ? kHex : 0) |
                                     (scheme ? kSchemeChar : 0) | (host ? kForbiddenHost : 0) |
                                     (domain ? kForbiddenDomain : 0) | (authority_stop ? kAuthorityStop : 0) |
                                     (path_stop ? kPathStop : 0));
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = make_class_table();

inline unsigned uc(char c) noexcept {
  return static_cast<unsigned char>(c);
}
inline bool is_alpha(int c) noexcept {
  return c >= 0 && (kClass[static_cast<unsigned>(c)] & kAlpha) != 0;
}
inline bool is_digit(int c) noexcept {
  return c >= '0' && c <= '9';
}
inline bool is_hex(int c) noexcept {
  return c >= 0 && (kClass[static_cast<unsigned>(c)] & kHex) != 0;
}
inline char to_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline int hex_value(int c) noexcept {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends [b, e) to out, percent-encoding the bytes that are in `set`.
void append_encoded(std::string& out, const char* b, const char* e, std::uint8_t set) {
  while (b < e) {
    const char* run = b;
    while (b < e && (kEncode[uc(*b)] & set) == 0) ++b;
    out.append(run, static_cast<std::size_t>(b - run));
    if (b == e) break;
    const unsigned c = uc(*b++);
    const char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(esc, 3);
  }
}

void append_encoded(std::string& out, std::string_view s, std::uint8_t set) {
  append_encoded(out, s.data(), s.data() + s.size(), set);
}

void append_decoded(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%' && i + 2 < in.size() && is_hex(static_cast<int>(uc(in[i + 1]))) &&
        is_hex(static_cast<int>(uc(in[i + 2])))) {
      out += static_cast<char>(hex_value(static_cast<int>(uc(in[i + 1]))) * 16 +
                               hex_value(static_cast<int>(uc(in[i + 2]))));
      i += 2;
    } else {
      out += c;
    }
  }
}

// ---- input clean-up -----------------------------------------------------------------------------

// Replaces `out` with `in` minus ASCII tab and newline, invalid UTF-8 replaced by U+FFFD as the
// standard's decoder does.
void clean_input(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 8);
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t j = std::min(in.find_first_of("\t\n\r", i), in.size());
    utf8::append_lossy(in.substr(i, j - i), out);
    i = j + 1;
  }
}

// Word-at-a-time filter: no byte below 0x0E and none at or above 0x80 means nothing to clean.
bool needs_cleaning(std::string_view in) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = in.data();
  std::size_t n = in.size();
  std::uint64_t flagged = 0;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    flagged |= (w | ((w - kOnes * 0x0E) & ~w)) & kHigh;
  }
  for (; n > 0; --n, ++p) flagged |= (uc(*p) < 0x0E || uc(*p) >= 0x80) ? 1 : 0;
  // The exact test: tab or newline, or non-ASCII that is not valid UTF-8.
  return flagged != 0 && (in.find_first_of("\t\n\r") != std::string_view::npos || !utf8::is_valid(in));
}

// ---- hosts --------------------------------------------------------------------------------------

const char* const kErrInvalidHost = "invalid host";
const char* const kErrInvalidDomain = "invalid domain name";
const char* const kErrIpv4 = "invalid IPv4 address";
const char* const kErrIpv6 = "invalid IPv6 address";
const char* const kErrMissingHost = "missing host";
const char* const kErrInvalidPort = "invalid port";
const char* const kErrPortRange = "port out of range";
const char* const kErrInvalidScheme = "invalid scheme";
const char* const kErrNoBase = "relative URL without a base";
const char* const kErrTooLong = "URL too long";
// Not a failure of the input but a state-override rule that leaves the URL unchanged.
const char* const kRejected = "change not allowed";

bool parse_ipv6(std::string_view s, std::uint16_t (&a)[8]) {
  for (auto& x : a) x = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<int>(uc(s[k])) : kEof; };
  std::size_t i = 0;
  int piece = 0;
  int compress = -1;
  if (at(i) == ':') {
    if (at(i + 1) != ':') return false;
    i += 2;
    ++piece;
    compress = piece;
  }
  while (at(i) != kEof) {
    if (piece == 8) return false;
    if (at(i) == ':') {
      if (compress != -1) return false;
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return false;
      i -= length;
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(i) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return false;
          }
        }
        if (!is_digit(at(i))) return false;
        while (is_digit(at(i))) {
          const int number = at(i) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return false;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return false;
          ++i;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (at(i) == kEof) return false;
    } else if (at(i) != kEof) {
      return false;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const std::uint16_t (&a)[8], std::string& out) {
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHexLower[] = "0123456789abcdef";
    char buf[4];
    int len = 0;
    unsigned v = a[i];
    do {
      buf[len++] = kHexLower[v & 15];
      v >>= 4;
    } while (v != 0);
    while (len > 0) out += buf[--len];
    if (i != 7) out += ':';
  }
}

// The IPv4 number parser. Values saturate above 2^32 (they are failures either way).
bool parse_ipv4_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (const char ch : s) {
    const int c = static_cast<int>(uc(ch));
    unsigned d;
    if (radix == 16) {
      if (!is_hex(c)) return false;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_digit(c) || (radix == 8 && c > '7')) return false;
      d = static_cast<unsigned>(c - '0');
    }
    v = v * radix + d;
    if (v > (std::uint64_t{1} << 33)) v = std::uint64_t{1} << 33;
  }
  out = v;
  return true;
}

bool ends_in_a_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // Decimal, octal and hexadecimal IPv4 numbers all start with a digit.
  if (last.empty() || !is_digit(static_cast<int>(uc(last[0])))) return false;
  bool digits = true;
  for (const char ch : last) digits &= is_digit(static_cast<int>(uc(ch)));
  if (digits) return true;
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view s, std::uint32_t& out) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::uint64_t numbers[4];
  int count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return false;
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (int i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return false;
  std::uint64_t v = numbers[count - 1];
  for (int i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  out = static_cast<std::uint32_t>(v);
  return true;
}

void serialize_ipv4(std::uint32_t v, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    const unsigned octet = (v >> (8 * i)) & 0xFF;
    if (octet >= 100) out += static_cast<char>('0' + octet / 100);
    if (octet >= 10) out += static_cast<char>('0' + (octet / 10) % 10);
    out += static_cast<char>('0' + octet % 10);
    if (i != 0) out += '.';
  }
}

// True when some label of the ASCII domain starts with "xn--" (any case).
bool has_ace_label(std::string_view d) noexcept {
  for (std::size_t i = 0; i + 4 <= d.size(); ++i) {
    if ((i == 0 || d[i - 1] == '.') && (d[i] | 0x20) == 'x' && (d[i + 1] | 0x20) == 'n' && d[i + 2] == '-' &&
        d[i + 3] == '-') {
      return true;
    }
  }
  return false;
}

// UTS #46 as domain to ASCII asks for it with beStrict false: non-transitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off. ICU always checks hyphen positions and DNS lengths and reports
// them among the errors; with CheckHyphens and VerifyDnsLength off those are not failures.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Unicode ToASCII of the whole domain into `out` (lower case, as UTS #46 maps it); false on an error.
bool uts46_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return false;
  out.resize(domain.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

// Domain to ASCII with beStrict false. A domain of ASCII labels none of which is an A-label only needs
// lower-casing (what UTS #46 does to it); the others go through ICU.
const char* domain_to_ascii(std::string_view domain, std::string& out) {
  // One pass for the common case: lower-case while noting non-ASCII bytes, hyphens (an A-label needs
  // one) and forbidden domain code points.
  out.resize(domain.size());
  unsigned non_ascii = 0;
  unsigned forbidden = 0;
  bool hyphen = false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const char ch = domain[i];
    non_ascii |= uc(ch) & 0x80;
    forbidden |= kClass[uc(ch)] & kForbiddenDomain;
    hyphen |= ch == '-';
    out[i] = to_lower(ch);
  }
  if (non_ascii == 0 && !(hyphen && has_ace_label(out))) {
    if (out.empty() || forbidden != 0) return kErrInvalidHost;
    return nullptr;
  }
  if (!uts46_to_ascii(domain, out)) return kErrInvalidDomain;
  if (out.empty()) return kErrInvalidHost;
  for (const char ch : out) {
    if ((kClass[uc(ch)] & kForbiddenDomain) != 0 || uc(ch) >= 0x80) return kErrInvalidHost;
  }
  return nullptr;
}

// The host parser. Writes the serialized host to `out`. `scratch` is working space.
const char* parse_host(std::string_view input, bool is_opaque, std::string& out, std::string& scratch) {
  out.clear();
  if (!input.empty() && input[0] == '[') {
    if (input.size() < 2 || input.back() != ']') return kErrIpv6;
    std::uint16_t a[8];
    if (!parse_ipv6(input.substr(1, input.size() - 2), a)) return kErrIpv6;
    out += '[';
    serialize_ipv6(a, out);
    out += ']';
    return nullptr;
  }
  if (is_opaque) {
    for (const char ch : input) {
      if ((kClass[uc(ch)] & kForbiddenHost) != 0) return kErrInvalidHost;
    }
    append_encoded(out, input, kSetC0);
    return nullptr;
  }
  if (input.empty()) return kErrMissingHost;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    scratch.clear();
    append_decoded(scratch, input);
    domain = scratch;
  }
  if (const char* err = domain_to_ascii(domain, out)) return err;
  if (ends_in_a_number(out)) {
    std::uint32_t v;
    if (!parse_ipv4(out, v)) return kErrIpv4;
    out.clear();
    serialize_ipv4(v, out);
  }
  return nullptr;
}

// ---- the URL record -----------------------------------------------------------------------------

struct Record {
  std::string scheme;
  SchemeType type = kNotSpecial;
  std::string username;
  std::string password;
  std::string host;  // serialized
  bool has_host = false;
  int port = -1;  // -1: null
  // Non-opaque: the serialized path, "/" before each segment ("" = no segments). Opaque: the string.
  std::string path;
  bool opaque = false;
  std::string query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;
  // Working space.
  std::string buffer;
  std::string host_tmp;
  std::string scratch;

  bool special() const noexcept { return type != kNotSpecial; }
  bool includes_credentials() const noexcept { return !username.empty() || !password.empty(); }
  bool cannot_have_credentials_or_port() const noexcept { return !has_host || host.empty() || type == kFile; }

  void reset() {
    scheme.clear();
    type = kNotSpecial;
    username.clear();
    password.clear();
    host.clear();
    has_host = false;
    port = -1;
    path.clear();
    opaque = false;
    query.clear();
    has_query = false;
    fragment.clear();
    has_fragment = false;
  }
};

// Read-only view of a base URL's components.
struct BaseView {
  std::string_view scheme, username, password, host, path, query;
  SchemeType type = kNotSpecial;
  bool has_host = false;
  bool opaque = false;
  bool has_query = false;
  int port = -1;
};

inline bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<int>(uc(s[0]))) && (s[1] == ':' || s[1] == '|');
}

inline bool starts_with_windows_drive_letter(const char* s, std::ptrdiff_t len) noexcept {
  if (len < 2 || !is_alpha(static_cast<int>(uc(s[0]))) || (s[1] != ':' && s[1] != '|')) return false;
  return len == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The path's first segment is a normalized Windows drive letter ("/C:" or "/C:/...").
inline bool first_segment_is_drive(std::string_view path) noexcept {
  return path.size() >= 3 && path[0] == '/' && is_alpha(static_cast<int>(uc(path[1]))) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

void shorten_path(Record& url) {
  if (url.type == kFile && url.path.size() == 3 && first_segment_is_drive(url.path)) return;
  const std::size_t slash = url.path.rfind('/');
  if (slash != std::string::npos) url.path.resize(slash);
}

inline bool is_single_dot(std::string_view s) noexcept {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

inline bool is_double_dot(std::string_view s) noexcept {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && s[1] == '%' && s[2] == '2' && (s[3] | 0x20) == 'e') ||
             (s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e' && s[3] == '.');
    case 6:
      return s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e' && s[3] == '%' && s[4] == '2' &&
             (s[5] | 0x20) == 'e';
    default:
      return false;
  }
}

enum class State : std::uint8_t {
  kNone,
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kHostname,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

void set_scheme(Record& url, std::string_view lower_scheme, SchemeType t) {
  url.type = t;
  url.scheme.assign(lower_scheme);
}

void copy_authority(Record& url, const BaseView& base) {
  url.username.assign(base.username);
  url.password.assign(base.password);
  url.host.assign(base.host);
  url.has_host = base.has_host;
  url.port = base.port;
}

// The basic URL parser on `input` (already trimmed and cleaned). Returns nullptr on success, kRejected
// when a state-override rule refused the change, or the failure's description. With a state override
// the record may be partly changed even on failure, as the standard's setters leave it.
const char* run(Record& url, std::string_view input, const BaseView* base, State override_state) {
  const bool ovr = override_state != State::kNone;
  State state = ovr ? override_state : State::kSchemeStart;
  const char* in = input.data();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  url.buffer.clear();
  std::ptrdiff_t host_end_hint = -1;  // end of the host, when the authority state already found it

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<int>(uc(in[p])) : kEof;
    switch (state) {
      case State::kNone:
        return nullptr;

      case State::kSchemeStart:
      case State::kScheme: {
        // Scheme start and scheme states together: the scheme runs from p to the first non-scheme
        // code point.
        if (state == State::kSchemeStart && !is_alpha(c)) {
          if (ovr) return kErrInvalidScheme;
          state = State::kNoScheme;
          --p;
          break;
        }
        std::ptrdiff_t e = p;
        while (e < n && (kClass[uc(in[e])] & kSchemeChar) != 0) ++e;
        if (e >= n || in[e] != ':') {
          if (ovr) return kErrInvalidScheme;
          state = State::kNoScheme;
          p = -1;
          break;
        }
        std::string& lower = url.buffer;
        lower.assign(in + p, static_cast<std::size_t>(e - p));
        for (char& ch : lower) ch = to_lower(ch);
        const SchemeType t = scheme_type_of(lower);
        if (ovr) {
          if (url.special() != (t != kNotSpecial)) return kRejected;
          if ((url.includes_credentials() || url.port >= 0) && t == kFile) return kRejected;
          if (url.type == kFile && url.has_host && url.host.empty()) return kRejected;
        }
        set_scheme(url, lower, t);
        lower.clear();
        if (ovr) {
          if (url.port >= 0 && url.port == default_port_of(t)) url.port = -1;
          return nullptr;
        }
        p = e;
        if (t == kFile) {
          state = State::kFile;
        } else if (t != kNotSpecial && base != nullptr && base->type == t) {
          state = State::kSpecialRelativeOrAuthority;
        } else if (t != kNotSpecial) {
          state = State::kSpecialAuthoritySlashes;
        } else if (p + 1 < n && in[p + 1] == '/') {
          state = State::kPathOrAuthority;
          ++p;
        } else {
          url.path.clear();
          url.opaque = true;
          state = State::kOpaquePath;
        }
        break;
      }

      case State::kNoScheme:
        if (base == nullptr || (base->opaque && c != '#')) return kErrNoBase;
        if (base->opaque && c == '#') {
          url.scheme.assign(base->scheme);
          url.type = base->type;
          url.path.assign(base->path);
          url.opaque = true;
          url.query.assign(base->query);
          url.has_query = base->has_query;
          url.fragment.clear();
          url.has_fragment = true;
          state = State::kFragment;
        } else if (base->type != kFile) {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme.assign(base->scheme);
        url.type = base->type;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path.assign(base->path);
          url.opaque = false;
          url.query.assign(base->query);
          url.has_query = base->has_query;
          if (c == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.clear();
            url.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.clear();
            url.has_query = false;
            shorten_path(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority(url, *base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority: {
        // Everything up to the last "@" before the end of the authority is userinfo.
        std::ptrdiff_t e = p;
        std::ptrdiff_t last_at = -1;
        std::ptrdiff_t first_colon = -1;
        bool bracket = false;
        const bool special = url.special();
        for (; e < n; ++e) {
          const char ch = in[e];
          if ((kClass[uc(ch)] & kAuthorityStop) == 0) continue;
          if (ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\')) break;
          if (ch == '@') last_at = e;
          if (ch == ':' && first_colon < 0) first_colon = e;
          if (ch == '[') bracket = true;
        }
        if (last_at < 0 && !bracket) {
          // The host state would find the same end; spare it the second scan.
          host_end_hint = first_colon >= 0 ? first_colon : e;
        }
        if (last_at >= 0) {
          const char* ub = in + p;
          const char* ue = in + last_at;
          const char* colon =
              static_cast<const char*>(std::memchr(ub, ':', static_cast<std::size_t>(ue - ub)));
          append_encoded(url.username, ub, colon != nullptr ? colon : ue, kSetUserinfo);
          if (colon != nullptr) append_encoded(url.password, colon + 1, ue, kSetUserinfo);
          if (last_at + 1 == e) return kErrMissingHost;
          p = last_at;
        } else {
          --p;
        }
        state = State::kHost;
        break;
      }

      case State::kHost:
      case State::kHostname: {
        if (ovr && url.type == kFile) {
          --p;
          state = State::kFileHost;
          break;
        }
        const bool special = url.special();
        std::ptrdiff_t e = p;
        bool inside_brackets = false;
        bool colon = false;
        if (host_end_hint >= 0) {
          e = host_end_hint;
          colon = e < n && in[e] == ':';
          host_end_hint = -1;
        } else {
          for (; e < n; ++e) {
            const char ch = in[e];
            if ((kClass[uc(ch)] & kAuthorityStop) == 0) continue;
            if (ch == ':' && !inside_brackets) {
              colon = true;
              break;
            }
            if (ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\')) break;
            if (ch == '[') inside_brackets = true;
            if (ch == ']') inside_brackets = false;
          }
        }
        const std::string_view buf(in + p, static_cast<std::size_t>(e - p));
        if (colon) {
          if (buf.empty()) return kErrMissingHost;
          if (override_state == State::kHostname) return kRejected;
          if (const char* err = parse_host(buf, !special, url.host_tmp, url.scratch)) return err;
          url.host.swap(url.host_tmp);
          url.has_host = true;
          p = e;
          state = State::kPort;
        } else {
          if (special && buf.empty()) return kErrMissingHost;
          if (ovr && buf.empty() && (url.includes_credentials() || url.port >= 0)) return kRejected;
          if (const char* err = parse_host(buf, !special, url.host_tmp, url.scratch)) return err;
          url.host.swap(url.host_tmp);
          url.has_host = true;
          if (ovr) return nullptr;
          p = e - 1;
          state = State::kPathStart;
        }
        break;
      }

      case State::kPort: {
        std::ptrdiff_t e = p;
        while (e < n && is_digit(static_cast<int>(uc(in[e])))) ++e;
        const int ce = e < n ? static_cast<int>(uc(in[e])) : kEof;
        if (!(ce == kEof || ce == '/' || ce == '?' || ce == '#' || (url.special() && ce == '\\') || ovr)) {
          return kErrInvalidPort;
        }
        if (e > p) {
          std::uint32_t v = 0;
          for (std::ptrdiff_t i = p; i < e; ++i) {
            v = v * 10 + static_cast<std::uint32_t>(in[i] - '0');
            if (v > 65535) return kErrPortRange;
          }
          url.port = static_cast<int>(v) == default_port_of(url.type) ? -1 : static_cast<int>(v);
          if (ovr) return nullptr;
        }
        if (ovr) return kErrInvalidPort;
        state = State::kPathStart;
        p = e - 1;
        break;
      }

      case State::kFile:
        set_scheme(url, "file", kFile);
        url.host.clear();
        url.has_host = true;
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->type == kFile) {
          url.host.assign(base->host);
          url.has_host = base->has_host;
          url.path.assign(base->path);
          url.opaque = false;
          url.query.assign(base->query);
          url.has_query = base->has_query;
          if (c == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.clear();
            url.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.clear();
            url.has_query = false;
            if (!starts_with_windows_drive_letter(in + p, n - p)) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->type == kFile) {
            url.host.assign(base->host);
            url.has_host = base->has_host;
            if (!starts_with_windows_drive_letter(in + p, n - p) && first_segment_is_drive(base->path)) {
              url.path.append(base->path.substr(0, 3));
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost: {
        std::ptrdiff_t e = p;
        while (e < n && in[e] != '/' && in[e] != '\\' && in[e] != '?' && in[e] != '#') ++e;
        const std::string_view buf(in + p, static_cast<std::size_t>(e - p));
        p = e - 1;
        if (!ovr && is_windows_drive_letter(buf)) {
          // The drive letter quirk: the buffer becomes the path's first segment.
          url.buffer.assign(buf);
          state = State::kPath;
        } else if (buf.empty()) {
          url.host.clear();
          url.has_host = true;
          if (ovr) return nullptr;
          state = State::kPathStart;
        } else {
          if (const char* err = parse_host(buf, false, url.host_tmp, url.scratch)) return err;
          if (url.host_tmp == "localhost") url.host_tmp.clear();
          url.host.swap(url.host_tmp);
          url.has_host = true;
          if (ovr) return nullptr;
          state = State::kPathStart;
        }
        break;
      }

      case State::kPathStart:
        if (url.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (!ovr && c == '?') {
          url.query.clear();
          url.has_query = true;
          state = State::kQuery;
        } else if (!ovr && c == '#') {
          url.fragment.clear();
          url.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        } else if (ovr && !url.has_host) {
          url.path += '/';
        }
        break;

      case State::kPath: {
        const bool special = url.special();
        std::string& path = url.path;
        for (;;) {
          const std::size_t seg = path.size();
          path += '/';
          if (!url.buffer.empty()) {
            path += url.buffer;
            url.buffer.clear();
          }
          std::ptrdiff_t run = p;
          int ce = kEof;
          while (p < n) {
            const char ch = in[p];
            if ((kClass[uc(ch)] & kPathStop) == 0) {
              ++p;
              continue;
            }
            if (ch == '/' || (special && ch == '\\') || (!ovr && (ch == '?' || ch == '#'))) {
              ce = static_cast<int>(uc(ch));
              break;
            }
            if ((kEncode[uc(ch)] & kSetPath) != 0) {
              path.append(in + run, static_cast<std::size_t>(p - run));
              const unsigned b = uc(ch);
              const char esc[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 15]};
              path.append(esc, 3);
              run = p + 1;
            }
            ++p;
          }
          path.append(in + run, static_cast<std::size_t>(p - run));
          const bool slash = ce == '/' || ce == '\\';
          const std::string_view segment(path.data() + seg + 1, path.size() - seg - 1);
          if (is_double_dot(segment)) {
            path.resize(seg);
            shorten_path(url);
            if (!slash) path += '/';
          } else if (is_single_dot(segment)) {
            path.resize(seg);
            if (!slash) path += '/';
          } else if (url.type == kFile && seg == 0 && is_windows_drive_letter(segment)) {
            path[seg + 2] = ':';
          }
          if (ce == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::kQuery;
            break;
          }
          if (ce == '#') {
            url.fragment.clear();
            url.has_fragment = true;
            state = State::kFragment;
            break;
          }
          if (ce == kEof) break;
          ++p;  // past the slash, on to the next segment
        }
        break;
      }

      case State::kOpaquePath: {
        std::ptrdiff_t e = p;
        while (e < n && in[e] != '?' && in[e] != '#') ++e;
        // A space right before "?" or "#" is encoded so the path keeps its end when re-parsed.
        const bool space_last = e < n && e > p && in[e - 1] == ' ';
        append_encoded(url.path, in + p, in + (space_last ? e - 1 : e), kSetC0);
        if (space_last) url.path += "%20";
        p = e;
        if (e < n && in[e] == '?') {
          url.query.clear();
          url.has_query = true;
          state = State::kQuery;
        } else if (e < n) {
          url.fragment.clear();
          url.has_fragment = true;
          state = State::kFragment;
        }
        break;
      }

      case State::kQuery: {
        std::ptrdiff_t e = n;
        if (!ovr && p < n) {
          const void* hash = std::memchr(in + p, '#', static_cast<std::size_t>(n - p));
          if (hash != nullptr) e = static_cast<const char*>(hash) - in;
        }
        if (p < e) append_encoded(url.query, in + p, in + e, url.special() ? kSetSpecialQuery : kSetQuery);
        if (e < n) {
          url.fragment.clear();
          url.has_fragment = true;
          state = State::kFragment;
          p = e;
        } else {
          p = n;
        }
        break;
      }

      case State::kFragment:
        if (p < n) append_encoded(url.fragment, in + p, in + n, kSetFragment);
        p = n;
        break;
    }
    if (p >= n) break;
  }
  return nullptr;
}

std::string_view trim_c0_and_space(std::string_view s) noexcept {
  while (!s.empty() && uc(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && uc(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- Url ----------------------------------------------------------------------------------------

struct UrlAccess {
  // An upper bound of the href's length for the record.
  static std::size_t href_size(const Record& r) noexcept {
    std::size_t total = r.scheme.size() + 1 + r.path.size() + 2;
    if (r.has_host) total += 2 + r.username.size() + r.password.size() + 2 + r.host.size() + 6;
    if (r.has_query) total += 1 + r.query.size();
    if (r.has_fragment) total += 1 + r.fragment.size();
    return total;
  }

  // The offsets are 32-bit.
  static bool fits(const Record& r) noexcept { return href_size(r) < 0xFFFFFFF0u; }

  static void assign(Url& u, const Record& r) {
    std::string& h = u.href_;
    h.clear();
    h.reserve(href_size(r));
    h += r.scheme;
    u.scheme_end_ = static_cast<std::uint32_t>(h.size());
    h += ':';
    if (r.has_host) {
      h += "//";
      if (r.includes_credentials()) {
        h += r.username;
        u.username_end_ = static_cast<std::uint32_t>(h.size());
        if (!r.password.empty()) {
          h += ':';
          h += r.password;
        }
        h += '@';
      } else {
        u.username_end_ = static_cast<std::uint32_t>(h.size());
      }
      u.host_start_ = static_cast<std::uint32_t>(h.size());
      h += r.host;
      u.host_end_ = static_cast<std::uint32_t>(h.size());
      if (r.port >= 0) {
        h += ':';
        char digits[8];
        int len = 0;
        int v = r.port;
        do {
          digits[len++] = static_cast<char>('0' + v % 10);
          v /= 10;
        } while (v != 0);
        while (len > 0) h += digits[--len];
      }
      u.port_end_ = static_cast<std::uint32_t>(h.size());
    } else {
      u.username_end_ = u.host_start_ = u.host_end_ = u.port_end_ = static_cast<std::uint32_t>(h.size());
      // Without a host, a path starting with an empty segment would read back as an authority.
      if (!r.opaque && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') h += "/.";
    }
    u.pathname_start_ = static_cast<std::uint32_t>(h.size());
    h += r.path;
    u.search_start_ = static_cast<std::uint32_t>(h.size());
    if (r.has_query) {
      h += '?';
      h += r.query;
    }
    u.hash_start_ = static_cast<std::uint32_t>(h.size());
    if (r.has_fragment) {
      h += '#';
      h += r.fragment;
    }
    u.port_ = r.port >= 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(r.port)) : std::nullopt;
    u.has_query_ = r.has_query;
    u.has_fragment_ = r.has_fragment;
    u.has_host_ = r.has_host;
    u.opaque_path_ = r.opaque;
    u.scheme_type_ = r.type;
  }

  static void to_record(const Url& u, Record& r) {
    r.reset();
    r.scheme.assign(u.scheme());
    r.type = static_cast<SchemeType>(u.scheme_type_);
    r.username.assign(u.username());
    r.password.assign(u.password());
    r.host.assign(u.hostname());
    r.has_host = u.has_host_;
    r.port = u.port_ ? static_cast<int>(*u.port_) : -1;
    r.path.assign(u.pathname());
    r.opaque = u.opaque_path_;
    if (u.has_query_) r.query.assign(*u.query());
    r.has_query = u.has_query_;
    if (u.has_fragment_) r.fragment.assign(*u.fragment());
    r.has_fragment = u.has_fragment_;
  }

  static BaseView view(const Url& u) {
    BaseView b;
    b.scheme = u.scheme();
    b.type = static_cast<SchemeType>(u.scheme_type_);
    b.username = u.username();
    b.password = u.password();
    b.host = u.hostname();
    b.has_host = u.has_host_;
    b.port = u.port_ ? static_cast<int>(*u.port_) : -1;
    b.path = u.pathname();
    b.opaque = u.opaque_path_;
    b.has_query = u.has_query_;
    if (u.has_query_) b.query = *u.query();
    return b;
  }

  static bool valid(const Url& u) noexcept { return !u.href_.empty(); }

  // Runs the parser with a state override on a copy of the URL's record; applies the result when the
  // record changed. Returns whether the value was accepted.
  static bool apply(Url& u, std::string_view value, State state, void (*prepare)(Record&) = nullptr) {
    Record r;
    to_record(u, r);
    if (prepare != nullptr) prepare(r);
    std::string cleaned;
    if (needs_cleaning(value)) {
      clean_input(value, cleaned);
      value = cleaned;
    }
    const char* err = run(r, value, nullptr, state);
    if (!fits(r)) return false;
    const std::string before = u.href_;
    assign(u, r);
    return err == nullptr || u.href_ != before;
  }

  // The username and password setters: `field` is replaced by `value`, percent-encoded.
  static bool set_userinfo(Url& u, std::string Record::*field, std::string_view value) {
    if (!valid(u)) return false;
    Record r;
    to_record(u, r);
    if (r.cannot_have_credentials_or_port()) return false;
    (r.*field).clear();
    append_encoded(r.*field, value, kSetUserinfo);
    if (!fits(r)) return false;
    assign(u, r);
    return true;
  }

  // The search and hash setters: "" removes the query or fragment; otherwise one leading `prefix` is
  // dropped and the rest parsed in `state`.
  static void set_query_or_fragment(Url& u, std::string_view value, char prefix, State state) {
    if (!valid(u)) return;
    const bool query = state == State::kQuery;
    if (value.empty()) {
      Record r;
      to_record(u, r);
      (query ? r.query : r.fragment).clear();
      (query ? r.has_query : r.has_fragment) = false;
      if (fits(r)) assign(u, r);
      return;
    }
    if (value.front() == prefix) value.remove_prefix(1);
    void (*start_empty)(Record&) = [](Record& r) {
      r.query.clear();
      r.has_query = true;
    };
    if (!query) {
      start_empty = [](Record& r) {
        r.fragment.clear();
        r.has_fragment = true;
      };
    }
    (void)apply(u, value, state, start_empty);
  }
};

std::string_view Url::slice(std::uint32_t b, std::uint32_t e) const noexcept {
  const auto size = static_cast<std::uint32_t>(href_.size());
  if (e > size) e = size;
  if (b > e) b = e;
  return std::string_view(href_).substr(b, e - b);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  thread_local Record rec;
  thread_local std::string cleaned;
  rec.reset();
  input = trim_c0_and_space(input);
  if (needs_cleaning(input)) {
    clean_input(input, cleaned);
    input = cleaned;
  }
  BaseView bv;
  const bool with_base = base != nullptr && UrlAccess::valid(*base);
  if (with_base) bv = UrlAccess::view(*base);
  const char* err = run(rec, input, with_base ? &bv : nullptr, State::kNone);
  Url url;
  if (err == nullptr && !UrlAccess::fits(rec)) err = kErrTooLong;
  if (err == nullptr) UrlAccess::assign(url, rec);
  // Keep the per-thread working space small after an unusually long input.
  if (input.size() > 65536) {
    rec = Record();
    cleaned = std::string();
  }
  if (err != nullptr) return Error(err);
  return url;
}

Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto b = parse(base);
  if (!b.ok()) return Error("invalid base URL: " + b.error());
  return parse(input, &b.value());
}

bool Url::can_parse(std::string_view input, const Url* base) {
  return parse(input, base).ok();
}

std::string_view Url::href() const noexcept {
  return href_;
}
std::string_view Url::scheme() const noexcept {
  return slice(0, scheme_end_);
}
std::string_view Url::protocol() const noexcept {
  return slice(0, scheme_end_ + 1);
}

std::string_view Url::username() const noexcept {
  if (!has_host_) return {};
  return slice(scheme_end_ + 3, username_end_);
}

std::string_view Url::password() const noexcept {
  if (!has_host_ || username_end_ >= host_start_ || username_end_ >= href_.size() ||
      href_[username_end_] != ':') {
    return {};
  }
  return slice(username_end_ + 1, host_start_ - 1);
}

std::string_view Url::host() const noexcept {
  return slice(host_start_, port_end_);
}
std::string_view Url::hostname() const noexcept {
  return slice(host_start_, host_end_);
}

std::string_view Url::port() const noexcept {
  if (port_end_ <= host_end_) return {};
  return slice(host_end_ + 1, port_end_);
}

std::optional<std::uint16_t> Url::port_number() const noexcept {
  return port_;
}
std::string_view Url::pathname() const noexcept {
  return slice(pathname_start_, search_start_);
}

std::string_view Url::search() const noexcept {
  if (!has_query_ || hash_start_ - search_start_ <= 1) return {};
  return slice(search_start_, hash_start_);
}

std::string_view Url::hash() const noexcept {
  if (!has_fragment_ || href_.size() - hash_start_ <= 1) return {};
  return slice(hash_start_, static_cast<std::uint32_t>(href_.size()));
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!has_query_) return std::nullopt;
  return slice(search_start_ + 1, hash_start_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!has_fragment_) return std::nullopt;
  return slice(hash_start_ + 1, static_cast<std::uint32_t>(href_.size()));
}

bool Url::has_host() const noexcept {
  return has_host_;
}
bool Url::is_special() const noexcept {
  return scheme_type_ != kNotSpecial;
}
bool Url::has_opaque_path() const noexcept {
  return opaque_path_;
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) noexcept {
  const int p = default_port_of(scheme_type_of(scheme));
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

std::string Url::origin() const {
  switch (scheme_type_) {
    case kHttp:
    case kHttps:
    case kWs:
    case kWss:
    case kFtp: {
      std::string out(scheme());
      out += "://";
      out += host();
      return out;
    }
    default:
      break;
  }
  if (scheme() == "blob") {
    auto inner = Url::parse(pathname());
    if (inner.ok() && (inner->scheme_type_ == kHttp || inner->scheme_type_ == kHttps)) return inner->origin();
  }
  return "null";
}

bool Url::set_protocol(std::string_view value) {
  if (!UrlAccess::valid(*this)) return false;
  std::string input(value);
  input += ':';
  return UrlAccess::apply(*this, input, State::kSchemeStart);
}

bool Url::set_username(std::string_view value) {
  return UrlAccess::set_userinfo(*this, &Record::username, value);
}

bool Url::set_password(std::string_view value) {
  return UrlAccess::set_userinfo(*this, &Record::password, value);
}

bool Url::set_host(std::string_view value) {
  if (!UrlAccess::valid(*this) || opaque_path_) return false;
  return UrlAccess::apply(*this, value, State::kHost);
}

bool Url::set_hostname(std::string_view value) {
  if (!UrlAccess::valid(*this) || opaque_path_) return false;
  return UrlAccess::apply(*this, value, State::kHostname);
}

bool Url::set_port(std::string_view value) {
  if (!UrlAccess::valid(*this)) return false;
  Record r;
  UrlAccess::to_record(*this, r);
  if (r.cannot_have_credentials_or_port()) return false;
  if (value.empty()) {
    r.port = -1;
    if (UrlAccess::fits(r)) UrlAccess::assign(*this, r);
    return true;
  }
  return UrlAccess::apply(*this, value, State::kPort);
}

bool Url::set_pathname(std::string_view value) {
  if (!UrlAccess::valid(*this) || opaque_path_) return false;
  return UrlAccess::apply(*this, value, State::kPathStart, [](Record& r) { r.path.clear(); });
}

void Url::set_search(std::string_view value) {
  UrlAccess::set_query_or_fragment(*this, value, '?', State::kQuery);
}

void Url::set_hash(std::string_view value) {
  UrlAccess::set_query_or_fragment(*this, value, '#', State::kFragment);
}

// ---- percent-encoding helpers -------------------------------------------------------------------

void percent_encode(std::string_view input, PercentEncodeSet set, std::string& out) {
  // In the order of PercentEncodeSet.
  static constexpr std::uint8_t kBits[] = {kSetC0,   kSetFragment, kSetQuery,     kSetSpecialQuery,
                                           kSetPath, kSetUserinfo, kSetComponent, kSetForm};
  append_encoded(out, input, kBits[static_cast<std::size_t>(set)]);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  append_decoded(out, input);
  return out;
}

}  // namespace support
