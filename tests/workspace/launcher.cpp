// The development launcher: the application exactly as the product starts it, with one difference in the
// window system's network set-up. Every webview reaches the network through the local workspace server
// (tests/workspace/server.py), which answers the workspace and public-site hosts itself, and that server's
// own certificate is trusted for those hosts only. This executable is for development and tests; the
// product never routes or trusts anything this way. The updater's requests take the same route and trust
// the same certificate only; `--update-pubkey` names the key update packages must be signed with in place
// of the product's (base64 of the minisign public-key file, as the build's setting takes it).
//
//   velmiron-dev --workspace-proxy http://127.0.0.1:PORT --workspace-certificate CERT.pem
//                [--update-pubkey B64] [--mock-capture-devices (tests: WebKit's stand-in camera, microphone)]
//   velmiron-dev --print-settings       (the hosts, version and main window's title, as JSON)
//
// Arguments of the deep-link scheme (a desktop entry's Exec line passes the URL it opens) are left to the
// application's deep-link receiver.
//
// Built with VM_LAUNCHER_VERSION defined, the launcher runs as that version of the application (the
// update test's later release).
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "config/built_in_config.hpp"
#include "config/context.hpp"
#include "config/settings.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "src/startup.hpp"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: velmiron-dev --workspace-proxy URI --workspace-certificate PEM [--update-pubkey BASE64]\n"
      "                    [--mock-capture-devices] [DEEP-LINK-URL]\n"
      "       velmiron-dev --print-settings\n");
  return 2;
}

bool is_deep_link(const char* argument, const std::string& scheme) {
  return strncasecmp(argument, scheme.c_str(), scheme.size()) == 0 && argument[scheme.size()] == ':';
}

}  // namespace

int main(int argc, char** argv) {
  config::Settings settings = config::Settings::defaults();
#ifdef VM_LAUNCHER_VERSION
  settings.version = VM_LAUNCHER_VERSION;
#endif
  platform::gtk::LocalServerRoute route;
  bool mock_capture_devices = false;
  for (int i = 1; i < argc; ++i) {
    auto is = [&](const char* name) { return std::strcmp(argv[i], name) == 0; };
    if (is("--print-settings")) {
      auto main_window = config::main_window_settings(settings);
      nlohmann::json out = {{"workspace_host", settings.workspace_host},
                            {"public_host", settings.public_site_host},
                            {"public_www_host", settings.public_site_web_host},
                            {"identifier", settings.identifier()},
                            {"version", settings.version},
                            {"main_title", main_window ? main_window->title : ""}};
      std::printf("%s\n", out.dump().c_str());
      return 0;
    }
    if (is("--workspace-proxy") && i + 1 < argc) {
      route.proxy_uri = argv[++i];
    } else if (is("--workspace-certificate") && i + 1 < argc) {
      route.certificate = argv[++i];
    } else if (is_deep_link(argv[i], settings.deep_link_scheme)) {
      continue;
    } else if (is("--update-pubkey") && i + 1 < argc) {
      settings.update_pubkey = argv[++i];
    } else if (is("--mock-capture-devices")) {
      mock_capture_devices = true;
    } else {
      return usage();
    }
  }
  if (route.proxy_uri.empty() || route.certificate.empty()) return usage();
  route.hosts = {settings.workspace_host, settings.public_site_host, settings.public_site_web_host};

  velmiron_desktop::Startup startup;
  startup.backend = [route, mock_capture_devices]() -> std::unique_ptr<platform::Backend> {
    platform::gtk::BackendOptions options;
    options.local_server = route;
    options.mock_capture_devices = mock_capture_devices;
    auto backend = platform::gtk::create_backend(std::move(options));
    if (!backend) {
      std::fprintf(stderr, "velmiron-dev: %s\n", backend.error().c_str());
      std::exit(1);
    }
    return std::move(backend).value();
  };
  startup.components = velmiron_desktop::platform_components();
  startup.build_context = [settings] { return config::build_app_context({}, settings); };
  startup.update_route = updater::LocalServerRoute{route.proxy_uri, route.certificate};
  velmiron_desktop::run_with(std::move(startup));
}
