// The page's wait for `open_app_window` when its window is open already, next to `show_main_window`, both
// through the dispatcher of the application as it starts on the headless backend, each until its reply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "bench/headless_app.hpp"
#include "config/context.hpp"
#include "platform/headless/headless.hpp"
#include "src/commands.hpp"
#include "src/startup.hpp"

namespace {

using nlohmann::json;

using bench::Running;
using bench::start;

// Dispatches one call and runs the loop until it is answered.
void call_until_answered(Running& r, const char* name, const json& args) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  platform::Invoke c{
      name,
      args,
      {},
      r.app.handle().get_window("main")->webview(),
      platform::InvokeResolver([answered](platform::InvokeResponse) { answered->store(true); }),
      {}};
  velmiron_desktop::dispatch_command(c);
  while (!answered->load()) r.driver.run_until_idle();
}

void BM_OpenAppWindowReused(benchmark::State& state) {
  Running r = start();
  const json args = {{"kind", "call"}, {"path", "/calls/direct/42"}};
  call_until_answered(r, "open_app_window", args);
  for (auto _ : state) call_until_answered(r, "open_app_window", args);
}
BENCHMARK(BM_OpenAppWindowReused)->Iterations(2000);

void BM_ShowMainWindow(benchmark::State& state) {
  Running r = start();
  const json args = json::object();
  for (auto _ : state) call_until_answered(r, "show_main_window", args);
}
BENCHMARK(BM_ShowMainWindow)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
