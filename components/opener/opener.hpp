// The opener component: "plugin:opener|open_url" hands an address to the user's default handler.
#pragma once

#include "platform/app.hpp"

namespace opener {

// Opens the addresses its URL scope admits and refuses the others with "Not allowed to open url <url>";
// with link-click handling, the page script that sends new-tab links to the user's default handler too.
platform::Component component(bool open_links_on_click);

}  // namespace opener
