#include "components/opener/opener.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/args.hpp"
#include "shell/page_scripts.hpp"
#include "support/glob.hpp"

namespace opener {
namespace {

using nlohmann::json;

// The addresses the opener may open: one scope entry {"url": glob} admits; a deny entry refuses.
bool url_in_scope(const platform::CommandScopes& scopes, std::string_view url) {
  auto matches = [url](const std::vector<json>& entries) {
    for (const json& entry : entries) {
      if (!entry.is_object()) continue;
      auto glob = entry.find("url");
      if (glob != entry.end() && glob->is_string() &&
          support::Glob::compile(glob->get_ref<const std::string&>()).matches(url)) {
        return true;
      }
    }
    return false;
  };
  return !matches(scopes.deny) && matches(scopes.allow);
}

}  // namespace

platform::Component component(bool open_links_on_click) {
  platform::Component c;
  c.name = "opener";
  if (open_links_on_click) c.page_script = std::string(shell::scripts::component_script("opener"));
  c.on_command = [](platform::Invoke& call) {
    if (call.command != "open_url") return false;
    auto url = shell::args::required_string("open_url", "url", call.args);
    if (!url) {
      call.resolver.reject(url.error());
      return true;
    }
    if (!url_in_scope(call.scopes, *url)) {
      call.resolver.reject("Not allowed to open url " + *url);
      return true;
    }
    auto opened = call.webview.app_handle().open_url(*url);
    if (opened) {
      call.resolver.resolve(nullptr);
    } else {
      call.resolver.reject(opened.error());
    }
    return true;
  };
  return c;
}

}  // namespace opener
