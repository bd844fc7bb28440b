// The page's wait for `open_app_window` when its window is open already, next to `show_main_window`, both
// through the dispatcher of the application as it starts on the headless backend, each until its reply.
// Beside them, where the difference goes: the same work done in place on the main thread, one empty hop to
// the async run time and back, and the wake of a parked thread with nothing in between.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/headless_app.hpp"
#include "config/context.hpp"
#include "platform/headless/headless.hpp"
#include "src/app_windows.hpp"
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

// What open_app_window does for an open window, without the hop: in place on the main thread.
void BM_OpenAppWindowReusedInPlace(benchmark::State& state) {
  Running r = start();
  call_until_answered(r, "open_app_window", {{"kind", "call"}, {"path", "/calls/direct/42"}});
  const platform::AppHandle app = r.app.handle();
  for (auto _ : state)
    benchmark::DoNotOptimize(app_windows::open_app_window(app, "call", "/calls/direct/42"));
}
BENCHMARK(BM_OpenAppWindowReusedInPlace)->Iterations(2000);

// An empty task on the application's async run time, until it has run.
void BM_AsyncRunTimeHop(benchmark::State& state) {
  Running r = start();
  for (auto _ : state) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    (void)r.app.handle().spawn([ran] { ran->store(true); });
    while (!ran->load()) r.driver.run_until_idle();
  }
}
BENCHMARK(BM_AsyncRunTimeHop)->Iterations(2000);

// The floor of any hop to a thread that waits: one parked thread woken through a condition variable.
void BM_ParkedThreadWake(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int tickets = 0;
  bool stop = false;
  std::atomic<bool> ran{false};
  std::thread parked([&] {
    std::unique_lock lock(m);
    while (true) {
      cv.wait(lock, [&] { return tickets > 0 || stop; });
      if (stop) return;
      --tickets;
      ran.store(true);
    }
  });
  for (auto _ : state) {
    ran.store(false);
    {
      std::lock_guard lock(m);
      ++tickets;
    }
    cv.notify_one();
    while (!ran.load()) {
    }
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_one();
  parked.join();
}
BENCHMARK(BM_ParkedThreadWake)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
