// The GTK 3 + WebKitGTK backend: real windows with one WebKitWebView each, the status item, notifications
// and the badge over the session bus, and the opener through GIO.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "support/result.hpp"

namespace platform::gtk {

// For development and test launchers only: every webview reaches the network through `proxy_uri` (a local
// server that answers the listed hosts itself), and that server's own certificate is trusted for those
// hosts and no others. The product never sets it, so its TLS checks stay the system's.
struct LocalServerRoute {
  std::string proxy_uri;
  std::filesystem::path certificate;  // PEM
  std::vector<std::string> hosts;
};

struct BackendOptions {
  std::optional<LocalServerRoute> local_server;
  // For tests only: WebKit's stand-in camera and microphone instead of the machine's devices.
  bool mock_capture_devices = false;
};

// The display is opened by open(), after the start-up hooks: a launch that hands over never touches it.
// Opening fails when there is none (no DISPLAY, or the X server refuses us).
support::Result<std::unique_ptr<Backend>> create_backend(BackendOptions options = {});

}  // namespace platform::gtk
