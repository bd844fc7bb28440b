// The page command `notify`: a system notification that, clicked, brings the main window forward.
#pragma once

#include <optional>
#include <string>

#include "platform/app.hpp"

namespace notify {

// Shows the notification and returns at once. A click on it shows the main window, and with a valid
// workspace path lets its page route there; every other outcome does nothing.
void notify(const platform::AppHandle& app, std::string title, std::string body,
            std::optional<std::string> path);

// The same with the identifier under which the notification appears.
void show(const platform::AppHandle& app, std::string identifier, std::string title, std::string body,
          std::optional<std::string> path);

}  // namespace notify
