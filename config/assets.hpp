// The application's page assets as the window shell serves them. This application ships no page files,
// so start-up hands in empty tables; the provider keeps them on the heap for the life of the context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct AssetSet {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;       // path to content
  std::map<std::string, std::vector<std::string>, std::less<>> page_csp_hashes;  // page path to hashes
  std::vector<std::string> global_csp_hashes;                                    // hashes for every page
};

class AssetProvider {
 public:
  explicit AssetProvider(AssetSet set) : set_(std::move(set)) {}

  std::optional<std::span<const std::uint8_t>> get(std::string_view path) const;
  // Every asset, in path order.
  const std::map<std::string, std::span<const std::uint8_t>, std::less<>>& all() const noexcept {
    return set_.files;
  }
  // The content-security-policy hashes of a page: those for every page, then the page's own.
  std::vector<std::string> csp_hashes(std::string_view page_path) const;

 private:
  AssetSet set_;
};

}  // namespace config
