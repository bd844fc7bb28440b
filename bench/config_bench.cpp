// Building the context once, and the per-call access lookup next to a bare map find over the same keys.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "config/context.hpp"

namespace {

void BM_BuildAppContext(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = config::build_app_context();
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

struct Fixture {
  Fixture()
      : ctx(std::move(config::build_app_context()).value()),
        pages(ctx.config.build.frontend_location, {"ipc"}),
        page(std::move(support::Url::parse("https://app.velmiron.com/workspace")).value()) {
    for (const auto& [key, entries] : ctx.authority.allowed())
      plain.emplace(key, static_cast<int>(entries.size()));
  }
  config::AppContext ctx;
  config::PageClassifier pages;
  support::Url page;
  std::map<std::string, int> plain;  // the same 121 keys
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A key in the middle of the map, and one that is not in it but sorts among the granted window keys.
const std::string kGranted = "plugin:notification|notify";
const std::string kRefused = "plugin:window|close";

void BM_LookupGranted(benchmark::State& state) {
  Fixture& f = fixture();
  config::Caller caller{"main", "main", f.pages.classify(f.page), &f.page};
  for (auto _ : state) {
    auto admitted = f.ctx.authority.resolve(kGranted, caller);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_LookupGranted);

void BM_LookupRefused(benchmark::State& state) {
  Fixture& f = fixture();
  config::Caller caller{"main", "main", f.pages.classify(f.page), &f.page};
  for (auto _ : state) {
    auto admitted = f.ctx.authority.resolve(kRefused, caller);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_LookupRefused);

// What the bridge does per call: classify the page, then look up.
void BM_ClassifyAndLookupGranted(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    config::Caller caller{"timer-12", "timer-12", f.pages.classify(f.page), &f.page};
    auto admitted = f.ctx.authority.resolve(kGranted, caller);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_ClassifyAndLookupGranted);

// A remote page, admitted through the URL pattern of the second entry.
void BM_LookupGrantedRemote(benchmark::State& state) {
  Fixture& f = fixture();
  config::Caller caller{"main", "main", config::PageKind::kRemote, &f.page};
  for (auto _ : state) {
    auto admitted = f.ctx.authority.resolve(kGranted, caller);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_LookupGrantedRemote);

void BM_MapFindGranted(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto it = f.plain.find(kGranted);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_MapFindGranted);

void BM_MapFindRefused(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto it = f.plain.find(kRefused);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_MapFindRefused);

}  // namespace

BENCHMARK_MAIN();
