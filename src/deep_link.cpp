#include "src/deep_link.hpp"

#include <vector>

#include "components/deep_link/receiver.hpp"
#include "config/context.hpp"
#include "src/link_rules.hpp"
#include "src/main_window.hpp"
#include "src/sign_in.hpp"
#include "support/form_urlencoded.hpp"

namespace deep_link {

namespace {

// A delivery's URLs, or the kept list's: one text that is no URL drops the whole list.
std::optional<std::vector<support::Url>> urls_of(const std::vector<std::string>& texts) {
  std::vector<support::Url> urls;
  urls.reserve(texts.size());
  for (const std::string& text : texts) {
    auto url = support::Url::parse(text);
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace

void setup(const platform::AppHandle& app) {
  // Deliveries happen on the main thread, as this does: a URL that came before the listener existed is in
  // the kept list, one that comes afterwards reaches the listener, and none reaches both.
  // Only the receiver's deliveries count: a page can emit the receiver's event itself.
  (void)deep_link_receiver::listen_deliveries(app, [app](const std::vector<std::string>& texts) {
    auto urls = urls_of(texts);
    if (!urls) return;
    for (const auto& url : *urls) handle_url(app, url);
  });
  auto kept = deep_link_receiver::kept_urls(app);
  if (!kept || !*kept) return;
  auto urls = urls_of(**kept);
  if (!urls) return;
  for (const auto& url : *urls) handle_url(app, url);
}

void handle_url(const platform::AppHandle& app, const support::Url& url) {
  const auto& settings = app.context<config::AppContext>().settings;
  if (url.scheme() != settings.deep_link_scheme) return;
  if (!url.has_host()) {
    main_window::show(app);
    return;
  }
  const std::string_view host = url.hostname();
  if (url.pathname() == "/callback" && host == "auth") {
    if (auto code = query_value(url, "code")) {
      sign_in::complete(app, *code);
    } else {
      main_window::show(app);
    }
    return;
  }
  if (host == "open") {
    auto path = query_value(url, "path");
    // The handoff's own pages are never loaded for a link: a page anywhere could otherwise sign the
    // application in with a code and verifier of its choosing.
    std::optional<support::Url> address;
    if (path) address = main_window::workspace_url(*path, settings);
    if (path && !(address && sign_in::is_handoff_page(*address))) {
      main_window::open_path(app, *path);
    } else {
      main_window::show(app);
    }
    return;
  }
  main_window::show(app);
}

std::optional<std::string> query_value(const support::Url& url, std::string_view key) {
  return support::form_urlencoded::first_value(url.query().value_or(""), key);
}

}  // namespace deep_link
