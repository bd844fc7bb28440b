// The tray's two hot paths, each beside its baseline in the same run:
// - rebuilding and republishing the menu of a content with 1,000 projects (tray::refresh, the part of
//   set_tray_menu after the content is stored), next to building the same menu model alone;
// - set_unread_count through the dispatcher, next to a command of the same name that does nothing.
// Both run on the headless backend, and on the GTK backend (session bus and all) when a display and a
// session bus are there: `xvfb-run -a dbus-run-session -- build/default/bench/tray_bench`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/context.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"
#include "shell/bridge.hpp"
#include "src/commands.hpp"
#include "src/startup.hpp"
#include "src/tray.hpp"
#include "tests/common/places.hpp"

#if defined(VM_BENCH_GTK)
#include "platform/gtk/gtk_backend.hpp"
#endif

namespace {

tray::TrayMenuContent content_with_projects(int count) {
  tray::TrayMenuContent content;
  content.labels = tray::default_labels();
  for (int i = 0; i < count; ++i) {
    content.projects.push_back({std::to_string(100000 + i), "Project number " + std::to_string(i)});
  }
  content.statuses = {{"online", "Online"}, {"away", "Away"}};
  return content;
}

// Runs `body` on the main thread once the loop has run the setup step: at once on the headless backend,
// whose driver runs the loop's turns; inside the loop on a real one, which then ends.
void run_after_setup(platform::App& app, std::optional<platform::headless::Driver>& driver,
                     const std::function<void(const platform::AppHandle&)>& body) {
  platform::AppHandle handle = app.handle();
  if (driver) {
    driver->run_until_idle();
    body(handle);
    return;
  }
  // Queued from another thread, the task runs after the setup step.
  std::thread poster([handle, &body] {
    (void)handle.run_on_main_thread([handle, &body] {
      body(handle);
      handle.exit(0);
    });
  });
  (void)app.run();
  poster.join();
}

// Runs `body` on the main thread of the application as the program starts it, after its setup step.
void with_app(bool gtk, const std::function<void(const platform::AppHandle&)>& body) {
  static const std::string home = [] {
    char pattern[] = "/tmp/vm-tray-bench-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/.config");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    return dir;
  }();
  velmiron_desktop::Startup s;
  s.components = velmiron_desktop::platform_components(/*session_bus=*/false, test_common::private_places());
  s.build_context = [] { return config::build_app_context(); };
  std::optional<platform::headless::Driver> driver;
  if (gtk) {
#if defined(VM_BENCH_GTK)
    s.backend = [] { return platform::gtk::create_backend(); };
#endif
  } else {
    auto headless = std::make_shared<platform::headless::Headless>(platform::headless::create());
    driver = headless->driver;
    s.backend = [headless]() -> support::Result<std::unique_ptr<platform::Backend>> {
      return std::move(headless->backend);
    };
  }
  platform::App app = velmiron_desktop::start(std::move(s));
  run_after_setup(app, driver, body);
}

bool gtk_available() {
#if defined(VM_BENCH_GTK)
  return std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
#else
  return false;
#endif
}

void BM_MenuModel(benchmark::State& state) {
  const auto content = content_with_projects(static_cast<int>(state.range(0)));
  const tray::MenuFacts facts{false, true, std::nullopt};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own form
    platform::Menu menu = tray::menu_model(&content, facts);
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_MenuModel)->Arg(1000);

void refresh(benchmark::State& state, bool gtk) {
  if (gtk && !gtk_available()) return state.SkipWithError("no display or session bus");
  with_app(gtk, [&state](const platform::AppHandle& app) {
    tray::set_tray_menu(app, content_with_projects(static_cast<int>(state.range(0))));
    for (auto _ : state) tray::refresh(app);
  });
}
void BM_RefreshHeadless(benchmark::State& state) {
  refresh(state, false);
}
void BM_RefreshGtk(benchmark::State& state) {
  refresh(state, true);
}
BENCHMARK(BM_RefreshHeadless)->Arg(1000);
BENCHMARK(BM_RefreshGtk)->Arg(1000);

