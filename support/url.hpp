// WHATWG URL Standard: the basic URL parser, the serializer, the origin and the API's getters and setters.
//
// A Url keeps its serialization (href) and the offsets of its components inside it, so every getter is a
// view into one string and reading a component allocates nothing. Views stay valid while the Url lives
// and is not modified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support {

class Url {
 public:
  // Parses `input` against an optional base. On failure the error text names what was wrong, e.g.
  // "invalid URL" or a more precise description ("invalid IPv6 address", "invalid host", ...).
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  static Result<Url> parse(std::string_view input, std::string_view base);
  // True when `input` parses (against `base`).
  static bool can_parse(std::string_view input, const Url* base = nullptr);

  // The serialization.
  std::string_view href() const noexcept;
  // The scheme without ":" ("https"); protocol() has the colon ("https:").
  std::string_view scheme() const noexcept;
  std::string_view protocol() const noexcept;
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  // host(): hostname plus ":" and the port when there is one; hostname(): the serialized host alone
  // (IPv6 in brackets); both empty when the host is null or empty.
  std::string_view host() const noexcept;
  std::string_view hostname() const noexcept;
  // The port as written ("" when null or the scheme's default); port_number(): nullopt when null.
  std::string_view port() const noexcept;
  std::optional<std::uint16_t> port_number() const noexcept;
  std::string_view pathname() const noexcept;
  // search(): "" or "?" plus the query; hash(): "" or "#" plus the fragment, as the API getters give them.
  std::string_view search() const noexcept;
  std::string_view hash() const noexcept;
  // The query and fragment themselves, nullopt when null (an empty query "?" gives "").
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;

  bool has_host() const noexcept;  // host is not null
  bool is_special() const noexcept;
  bool has_opaque_path() const noexcept;
  // Default port of a special scheme (80, 443, 21 ...), nullopt otherwise (file and non-special schemes).
  static std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

  // The origin's serialization: "scheme://host[:port]" for http(s)/ws(s)/ftp, the inner URL's origin for
  // blob: URLs with an http(s) inner URL, "null" for everything else (opaque origins).
  std::string origin() const;

  // The URL API's setters (href excluded), with the standard's state-override rules: invalid input
  // leaves the Url unchanged. They return whether anything was accepted.
  bool set_protocol(std::string_view value);
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  bool set_host(std::string_view value);
  bool set_hostname(std::string_view value);
  bool set_port(std::string_view value);
  bool set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href() == b.href(); }

 private:
  friend struct UrlAccess;  // the parser and setters in url.cpp fill the fields below

  // href_[b, e), clamped so a default-constructed Url reads as empty.
  std::string_view slice(std::uint32_t b, std::uint32_t e) const noexcept;

  std::string href_;
  // Offsets into href_, filled by the parser; the implementation defines their exact meaning.
  std::uint32_t scheme_end_ = 0;  // index of ':' after the scheme
  std::uint32_t username_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t port_end_ = 0;  // == host_end_ when there is no port
  std::uint32_t pathname_start_ = 0;
  std::uint32_t search_start_ = 0;  // index of '?', or where it would be
  std::uint32_t hash_start_ = 0;    // index of '#', or href_.size()
  std::optional<std::uint16_t> port_;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool has_host_ = false;
  bool opaque_path_ = false;
  std::uint8_t scheme_type_ = 0;  // implementation-defined classification of the scheme
};

// The percent-encode sets of the URL Standard and the percent-encoding helpers built on them.
enum class PercentEncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kApplicationXWwwFormUrlencoded,
};

// UTF-8 percent-encodes every byte of `input` that is in `set` (upper-case hex), appending to `out`.
void percent_encode(std::string_view input, PercentEncodeSet set, std::string& out);
// Percent-decodes: every "%XX" with two hex digits becomes the byte; anything else is kept as it is.
std::string percent_decode(std::string_view input);

}  // namespace support
