/*
 * Looks up asset content by path, and gathers a page's content-security-policy hashes with the
 * global ones first.
 */
#include "config/assets.hpp"

namespace config {

std::optional<std::span<const std::uint8_t>> AssetProvider::get(std::string_view path) const {
  auto it = set_.files.find(path);
  if (it == set_.files.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> AssetProvider::csp_hashes(std::string_view page_path) const {
  // Works on a copy, so appending the page's hashes leaves the set unchanged; an unknown page gets
  // only the global hashes.
  std::vector<std::string> hashes = set_.global_csp_hashes;
  if (auto it = set_.page_csp_hashes.find(page_path); it != set_.page_csp_hashes.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

}  // namespace config
