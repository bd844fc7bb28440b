// The native call path of one page call — parse the ipc request, check the key and the grant, hand
// {"count":3} to a synchronous command, write the reply — next to parsing the same JSON body alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "config/context.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"
#include "shell/bridge.hpp"
#include "shell/ipc_protocol.hpp"

// Counts the allocations of the measured code (this binary replaces the global allocation functions; GCC
// cannot see that the replaced new and the free below belong together).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Per thread, so that counting costs the measured code next to nothing.
static thread_local std::uint64_t g_allocations = 0;

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

const std::string kBody = R"({"count":3})";
// Requests are made ahead in batches this small, so that they are still in the cache when used.
constexpr std::size_t kPool = 128;

platform::SchemeRequest typical_request(const std::string& key) {
  platform::SchemeRequest r;
  r.method = "POST";
  r.url = "ipc://localhost/set_unread_count";
  r.headers = {{"Content-Type", "application/json"},
               {"Shell-Invoke-Key", key},
               {"Origin", "https://app.velmiron.com"},
               {"Shell-Callback", "3141592653"},
               {"Shell-Error", "2718281828"},
               {"Accept", "*/*"},
               {"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15"}};
  r.body.assign(kBody.begin(), kBody.end());
  return r;
}

struct World {
  platform::headless::Headless headless = platform::headless::create();
  std::shared_ptr<shell::Bridge> bridge;
  std::optional<platform::App> app;
  std::optional<platform::Webview> webview;
  std::uint32_t last_count = 0;

  World() {
    auto context = config::build_app_context();
    if (!context) std::abort();
    platform::AppBuilder builder;
    // A synchronous command that reads its argument and answers null, as the dispatcher does.
    builder.invoke_handler([this](platform::Invoke& call) {
      if (call.command != "set_unread_count") return false;
      const auto& args = std::get<nlohmann::json>(call.args);
      last_count = args.at("count").get<std::uint32_t>();
      call.resolver.resolve(nullptr);
      return true;
    });
    bridge = *shell::install(builder, std::make_shared<config::AppContext>(std::move(*context)));
    auto built = std::move(builder).build(std::move(headless.backend));
    if (!built) std::abort();
    app.emplace(std::move(*built));
    headless.driver.run_until_idle();
    auto url = support::Url::parse("https://app.velmiron.com/workspace");
    auto window = app->handle().build_window(platform::WindowBuilder("main", platform::ExternalUrl{*url}));
    if (!window) std::abort();
    headless.driver.run_until_idle();
    webview = window->webview();
  }
};

void BM_ParseBodyAlone(benchmark::State& state) {
  const std::uint64_t before = g_allocations;
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kBody);
    benchmark::DoNotOptimize(value);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseBodyAlone);

// Each request is made just before its call, as the backend makes it from the webview's request, and only
// the call is timed. Made in batches ahead instead, the batch's blocks are freed by the calls one after the
// other, hundreds of one size in a row, past what the allocator keeps at hand per size, which the path never
// meets in the program. What the clock's own readings add to an interval is measured first and taken off.
double clock_cost_seconds() {
  std::vector<double> empty(2001);
  for (double& d : empty) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = std::chrono::steady_clock::now();
    d = std::chrono::duration<double>(end - start).count();
  }
  std::nth_element(empty.begin(), empty.begin() + 1000, empty.end());
  return empty[1000];
}

void BM_CallPath(benchmark::State& state) {
  World world;
  const double clock_cost = clock_cost_seconds();
  const platform::SchemeRequest request = typical_request(world.bridge->invoke_key());
  benchmark::IterationCount replies = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    platform::SchemeRequest made = request;
    platform::SchemeResponder responder([&](platform::SchemeResponse response) {
      replies += response.status == 200;
      benchmark::DoNotOptimize(response);
    });
    const std::uint64_t since = g_allocations;
    const auto start = std::chrono::steady_clock::now();
    world.bridge->on_scheme_request(*world.webview, std::move(made), std::move(responder));
    const auto end = std::chrono::steady_clock::now();
    allocations += g_allocations - since;
    state.SetIterationTime(std::max(0.0, std::chrono::duration<double>(end - start).count() - clock_cost));
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["clock_ns"] = clock_cost * 1e9;
  if (replies != state.iterations() || world.last_count != 3) state.SkipWithError("the call did not succeed");
}
BENCHMARK(BM_CallPath)->UseManualTime();

// The parsing step of the path alone, to show where the time goes.
void BM_ParseRequestOnly(benchmark::State& state) {
  const platform::SchemeRequest request = typical_request("0123456789abcdefghij");
  shell::ipc::OriginCache origins;
  std::vector<platform::SchemeRequest> pool;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == pool.size()) {
      state.PauseTiming();
      pool.assign(kPool, request);
      next = 0;
      state.ResumeTiming();
    }
    auto call = shell::ipc::parse_request(std::move(pool[next++]), &origins);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_ParseRequestOnly);

}  // namespace

BENCHMARK_MAIN();
