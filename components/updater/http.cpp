/*
 * Runs HTTP GET requests through libcurl, which is loaded at run time, and streams each response
 * body to the caller's on_chunk. get() sets up an easy handle with headers and options. perform()
 * then drives that handle on a private multi handle, so a stop token can interrupt the wait. The
 * on_header and on_body callbacks fill a Transfer shared through HEADERDATA and WRITEDATA: the
 * status, the redirect location, whether the finished head was 2xx, and why the transfer stopped.
 * Afterwards get() turns that record into a Head or an error and sets request.failure; a status
 * outside 2xx comes back as a Head, not as an error.
 */
#include "components/updater/http.hpp"

// Calls go through a table of the library's functions, which libcurl's type-checking macros cannot wrap.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <stop_token>

#include "components/updater/shared_library.hpp"

namespace updater::http {

namespace {

using support::Error;
using support::Result;

// "No time limit": libcurl's connect phase would otherwise give up after 300 seconds.
constexpr long kNoLimitMs = 100L * 365 * 24 * 3600 * 1000;
// The most redirects libcurl follows before it gives up with an error.
constexpr long kMaxRedirects = 10;

// Compares ASCII case-insensitively. The cast to unsigned char is needed because std::tolower is
// undefined for negative char values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Trailing CR and LF are trimmed as well, because libcurl hands over header lines with their line
// ending: "  Length: 5\r\n" becomes "Length: 5".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header names match case-insensitively, so a caller's "accept" header suppresses the default
// Accept.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// libcurl's functions, named and typed as the library declares them, from the library opened by the
// first request.
// clang-format off
#define VM_CURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_multi_init) \
  X(curl_multi_cleanup) \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform) \
  X(curl_multi_poll) \
  X(curl_multi_wakeup) \
  X(curl_multi_info_read)
// clang-format on
struct Curl {
  VM_CURL_FUNCTIONS(VM_LIBRARY_MEMBER)
};

// Opened, bound and globally initialised once, by whichever request comes first.
const Result<Curl>& curl() {
  // Initialised once and thread-safely as a function-local static; the result of curl_global_init
  // is ignored.
  static const Result<Curl> loaded = [] {
    auto f = load_functions<Curl>("libcurl.so.4", [](SharedLibrary& library, Curl& table) {
      VM_CURL_FUNCTIONS(VM_BIND_LIBRARY_MEMBER)
    });
    if (f) (void)f->curl_global_init(CURL_GLOBAL_DEFAULT);
    return f;
  }();
  return loaded;
}

// One per get() call. It lives on get's stack for the whole transfer and reaches the callbacks
// through their user pointer.
struct Transfer {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  Head head;                // of the response whose headers are being read or were read last
  bool final_head = false;  // a 2xx response's headers ended: what follows is its body
  // Set once on_head has been called, so it runs at most once, either from on_body or at the end
  // of get().
  bool head_reported = false;
  bool skipped = false;  // stopped on purpose: not a success status
  bool stopped = false;  // stopped by on_chunk
  std::string location;  // of the last redirect seen
};

bool is_https(std::string_view url) {
  return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

// Called once per header line of every response, including each hop of a redirect chain. A status
// line resets head, so head always describes the latest response. Returning anything other than
// size * count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->head = Head{};
    // "HTTP/1.1 200 OK" or "HTTP/2 200": the three digits after the first space.
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      // For "HTTP/2 200" the space is at 6 and digits is "200". substr clamps a short tail, and
      // from_chars stops at the first non-digit; when no digit parses, status stays 0.
      auto digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
      t->head.status = status;
    }
    return size * count;
  }
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    // A blank line ends a head. After a 301 head final_head is false, and after the 200 that
    // follows it becomes true.
    t->final_head = t->head.status >= 200 && t->head.status <= 299;
    return size * count;
  }
  std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string_view name = trim(trimmed.substr(0, colon));
  if (iequals(name, "content-length")) {
    // A value that does not parse leaves content_length empty.
    t->head.content_length = parse_content_length(trim(trimmed.substr(colon + 1)));
  } else if (iequals(name, "location") && t->head.status >= 300 && t->head.status <= 399) {
    t->location = std::string(trim(trimmed.substr(colon + 1)));
  }
  return size * count;
}

