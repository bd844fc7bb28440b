// The check and the download against a local https update server.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <stop_token>
#include <thread>

#include "components/updater/http.hpp"
#include "components/updater/minisign.hpp"
#include "components/updater/updater.hpp"
#include "fixtures.hpp"
#include "server_log.hpp"

namespace {

using namespace updater_test;
using nlohmann::json;

class UpdaterNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new UpdateServer(dir_->path());
    seen_ = 0;
    keys_ = new Keys(make_keys(*dir_, "release"));
    other_ = new Keys(make_keys(*dir_, "other"));
    package_ = new std::string();
    for (int i = 0; i < 300000; ++i) package_->push_back(static_cast<char>((i * 131) >> 3));
    write_file(*dir_ / "package.tar.gz", *package_);
    signature_ = new std::string(sign(*keys_, *dir_ / "package.tar.gz"));
    write_file(*dir_ / "not-json.txt", "<html>Service temporarily unavailable</html>");
    write_file(*dir_ / "deep.json", std::string(200, '[') + std::string(200, ']'));
  }
  static void TearDownTestSuite() {
    delete signature_;
    delete package_;
    delete other_;
    delete keys_;
    delete server_;
    delete dir_;
  }

  static std::string key() { return "linux-" + updater::build_arch() + "-app"; }

  // A release record served as /file/<name>.
  static std::string serve_release(const std::string& name, const json& record) {
    write_file(*dir_ / name, record.dump());
    return server_->url("/file/" + name);
  }
  static json release(const std::string& version, const std::string& platform_key = key()) {
    return {{"version", version},
            {"notes", "Faster start"},
            {"pub_date", "2024-05-01T12:30:00Z"},
            {"platforms",
             {{platform_key, {{"url", server_->url("/file/package.tar.gz")}, {"signature", *signature_}}}}}};
  }

  static updater::Updater make(std::vector<std::string> endpoints, const std::string& version = "1.0.0",
                               json extra = json::object()) {
    json section = {{"endpoints", endpoints}, {"pubkey", keys_->pubkey}};
    section.update(extra);
    auto settings = updater::read_settings(section);
    EXPECT_TRUE(settings.ok()) << settings.error();
    updater::Environment env;
    env.executable = fs::path("/opt/Velmiron.app/Contents/MacOS/velmiron");
    env.trust_anchor_file = server_->certificate();
    auto made = updater::create(*settings, *support::semver::parse(version), env);
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(made).value();
  }

  static std::string check_error(const updater::Updater& u) {
    auto r = updater::check(u);
    return r.ok() ? std::string(*r ? "an update" : "no update") : r.error();
  }

  // The requests the server has seen since the last call.
  static json take_log() {
    auto read = server_log(*server_);
    EXPECT_TRUE(read.has_value());
    json all = read ? std::move(*read) : json::array();
    json fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  static TempDir* dir_;
  static UpdateServer* server_;
  static Keys* keys_;
  static Keys* other_;
  static std::string* package_;
  static std::string* signature_;
  static std::size_t seen_;
};
TempDir* UpdaterNetwork::dir_ = nullptr;
UpdateServer* UpdaterNetwork::server_ = nullptr;
Keys* UpdaterNetwork::keys_ = nullptr;
Keys* UpdaterNetwork::other_ = nullptr;
std::string* UpdaterNetwork::package_ = nullptr;
std::string* UpdaterNetwork::signature_ = nullptr;
std::size_t UpdaterNetwork::seen_ = 0;

TEST_F(UpdaterNetwork, RequestCarriesTheFilledPathAndHeaders) {
  take_log();
  auto u = make({server_->url("/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}")}, "1.0.0+7");
  EXPECT_EQ(check_error(u), "no update");  // 204
  json log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/desktop/updates/linux/" + updater::build_arch() + "/1.0.0%2B7");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(log[0]["headers"]["user-agent"], updater::http::user_agent());
  EXPECT_TRUE(updater::http::user_agent().starts_with("velmiron-updater/"));
  EXPECT_FALSE(log[0]["headers"].contains("accept-encoding"));
}

