// Parsing two typical addresses with our URL parser and with libcurl's URL API, in the same run.
// libcurl reuses one handle (curl_url() once, curl_url_set per iteration); the "Host" variants also
// read the host back, which for us is a view and for libcurl an allocated copy.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include "support/url.hpp"

namespace {

constexpr const char* kWeb = "https://app.velmiron.com/projects/7?tab=board#top";
constexpr const char* kDeepLink = "velmiron://auth/callback?code=a%20b+c";
// A host outside ASCII, which goes through IDNA.
constexpr const char* kIdn =
    "https://b\xC3\xBC"
    "cher.example/projects/7?tab=board";

// libcurl refuses schemes it does not speak unless told otherwise.
unsigned curl_flags(const char* input) {
  return input == kDeepLink ? CURLU_NON_SUPPORT_SCHEME : 0;
}

void BM_Ours(benchmark::State& state, const char* input) {
  for (auto _ : state) {
    auto url = support::Url::parse(input);
    if (!url.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(url);
  }
}

void BM_OursHost(benchmark::State& state, const char* input) {
  for (auto _ : state) {
    auto url = support::Url::parse(input);
    if (!url.ok()) state.SkipWithError("parse failed");
    std::string_view host = url->hostname();
    benchmark::DoNotOptimize(host);
  }
}

void BM_Curl(benchmark::State& state, const char* input) {
  CURLU* h = curl_url();
  const unsigned flags = curl_flags(input);
  for (auto _ : state) {
    const CURLUcode rc = curl_url_set(h, CURLUPART_URL, input, flags);
    if (rc != CURLUE_OK) state.SkipWithError("curl_url_set failed");
    benchmark::DoNotOptimize(rc);
  }
  curl_url_cleanup(h);
}

void BM_CurlHost(benchmark::State& state, const char* input) {
  CURLU* h = curl_url();
  const unsigned flags = curl_flags(input);
  for (auto _ : state) {
    if (curl_url_set(h, CURLUPART_URL, input, flags) != CURLUE_OK) state.SkipWithError("curl_url_set failed");
    char* host = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &host, 0) != CURLUE_OK) state.SkipWithError("curl_url_get failed");
    benchmark::DoNotOptimize(host);
    curl_free(host);
  }
  curl_url_cleanup(h);
}

BENCHMARK_CAPTURE(BM_Ours, web, kWeb);
BENCHMARK_CAPTURE(BM_Curl, web, kWeb);
BENCHMARK_CAPTURE(BM_OursHost, web, kWeb);
BENCHMARK_CAPTURE(BM_CurlHost, web, kWeb);
BENCHMARK_CAPTURE(BM_Ours, deep_link, kDeepLink);
BENCHMARK_CAPTURE(BM_Curl, deep_link, kDeepLink);
BENCHMARK_CAPTURE(BM_OursHost, deep_link, kDeepLink);
BENCHMARK_CAPTURE(BM_CurlHost, deep_link, kDeepLink);
BENCHMARK_CAPTURE(BM_Ours, idn, kIdn);
BENCHMARK_CAPTURE(BM_Curl, idn, kIdn);

}  // namespace

BENCHMARK_MAIN();