// Returning CURL_WRITEFUNC_ERROR aborts the transfer with an error code, which get() reads
// together with skipped and stopped.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Body bytes that arrive before a 2xx head has ended, such as a 404 page, end the transfer on
  // purpose; get() then returns the head.
  if (!t->final_head) {
    t->skipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->head_reported) {
    // on_head is called before the first chunk, so the caller sees the status and length before
    // any data.
    t->head_reported = true;
    if (t->request->on_head) t->request->on_head(t->head);
  }
  // Returning 0 equals n here, so libcurl carries on; on_chunk is not called with empty data.
  if (n == 0) return 0;
  if (!t->request->on_chunk(std::string_view(data, n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// The deleters carry the function table because the cleanup functions come from the loaded
// library, not from a linked one.
struct CurlDeleter {
  const Curl* f;
  void operator()(CURL* h) const { f->curl_easy_cleanup(h); }
};
struct SlistDeleter {
  const Curl* f;
  void operator()(curl_slist* l) const { f->curl_slist_free_all(l); }
};
struct MultiDeleter {
  const Curl* f;
  void operator()(CURLM* m) const { f->curl_multi_cleanup(m); }
};

// Runs the transfer on a multi handle of its own, waiting in curl_multi_poll, which a stop request
// interrupts (curl_multi_wakeup): a stalled server then holds nothing. The easy handle's result, or
// nothing when stopped first; `multi_error` is set when the multi handle itself failed.
std::optional<CURLcode> perform(const Curl& f, CURL* h, const std::stop_token& stop,
                                std::string& multi_error) {
  // A fresh multi handle for each call, holding only this easy handle.
  std::unique_ptr<CURLM, MultiDeleter> multi(f.curl_multi_init(), MultiDeleter{&f});
  if (!multi || f.curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    multi_error = "out of memory";
    return CURLE_OUT_OF_MEMORY;
  }
  std::optional<CURLcode> result;
  {
    // If a stop was already requested, std::stop_callback runs the wakeup immediately. The inner
    // block deregisters the callback before the multi handle is cleaned up.
    std::stop_callback wake(stop, [&f, m = multi.get()] { (void)f.curl_multi_wakeup(m); });
    // A stop seen here leaves result empty, which get() reports as cancelled.
    while (!stop.stop_requested()) {
      int running = 0;
      if (CURLMcode mc = f.curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        multi_error = "multi handle failed (" + std::to_string(static_cast<int>(mc)) + ")";
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      // Drains every queued message; only a DONE message for h sets the result.
      while (CURLMsg* message = f.curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
      }
      if (result) break;
      // No transfer is running and no DONE message arrived, so this is reported as a failure.
      if (running == 0) {
        multi_error = "the transfer ended without a result";
        result = CURLE_FAILED_INIT;
        break;
      }
      (void)f.curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  (void)f.curl_multi_remove_handle(multi.get(), h);
  // h was detached from the multi handle just above, so the caller's easy handle no longer belongs
  // to the multi handle when it is destroyed at the end of scope.
  return result;
}

}  // namespace

std::string user_agent() {
  // String-literal concatenation with the macro VM_UPDATER_VERSION.
  return "velmiron-updater/" VM_UPDATER_VERSION;
}

// Accepts one optional leading '+' followed only by digits: "+42" gives 42, while "", "-1" and "4
// 2" give nothing. A value too large for 64 bits makes from_chars fail and also gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// A linear search of the table: 404 gives "404 Not Found", and an unlisted 299 gives just "299".
std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

Result<Head> get(const Request& request) {
  const ClientSettings defaults;
  // With no settings on the request, the default ClientSettings apply.
  const ClientSettings& settings = request.settings ? *request.settings : defaults;

  // Setup failures are marked kClient, so the caller can tell them apart from network failures.
  auto client_error = [&](std::string reason) {
    if (request.failure) *request.failure = Failure::kClient;
    return Error("error building the HTTP client: " + reason);
  };
  const Result<Curl>& loaded = curl();
  if (!loaded) return client_error(loaded.error());
  const Curl& f = *loaded;
  std::unique_ptr<CURL, CurlDeleter> handle(f.curl_easy_init(), CurlDeleter{&f});
  if (!handle) return client_error("out of memory");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, SlistDeleter> list(nullptr, SlistDeleter{&f});
  // curl_slist_append returns the list head, which is the same pointer once the list is non-empty.
  // Releasing before reset stops the unique_ptr from freeing the list it keeps. On failure the old
  // list stays owned and is freed.
  auto append = [&](const std::string& line) {
    curl_slist* next = f.curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : settings.headers)
    if (!append(name + ": " + value)) return client_error("out of memory");
  // The default Accept is added only when the caller's headers do not carry one.
  if (!has_header(settings.headers, "Accept") && !append("Accept: " + request.accept))
    return client_error("out of memory");

  Transfer transfer;
  transfer.request = &request;
  transfer.handle = h;
  // Zero-initialised, so errors[0] shows whether libcurl wrote a message.
  char errors[CURL_ERROR_SIZE] = {};
  const std::string agent = user_agent();

  bool set = true;
  // Once one option fails, the && short-circuits and the rest are not even attempted.
  auto opt = [&](CURLoption option, auto value) {
    set = set && f.curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_HTTPHEADER, list.get());
  opt(CURLOPT_USERAGENT, agent.c_str());
  const char* protocols = settings.allow_http ? "http,https" : "https";
  // The redirect list is the same, so an https request cannot be redirected to http unless
  // allow_http is set.
  opt(CURLOPT_PROTOCOLS_STR, protocols);
  opt(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  // Content decoding is off, so the body reaches on_chunk exactly as it was sent.
  opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errors);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  opt(CURLOPT_SSL_VERIFYPEER, settings.accept_invalid_certs ? 0L : 1L);
  // A value of 2 checks the certificate's name against the host, and 0 turns that check off.
  opt(CURLOPT_SSL_VERIFYHOST, settings.accept_invalid_hostnames ? 0L : 2L);
  // A timeout bounds both the connect phase and the whole transfer. Without one there is no
  // overall limit, and the connect phase gets kNoLimitMs.
  if (settings.timeout) {
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout->count()));
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.timeout->count()));
  } else {
    opt(CURLOPT_CONNECTTIMEOUT_MS, kNoLimitMs);
  }
  if (settings.proxy) opt(CURLOPT_PROXY, settings.proxy->c_str());
  // The CA path is cleared so that only the certificates in this file are trusted.
  if (!settings.trust_anchor_file.empty()) {
    opt(CURLOPT_CAINFO, settings.trust_anchor_file.c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!set) return client_error(errors[0] ? errors : "unsupported option");
  // A resolver thread still running when the transfer is stopped is left to end on its own, not waited
  // for (libcurl 7.87 and later; older ones wait).
  (void)f.curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);

  auto sending_error = [&](const std::string& why) {
    if (request.failure) *request.failure = Failure::kNoResponse;
    return Error("error sending request for url (" + request.url + "): " + why);
  };
  if (!settings.allow_http && !is_https(request.url)) return sending_error("the address does not use https");

  std::string multi_error;
  const std::optional<CURLcode> performed = perform(f, h, request.stop, multi_error);
  // A stop before the transfer finished has no result, so the failure is marked kCancelled.
  if (!performed) {
    if (request.failure) *request.failure = Failure::kCancelled;
    return Error(std::string(kCancelled));
  }
  const CURLcode code = *performed;
  // A failure of the multi handle itself is reported as a client error, whatever code was set.
  if (!multi_error.empty()) return client_error(multi_error);
  auto reason = [&] { return std::string(errors[0] ? errors : f.curl_easy_strerror(code)); };
  // An unsupported protocol after a 3xx location, with no 2xx head, means the redirect target was
  // not https.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && !settings.allow_http && !transfer.location.empty() &&
      !transfer.final_head)
    return sending_error("refused the redirect to " + transfer.location + ": update requests stay on https");
  if (code != CURLE_OK) {
    // The abort on a non-2xx body was deliberate, so the head is returned as a success.
    if (transfer.skipped) return transfer.head;
    // If a 2xx head had arrived, the failure happened in the body; otherwise no response arrived.
    if (request.failure) *request.failure = transfer.final_head ? Failure::kBody : Failure::kNoResponse;
    if (transfer.stopped) return Error(request.stop_reason ? request.stop_reason() : "transfer stopped");
    if (transfer.final_head) return Error("error reading response body: " + reason());
    return sending_error(reason());
  }
  // A 2xx response with an empty body may never reach on_body, so its head is reported here
  // instead.
  if (transfer.head.status >= 200 && transfer.head.status <= 299 && !transfer.head_reported &&
      request.on_head)
    request.on_head(transfer.head);
  return transfer.head;
}

}  // namespace updater::http
