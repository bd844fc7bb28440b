// The updater as a platform component of the application: registering it reads the configuration's
// "updater" section (a malformed section fails the registration), and each check creates a fresh updater
// from what was registered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "components/updater/updater.hpp"
#include "platform/app.hpp"
#include "support/result.hpp"

namespace updater {

// The settings read at registration, kept as managed state for the life of the process.
struct RegisteredSettings {
  Settings settings;
};

// A local test server in place of the update server, for the development launcher: every request goes
// through `proxy` and trusts the certificate in the PEM file `certificate` and nothing else. The product
// never manages it; its updater then uses the environment's proxies and the system's trust store.
struct LocalServerRoute {
  std::string proxy;
  std::string certificate;
};

// The running executable as the updater sees it, in place of the system's answer: tests run this way
// from inside a bundle. The product never manages it.
struct UpdaterExecutable {
  std::filesystem::path path;
};

// The component "updater". Its start-up hook reads the "updater" section of the application's
// config::AppContext plugin settings; an error fails the registration (and with it start-up).
platform::Component component();

// A fresh updater from the registered settings and the configuration's package version, for the running
// executable on this system, through the LocalServerRoute when one is managed. Fails with "the updater
// component is not registered" before registration.
support::Result<Updater> create(const platform::AppHandle& app);

// Why no update can ever be installed here, or nothing when one can: the running executable cannot be
// determined (the system's description), or it lies in no application bundle, so there is nothing to
// replace (kNoBundle): the build tree, or an install into the system's folders.
std::optional<std::string> unavailable(const platform::AppHandle& app);

}  // namespace updater