TEST_F(UpdaterNetwork, StatusRulesOverTheEndpointList) {
  const std::string record = serve_release("newer.json", release("v1.2.0"));
  const std::string broken = serve_release("broken.json", {{"version", "1.2"}});
  const std::string unreachable = "https://127.0.0.1:1/u";
  struct Case {
    std::vector<std::string> endpoints;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{server_->url("/status/204")}, "no update"},
      {{server_->url("/status/404")}, "Could not fetch a valid release JSON from the remote"},
      {{server_->url("/status/500")}, "Could not fetch a valid release JSON from the remote"},
      {{server_->url("/status/500"), server_->url("/status/204")}, "no update"},
      // 204 ends the check: the next endpoint is not asked.
      {{server_->url("/status/204"), record}, "no update"},
      {{server_->url("/status/404"), record}, "an update"},
      // Text that is not JSON ends the check at once.
      {{server_->url("/file/not-json.txt"), record}, "error decoding response body"},
      {{server_->url("/file/deep.json"), record}, "error decoding response body"},
      // A reading error is remembered, then forgotten when a later endpoint gives a record.
      {{broken, server_->url("/status/404")},
       "invalid value for `version`: unexpected end of input after minor version number"},
      {{broken, record}, "an update"},
      {{unreachable, record}, "an update"},
      {{server_->url("/status/202")}, "error decoding response body"},  // a 2xx with an empty body
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(make(c.endpoints)), c.outcome) << c.endpoints[0];

  auto none = updater::check(make({unreachable}));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().starts_with("error sending request for url (https://127.0.0.1:1/u): "))
      << none.error();
}

TEST_F(UpdaterNetwork, UpdateRecordForANewerRelease) {
  const std::string endpoint = serve_release("record.json", release("v1.2.0"));
  auto result = updater::check(make({endpoint}, "1.1.9"));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(*result);
  const updater::UpdateRecord& record = **result;
  EXPECT_EQ(record.version, "1.2.0");
  EXPECT_EQ(record.current_version, "1.1.9");
  EXPECT_EQ(record.notes, "Faster start");
  ASSERT_TRUE(record.date);
  EXPECT_EQ(record.date->to_string(), "2024-05-01T12:30:00Z");
  EXPECT_EQ(record.target, "linux");
  EXPECT_EQ(record.download_url.href(), server_->url("/file/package.tar.gz"));
  EXPECT_EQ(record.signature, *signature_);
  EXPECT_EQ(record.raw_release, release("v1.2.0"));
  EXPECT_EQ(record.pubkey, keys_->pubkey);
  EXPECT_EQ(record.bundle_path, "/opt/Velmiron.app");
  EXPECT_EQ(record.request.trust_anchor_file, server_->certificate());

  EXPECT_EQ(check_error(make({endpoint}, "1.2.0")), "no update");
  EXPECT_EQ(check_error(make({endpoint}, "1.2.0+1")), "no update");
  EXPECT_EQ(check_error(make({serve_release("build.json", release("1.2.0+2"))}, "1.2.0+1")), "an update");
  EXPECT_EQ(check_error(make({serve_release("beta.json", release("1.2.0-beta.1"))}, "1.2.0")), "no update");

  // A record for another platform only fails, newer or not.
  const std::string fallback = "None of the fallback platforms `[\"" + key() + "\", \"linux-" +
                               updater::build_arch() + "\"]` were found in the response `platforms` object";
  const std::string other = serve_release("other.json", release("0.1.0", "darwin-x86_64-app"));
  EXPECT_EQ(check_error(make({other}, "1.0.0")), fallback);
}

TEST_F(UpdaterNetwork, BodyAboveTheLimitIsRefused) {
  // 100 MiB of JSON: refused once it passes the release record's limit.
  EXPECT_EQ(check_error(make({server_->url("/big-json/100")})),
            "the response body exceeds the size limit of 16777216 bytes");
  EXPECT_EQ(check_error(make({server_->url("/big-json/15")})), "an update");
}

