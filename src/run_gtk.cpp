// The product on GTK 3 and WebKitGTK.
#include "config/context.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "src/startup.hpp"

namespace velmiron_desktop {

void run() {
  Startup startup;
  startup.backend = [] { return platform::gtk::create_backend(); };
  startup.components = platform_components();
  startup.build_context = [] { return config::build_app_context(); };
  run_with(std::move(startup));
}

}  // namespace velmiron_desktop
