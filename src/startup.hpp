// Start-up of the process: the platform components, the setup step, the window-event handler and the run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/updater/component.hpp"
#include "config/context.hpp"
#include "platform/app.hpp"
#include "shell/invoke_key.hpp"
#include "support/result.hpp"

namespace velmiron_desktop {

// The setup step, once, when the event loop is ready.
support::Result<void> setup_app(const platform::AppHandle& app);

// Called for every event of every window: a close request of the main window only hides it.
void handle_window_event(const platform::Window& window, const platform::WindowEvent& event);

// A later launch reached this instance: it brings the main window forward. What the launch sent is not
// used.
void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_folder);

// The windows whose placement is remembered: the main window only.
bool window_state_filter(std::string_view label);

// Where the platform components keep their files, when not in this platform's usual places (tests keep
// them apart from the user's and from each other's).
struct ComponentPlaces {
  std::optional<std::string> instance_socket;
  std::optional<std::filesystem::path> window_state_folder;
};

// The platform components, in the order their start-up hooks run. Without the session bus, deep links
// come only from the window system (the headless backend's driver plays it).
std::vector<platform::Component> platform_components(bool session_bus = true,
                                                     const ComponentPlaces& places = {});

// What start-up takes from its surroundings: the window system, the platform components, how the
// configuration record is made, and the secure random source of the bridge's invoke key.
struct Startup {
  std::function<support::Result<std::unique_ptr<platform::Backend>>()> backend;
  std::vector<platform::Component> components;
  std::function<support::Result<config::AppContext>()> build_context;
  shell::RandomSource random = shell::system_random;
  // The development launcher's local server in place of the update server; the product has none.
  std::optional<updater::LocalServerRoute> update_route;
  // The running executable as the updater sees it (tests: one inside a bundle); none: the real one.
  std::optional<std::filesystem::path> update_executable;
};

// Start-up up to the event loop: components, managed state and handlers registered, the configuration
// record built on a thread of its own with an 8 MiB stack, the application built with it. A fatal failure
// prints its line on standard error and ends the process with status 101.
platform::App start(Startup startup);

// start, then the event loop on the calling thread; ends the process with the loop's status.
[[noreturn]] void run_with(Startup startup);

// The program: run_with on the platform's window system and the built-in configuration.
[[noreturn]] void run();

}  // namespace velmiron_desktop
