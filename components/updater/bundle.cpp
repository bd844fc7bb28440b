#include "components/updater/bundle.hpp"

#include <plist/plist.h>

#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/app.hpp"

namespace updater {

std::optional<std::string> bundle_executable(const std::filesystem::path& info_plist) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(info_plist, ec);
  if (ec || size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::string data(size, '\0');
  std::ifstream in(info_plist, std::ios::binary);
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, length);
}

std::filesystem::path restart_program(const std::filesystem::path& exe) {
  const std::filesystem::path macos = exe.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return exe;
  auto name = bundle_executable(contents / "Info.plist");
  // A file name, not a path that could lead out of the bundle's MacOS folder.
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
    return exe;
  return macos / *name;
}

std::optional<std::filesystem::path> running_executable() {
  static const std::optional<std::filesystem::path> started_from =
      []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }();
  return started_from;
}

void restart(const platform::AppHandle& app) {
  std::optional<std::filesystem::path> program;
  if (auto exe = running_executable()) program = restart_program(*exe);
  app.restart(std::move(program));
}

}  // namespace updater