TEST_F(UpdaterNetwork, TransportSecurity) {
  const std::string record = serve_release("tls.json", release("9.0.0"));
  // Without the test's trust anchor the system's trust store does not know the server's certificate.
  auto untrusted = make({record});
  untrusted.request.trust_anchor_file.clear();
  auto r = updater::check(untrusted);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("error sending request for url (")) << r.error();
  EXPECT_EQ(check_error(make({record}, "1.0.0", {{"dangerousAcceptInvalidCerts", true}})), "an update");

  // The certificate names 127.0.0.1, not localhost.
  const std::string by_name = server_->url("/file/tls.json", "localhost");
  auto mismatch = updater::check(make({by_name}));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().find("localhost"), std::string::npos) << mismatch.error();
  EXPECT_EQ(check_error(make({by_name}, "1.0.0", {{"dangerousAcceptInvalidHostnames", true}})), "an update");
}

TEST_F(UpdaterNetwork, ProxiesComeFromTheEnvironment) {
  // Each test runs in a process of its own, so the environment can be changed here.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  auto r = updater::check(make({serve_release("proxy.json", release("9.0.0"))}));
  unsetenv("https_proxy");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("127.0.0.1 port 1"), std::string::npos) << r.error();
}

TEST_F(UpdaterNetwork, AtMostTenRedirects) {
  EXPECT_EQ(check_error(make({server_->url("/redirect/10/status/204")})), "no update");
  serve_release("redirected.json", release("9.0.0"));
  EXPECT_EQ(check_error(make({server_->url("/redirect/3/file/redirected.json")})), "an update");
  auto r = updater::check(make({server_->url("/redirect/11/status/204")}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("error sending request for url (")) << r.error();
  EXPECT_NE(r.error().find("redirects"), std::string::npos) << r.error();
}

// Every hop stays on https: a plain http hop would let anyone on the path answer with an older release.
TEST_F(UpdaterNetwork, RedirectsToPlainHttpAreRefused) {
  serve_release("plain.json", release("9.0.0"));
  const std::string hop = server_->url("/to-http/file/plain.json");
  auto r = updater::check(make({hop}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error sending request for url (" + hop + "): refused the redirect to " +
                           server_->http_url("/file/plain.json") + ": update requests stay on https");
  // Behind further https redirects too.
  EXPECT_NE(check_error(make({server_->url("/redirect/2/to-http/file/plain.json")})).find("stay on https"),
            std::string::npos);
  // The plain hop works, which is what the refusal guards against, only where the settings allow it.
  EXPECT_EQ(check_error(make({hop}, "1.0.0", {{"dangerousInsecureTransportProtocol", true}})), "an update");
}

// A transfer whose stop token is asked to stop ends at once, whatever the server does, and closes its
// connection.
TEST_F(UpdaterNetwork, AStoppedTransferEndsAtOnce) {
  using namespace std::chrono_literals;
  take_log();
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto r = updater::check(make({server_->url("/stall/api")}), stop.get_token());
  const auto ended_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), updater::http::kCancelled);
  EXPECT_LT(ended_at - stopped_at, 500ms);
  // The server sees the connection go.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    for (const auto& entry : take_log()) closed = closed || entry.value("closed", "") == "/stall/api";
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);

  // Stopped before it starts: nothing is sent.
  std::stop_source early;
  early.request_stop();
  auto none = updater::check(make({server_->url("/status/204")}), early.get_token());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), updater::http::kCancelled);
  EXPECT_TRUE(take_log().empty());
}

class Download : public UpdaterNetwork {
 protected:
  static updater::UpdateRecord record_for(const std::string& path,
                                          const std::string& signature = *signature_) {
    auto result = updater::check(make({serve_release("dl.json", release("9.9.9"))}));
    EXPECT_TRUE(result.ok() && *result);
    updater::UpdateRecord record = std::move(**result);
    record.download_url = *support::Url::parse(server_->url(path));
    record.signature = signature;
    return record;
  }
  struct Seen {
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    std::size_t bytes_at_finish = 0;
  };
  static support::Result<std::vector<std::uint8_t>> get(const updater::UpdateRecord& record, Seen& seen) {
    return updater::download(
        record,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          EXPECT_EQ(seen.finished, 0);
          seen.chunks.push_back(n);
          seen.totals.push_back(total);
        },
        [&] {
          ++seen.finished;
          for (auto n : seen.chunks) seen.bytes_at_finish += n;
        });
  }
};