// A command of the same name and arguments that answers null and does nothing else.
void serve_nothing(platform::Invoke& call) {
  call.resolver.resolve(nullptr);
}
constexpr velmiron_desktop::CommandRoute kNothing[] = {
    {"set_unread_count", velmiron_desktop::Runs::kMainThread, serve_nothing}};

// One page call of set_unread_count as the webview hands it over, the whole native path: the bridge's
// request parsing, key and grant checks, the dispatcher, the operation and the reply. The application is
// the program's, with its command handler over `routes`.
void unread(benchmark::State& state, bool gtk, std::span<const velmiron_desktop::CommandRoute> routes) {
  if (gtk && !gtk_available()) return state.SkipWithError("no display or session bus");
  auto context = config::build_app_context();
  if (!context) return state.SkipWithError("no context");
  auto shared = std::make_shared<const config::AppContext>(std::move(*context));
  platform::AppBuilder builder;
  for (platform::Component& c :
       velmiron_desktop::platform_components(/*session_bus=*/false, test_common::private_places()))
    builder.component(std::move(c));
  builder.manage<tray::TrayMenu>();
  builder.invoke_handler(
      [routes](platform::Invoke& call) { return velmiron_desktop::dispatch(routes, call); });
  builder.setup(velmiron_desktop::setup_app);
  builder.info(platform::AppInfo{"Velmiron", "1.0.0"});
  builder.windows(shared->config.app.windows);
  auto bridge = shell::install(builder, shared);
  if (!bridge) return state.SkipWithError(bridge.error().c_str());
  std::optional<platform::headless::Driver> driver;
  std::unique_ptr<platform::Backend> backend;
  if (gtk) {
#if defined(VM_BENCH_GTK)
    backend = std::move(platform::gtk::create_backend().value());
#endif
  } else {
    auto headless = platform::headless::create();
    driver = headless.driver;
    backend = std::move(headless.backend);
  }
  auto built = std::move(builder).build(std::move(backend));
  if (!built) return state.SkipWithError(built.error().c_str());
  platform::App app = std::move(*built);
  const std::string key = (*bridge)->invoke_key();
  auto body = [&](const platform::AppHandle& handle) {
    platform::Webview webview = handle.get_window("main")->webview();
    platform::SchemeRequest request;
    request.method = "POST";
    request.url = "ipc://localhost/set_unread_count";
    request.headers = {{"Content-Type", "application/json"},
                       {"Shell-Invoke-Key", key},
                       {"Origin", "https://" + shared->settings.workspace_host},
                       {"Shell-Callback", "1"},
                       {"Shell-Error", "2"}};
    std::int64_t ok = 0;
    std::uint32_t count = 0;
    std::vector<platform::SchemeRequest> pool;
    std::size_t next = 0;
    for (auto _ : state) {
      if (next == pool.size()) {
        state.PauseTiming();
        pool.assign(128, request);
        for (auto& r : pool) {
          const std::string text = "{\"count\":" + std::to_string(++count % 200) + "}";
          r.body.assign(text.begin(), text.end());
        }
        next = 0;
        state.ResumeTiming();
      }
      (*bridge)->on_scheme_request(webview, std::move(pool[next++]),
                                   platform::SchemeResponder([&ok](const platform::SchemeResponse& response) {
                                     ok += response.status == 200;
                                   }));
    }
    if (driver) driver->run_until_idle();
    if (ok != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a call did not succeed");
  };
  run_after_setup(app, driver, body);
}
void BM_UnreadNothingHeadless(benchmark::State& state) {
  unread(state, false, kNothing);
}
void BM_UnreadHeadless(benchmark::State& state) {
  unread(state, false, velmiron_desktop::command_routes());
}
void BM_UnreadNothingGtk(benchmark::State& state) {
  unread(state, true, kNothing);
}
void BM_UnreadGtk(benchmark::State& state) {
  unread(state, true, velmiron_desktop::command_routes());
}
BENCHMARK(BM_UnreadNothingHeadless)->Iterations(10000);
BENCHMARK(BM_UnreadHeadless)->Iterations(10000);
BENCHMARK(BM_UnreadNothingGtk)->Iterations(10000);
BENCHMARK(BM_UnreadGtk)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
