// The page's wait for `notify` next to a command that answers null at once, both through the dispatcher
// of the application as it starts on the headless backend.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bench/headless_app.hpp"
#include "config/context.hpp"
#include "platform/headless/headless.hpp"
#include "shell/args.hpp"
#include "src/commands.hpp"
#include "src/startup.hpp"

namespace {

using nlohmann::json;

using bench::Running;
using bench::start;

// Reads the same arguments as `notify` and answers null at once.
void serve_null(platform::Invoke& call) {
  auto title = shell::args::required_string(call.command, "title", call.args);
  auto body = shell::args::required_string(call.command, "body", call.args);
  auto path = shell::args::optional_string(call.command, "path", call.args);
  benchmark::DoNotOptimize(title.ok() && body.ok() && path.ok());
  (void)call.resolver.resolve(nullptr);
}
constexpr velmiron_desktop::CommandRoute kNull[] = {
    {"noop", velmiron_desktop::Runs::kMainThread, serve_null}};

void call_once(Running& r, std::span<const velmiron_desktop::CommandRoute> routes, const char* name,
               const json& args) {
  bool answered = false;
  platform::Invoke c{name,
                     args,
                     {},
                     r.app.handle().get_window("main")->webview(),
                     platform::InvokeResolver([&answered](platform::InvokeResponse) { answered = true; }),
                     {}};
  velmiron_desktop::dispatch(routes, c);
  benchmark::DoNotOptimize(answered);
}

void BM_NotifyReply(benchmark::State& state) {
  Running r = start();
  const json args = {{"title", "New message"}, {"body", "Hi"}, {"path", "/messages"}};
  std::size_t n = 0;
  for (auto _ : state) {
    call_once(r, velmiron_desktop::command_routes(), "notify", args);
    if (++n % 256 == 0) {
      state.PauseTiming();
      r.driver.run_until_idle();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_NotifyReply)->Iterations(2000);

void BM_NullReply(benchmark::State& state) {
  Running r = start();
  const json args = {{"title", "New message"}, {"body", "Hi"}, {"path", "/messages"}};
  for (auto _ : state) call_once(r, kNull, "noop", args);
}
BENCHMARK(BM_NullReply)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