TEST_F(Download, VerifiedPackageWithProgress) {
  take_log();
  Seen seen;
  auto bytes = get(record_for("/file/package.tar.gz"), seen);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *package_);
  EXPECT_EQ(seen.finished, 1);
  EXPECT_EQ(seen.bytes_at_finish, package_->size());
  ASSERT_FALSE(seen.totals.empty());
  for (const auto& t : seen.totals) EXPECT_EQ(t, package_->size());
  json log = take_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(log.back()["headers"]["user-agent"], updater::http::user_agent());

  // A slow body without a length, and one behind redirects.
  Seen slow;
  auto slow_bytes = get(record_for("/slow/package.tar.gz"), slow);
  ASSERT_TRUE(slow_bytes.ok()) << slow_bytes.error();
  EXPECT_GT(slow.chunks.size(), 5u);
  for (const auto& t : slow.totals) EXPECT_FALSE(t);
  Seen redirected;
  EXPECT_TRUE(get(record_for("/redirect/10/file/package.tar.gz"), redirected).ok());
}

TEST_F(Download, ContentLengthRules) {
  const std::string n = std::to_string(package_->size());
  struct Case {
    std::string value;
    std::optional<std::uint64_t> total;
  };
  for (const auto& c : std::vector<Case>{{n, package_->size()}, {"+" + n, package_->size()}}) {
    Seen seen;
    auto bytes = get(record_for("/length/" + c.value + "/package.tar.gz"), seen);
    ASSERT_TRUE(bytes.ok()) << c.value << ": " << bytes.error();
    EXPECT_EQ(seen.totals.front(), c.total) << c.value;
  }
  // libcurl frames the body: it reads a value such as "1e3" as 1 (the total stays open and the one byte
  // does not verify) and refuses a value that is no number at all.
  Seen lenient;
  auto one = get(record_for("/length/1e3/package.tar.gz"), lenient);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(), updater::minisign::kVerificationFailed);
  ASSERT_FALSE(lenient.totals.empty());
  EXPECT_FALSE(lenient.totals.front());
  Seen invalid;
  auto refused_length = get(record_for("/length/abc/package.tar.gz"), invalid);
  ASSERT_FALSE(refused_length.ok());
  EXPECT_TRUE(refused_length.error().starts_with("error sending request for url ("))
      << refused_length.error();

  EXPECT_EQ(updater::http::parse_content_length("+12"), 12u);
  EXPECT_EQ(updater::http::parse_content_length("0012"), 12u);
  for (const char* bad : {"", "+", "-1", "12a", "1 2", "0x10", "++1", "99999999999999999999999"})
    EXPECT_FALSE(updater::http::parse_content_length(bad)) << bad;

  // A body cut off before its announced length broke off.
  Seen cut;
  auto broken = get(record_for("/cut/package.tar.gz"), cut);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("error reading response body: ")) << broken.error();
  EXPECT_EQ(cut.finished, 0);

  // A length below the body's: the client reads what was announced, which then does not verify.
  Seen shorter;
  auto short_body = get(record_for("/length/1000/package.tar.gz"), shorter);
  ASSERT_FALSE(short_body.ok());
  EXPECT_EQ(short_body.error(), updater::minisign::kVerificationFailed);
  EXPECT_EQ(shorter.bytes_at_finish, 1000u);

  // An announced package above the limit is refused before it is read.
  Seen huge;
  auto refused = get(record_for("/announce/" + std::to_string(updater::kMaxPackageBytes + 1)), huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the package exceeds the size limit of 1073741824 bytes");
  EXPECT_TRUE(huge.chunks.empty());
}

