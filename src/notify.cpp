#include "src/notify.hpp"

#include <utility>

#include "components/notification/notification.hpp"
#include "config/context.hpp"
#include "src/main_window.hpp"

namespace notify {

void notify(const platform::AppHandle& app, std::string title, std::string body,
            std::optional<std::string> path) {
  const auto* context = app.try_context<config::AppContext>();
  show(app, context ? context->config.identifier : std::string(), std::move(title), std::move(body),
       std::move(path));
}

void show(const platform::AppHandle& app, std::string identifier, std::string title, std::string body,
          std::optional<std::string> path) {
  // Queued, so that the page has its answer before anything of the notification happens. No thread
  // waits for the user: the outcome arrives on the main thread.
  (void)app.post_to_main_thread([app, identifier = std::move(identifier), title = std::move(title),
                                 body = std::move(body), path = std::move(path)]() mutable {
    (void)notification::set_identity(app, std::move(identifier));
    notification::send(app, std::move(title), std::move(body),
                       [path = std::move(path)](const platform::AppHandle& owner,
                                                const support::Result<notification::Outcome>& outcome) {
                         if (!outcome || outcome->kind != notification::Outcome::Kind::kClick) return;
                         if (path) {
                           main_window::show_path(owner, *path);
                         } else {
                           main_window::show(owner);
                         }
                       });
  });
}

}  // namespace notify
