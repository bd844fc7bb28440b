#include "src/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "components/autostart/autostart.hpp"
#include "components/deep_link/receiver.hpp"
#include "components/notification/notification.hpp"
#include "components/opener/opener.hpp"
#include "components/single_instance/single_instance.hpp"
#include "components/updater/component.hpp"
#include "components/window_state/window_state.hpp"
#include "shell/bridge.hpp"
#include "shell/components.hpp"
#include "src/app_windows.hpp"
#include "src/commands.hpp"
#include "src/deep_link.hpp"
#include "src/link_rules.hpp"
#include "src/main_window.hpp"
#include "src/sign_in.hpp"
#include "src/tray.hpp"
#include "src/updates.hpp"

namespace velmiron_desktop {

support::Result<void> setup_app(const platform::AppHandle& app) {
  bool updates_available = false;
  if (updates::is_configured(app)) {
    // A malformed "updater" section fails here, and with it start-up.
    if (auto registered = app.register_component(updater::component()); !registered)
      return support::Error(registered.error());
    // Outside a bundle no update could ever be installed: the updater is then not available at all (no
    // update items, no checks), which one line says. Its state is registered only when it is.
    if (auto why = updater::unavailable(app)) {
      const std::string line = "[updates] the updater is not available: " + *why + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } else {
      // Their registration's answers do not matter: nothing else registers them.
      (void)app.manage<updates::PendingUpdate>();
      (void)app.manage<updates::CheckInFlight>();
      updates_available = true;
    }
  }
  // The returned handle is not kept: later operations find the window by its label.
  if (auto window = main_window::build(app); !window) return support::Error(window.error());
  if (auto built = tray::build(app); !built) return support::Error(built.error());
  deep_link::setup(app);
  if (updates_available) updates::start(app);
  return support::ok();
}

void handle_window_event(const platform::Window& window, const platform::WindowEvent& event) {
  if (const auto* close = std::get_if<platform::window_event::CloseRequested>(&event)) {
    if (window.label() != main_window::kLabel) return;
    // The main window lives as long as the process: closing it only hides it.
    close->api.prevent_close();
    (void)window.hide();
    return;
  }
  if (std::holds_alternative<platform::window_event::Destroyed>(event)) {
    app_windows::closed(window.app_handle(), window.label());
  }
}

namespace {

constexpr std::size_t kContextStackSize = std::size_t{8} * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

struct ContextJob {
  std::function<support::Result<config::AppContext>()> build;
  std::optional<support::Result<config::AppContext>> result;
  std::string failure;  // what ended the thread abnormally
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the configuration record on a dedicated thread with an 8 MiB stack and waits for it.
config::AppContext build_context_on_own_thread(std::function<support::Result<config::AppContext>()> build) {
  ContextJob job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "context-builder");
  pthread_join(thread, nullptr);

  if (job.result && job.result->ok()) return std::move(*job.result).value();
  std::string why = job.result ? job.result->error() : job.failure;
  fatal("building the configuration record failed during its creation: " + why);
}

}  // namespace

void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  main_window::show(app);
}

bool window_state_filter(std::string_view label) {
  return label == main_window::kLabel;
}

// The components, in the order their start-up hooks run: the single-instance guard first, so that a
// second launch hands over and ends before anything else of it exists.
std::vector<platform::Component> platform_components(bool session_bus, const ComponentPlaces& places) {
  std::vector<platform::Component> components;
  single_instance::Options instance;
  if (places.instance_socket) {
    instance.path = [path = *places.instance_socket](const platform::AppHandle&) { return path; };
  }
  // Without the session bus, a later launch's links come with its arguments: the receiver takes them
  // before the window comes forward.
  auto handed_over = [](const platform::AppHandle& app, std::vector<std::string> arguments,
                        std::string working_folder) {
    deep_link_receiver::launch_handed_over(app, arguments);
    on_second_instance(app, std::move(arguments), std::move(working_folder));
  };
  components.push_back(single_instance::component(std::move(handed_over), std::move(instance)));
  // URLs of the application's scheme; a launcher that activates the running application over the bus
  // brings its page forward as a second launch does.
  deep_link_receiver::Options deep_links;
  deep_links.session_bus = session_bus;
  deep_links.on_activate = [](const platform::AppHandle& app) { main_window::show(app); };
  components.push_back(deep_link_receiver::component(std::move(deep_links)));
  window_state::Settings placement;
  placement.flags = window_state::kAll;
  placement.filter = window_state_filter;
  if (places.window_state_folder) {
    placement.folder = [folder = *places.window_state_folder](const platform::AppHandle&) {
      return std::optional<std::filesystem::path>(folder);
    };
  }
  components.push_back(window_state::component(std::move(placement)));
  components.push_back(notification::component());
  // Link clicks that ask for a new tab go to the user's default handler before any guard sees them.
  components.push_back(opener::component(/*open_links_on_click=*/true));
  // A login item of this platform's kind that starts the executable with no extra arguments.
  components.push_back(autostart::component());
  return components;
}

platform::App start(Startup startup) {
  platform::AppBuilder builder;

  for (platform::Component& component : startup.components) builder.component(std::move(component));

  builder.manage<app_windows::OpenWindows>();
  builder.manage<sign_in::PendingSignIn>();
  builder.manage<tray::TrayMenu>();
  if (startup.update_route) builder.manage<updater::LocalServerRoute>(std::move(*startup.update_route));
  if (startup.update_executable)
    builder.manage<updater::UpdaterExecutable>(
        updater::UpdaterExecutable{std::move(*startup.update_executable)});

  builder.invoke_handler(dispatch_command);
  builder.setup(setup_app);
  builder.on_window_event(handle_window_event);

  auto context = std::make_shared<const config::AppContext>(
      build_context_on_own_thread(std::move(startup.build_context)));

  platform::AppInfo info{context->config.product_name.value_or(context->package.name),
                         context->package.version.to_string(), context->config.identifier};
  if (const auto& icon = context->default_window_icon) {
    info.window_icon = platform::Image{icon->width, icon->height, {icon->rgba.begin(), icon->rgba.end()}};
  }
  builder.info(std::move(info));
  builder.windows(context->config.app.windows);
  // Calls need the camera and the microphone: the workspace's own pages may ask the user for them.
  if (auto workspace = main_window::workspace_url("/", context->settings)) {
    builder.media_capture_origin(workspace->origin());
  }
  // The command bridge and events to pages; it hands the context to the application.
  if (auto bridge = shell::install(builder, context, startup.random); !bridge) {
    fatal("error while running the Velmiron desktop app: " + bridge.error());
  }

  auto backend = startup.backend();
  if (!backend) fatal("error while running the Velmiron desktop app: " + backend.error());
  auto app = std::move(builder).build(std::move(*backend));
  if (!app) fatal("error while running the Velmiron desktop app: " + app.error());
  return std::move(app).value();
}

void run_with(Startup startup) {
  int status = 0;
  {
    platform::App app = start(std::move(startup));
    status = app.run();
  }
  std::exit(status);
}

}  // namespace velmiron_desktop