TEST_F(Download, Failures) {
  auto error_of = [](const updater::UpdateRecord& record, int* finished = nullptr) {
    Seen seen;
    auto r = get(record, seen);
    if (finished) *finished = seen.finished;
    return r.ok() ? std::string("verified") : r.error();
  };
  int finished = -1;
  EXPECT_EQ(error_of(record_for("/status/404"), &finished),
            "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(error_of(record_for("/status/503")),
            "`Download request failed with status: 503 Service Unavailable`");
  EXPECT_EQ(error_of(record_for("/status/599")), "`Download request failed with status: 599`");

  auto wrong_key = record_for("/file/package.tar.gz", sign(*other_, *dir_ / "package.tar.gz"));
  EXPECT_EQ(error_of(wrong_key, &finished), updater::minisign::kWrongKey);
  EXPECT_EQ(finished, 1);  // verified after the finish callback

  write_file(*dir_ / "tampered.tar.gz", *package_ + "x");
  EXPECT_EQ(error_of(record_for("/file/tampered.tar.gz")), updater::minisign::kVerificationFailed);
  auto legacy = record_for("/file/package.tar.gz", sign(*keys_, *dir_ / "package.tar.gz", true));
  EXPECT_EQ(error_of(legacy), "verified");

  auto unreachable = record_for("/file/package.tar.gz");
  unreachable.download_url = *support::Url::parse("https://127.0.0.1:1/p");
  EXPECT_TRUE(error_of(unreachable).starts_with("error sending request for url (https://127.0.0.1:1/p): "));

  // Only http and https are spoken.
  auto other_scheme = record_for("/file/package.tar.gz");
  other_scheme.download_url = *support::Url::parse("file:///etc/hostname");
  EXPECT_TRUE(error_of(other_scheme).starts_with("error sending request for url (file:///etc/hostname): "));
}

TEST_F(Download, PackageAddressesStayOnHttps) {
  // The signature verifies either way: what plain http would let a man in the middle change is which
  // release the record names, so the package must come over https too.
  auto plain = record_for("/file/package.tar.gz");
  plain.download_url = *support::Url::parse(server_->http_url("/file/package.tar.gz"));
  Seen seen;
  auto refused = get(plain, seen);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "error sending request for url (" + server_->http_url("/file/package.tar.gz") +
                                 "): the address does not use https");
  EXPECT_TRUE(seen.chunks.empty());
  Seen hop;
  auto redirected = get(record_for("/to-http/file/package.tar.gz"), hop);
  ASSERT_FALSE(redirected.ok());
  EXPECT_NE(redirected.error().find("update requests stay on https"), std::string::npos)
      << redirected.error();

  // Allowed by the settings, the same package downloads and verifies.
  plain.request.allow_http = true;
  EXPECT_TRUE(get(plain, seen).ok());
}

TEST_F(Download, AStoppedDownloadEndsAtOnce) {
  using namespace std::chrono_literals;
  // About four seconds of package at this pace.
  auto record = record_for("/trickle/50/package.tar.gz");
  std::stop_source stop;
  std::atomic<bool> receiving{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    while (!receiving) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  std::size_t received = 0;
  auto r = updater::download(
      record,
      [&](std::size_t n, std::optional<std::uint64_t>) {
        received += n;
        receiving = true;
      },
      nullptr, stop.get_token());
  const auto ended_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), updater::http::kCancelled);
  EXPECT_LT(ended_at - stopped_at, 500ms);
  EXPECT_LT(received, package_->size());
}

TEST_F(Download, ChecksAndDownloadsSideBySide) {
  const std::string endpoint = serve_release("side.json", release("5.0.0"));
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(4);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] {
      auto found = updater::check(make({endpoint}));
      if (!found.ok() || !*found) {
        outcomes[i] = found.ok() ? "no update" : found.error();
        return;
      }
      auto bytes = updater::download(**found, nullptr, nullptr);
      outcomes[i] = bytes.ok() ? std::to_string(bytes->size()) : bytes.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, std::to_string(package_->size()));
}

}  // namespace
