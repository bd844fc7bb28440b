// The 17 permission manifests this program carries: the application's own and those of the window shell's
// components it knows of.
#pragma once

#include <vector>

#include "config/permissions/records.hpp"

namespace config {

// Builds the table afresh; it holds 17 manifests and 413 permissions.
ManifestTable build_manifest_table();

// The opener's address scope, {"url": glob} maps for "mailto:*", "tel:*", "http://*" and "https://*": the
// scope of its allow-default-urls permission, and so the opener's global scope in the grant.
std::vector<ScopeValue> opener_url_scope();

}  // namespace config
