# Writes OUTPUT: a C++ source holding every script in SCRIPTS (a ;-list of .js paths) as constant data,
# looked up by file name without the extension. Run at build time with cmake -P.
set(entries "")
set(data "")
set(index 0)
foreach(path IN LISTS SCRIPTS)
  get_filename_component(name "${path}" NAME_WE)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND data "constexpr char kScript${index}[] = {${bytes} '\\0'};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kScript${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from shell/scripts at build time; do not edit.
#include \"shell/embedded_scripts.hpp\"

#include <array>

namespace shell::embedded {
namespace {
${data}
struct Entry {
  std::string_view name;
  std::string_view text;
};
constexpr Entry kEntries[] = {
${entries}};
}  // namespace

std::optional<std::string_view> script(std::string_view name) noexcept {
  for (const Entry& entry : kEntries) {
    if (entry.name == name) return entry.text;
  }
  return std::nullopt;
}

}  // namespace shell::embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
