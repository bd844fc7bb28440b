// Build step: decodes a PNG into straight RGBA bytes and writes them as a C++ header of constants.
// Usage: vm_embed_icon <input.png> <output.hpp>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input.png> <output.hpp>\n", argv[0]);
    return 2;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // Row stride 0: tightly packed rows, top row first.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
    png_image_free(&image);
    return 1;
  }

  std::string text;
  text += "// Generated from " + std::string(argv[1]) + " at build time; do not edit.\n";
  text += "#pragma once\n\n#include <cstdint>\n\nnamespace config::generated {\n\n";
  text += "inline constexpr std::uint32_t kDefaultWindowIconWidth = " + std::to_string(image.width) + ";\n";
  text += "inline constexpr std::uint32_t kDefaultWindowIconHeight = " + std::to_string(image.height) + ";\n";
  text += "alignas(4) inline constexpr std::uint8_t kDefaultWindowIconRgba[" + std::to_string(pixels.size()) +
          "] = {";
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (i % 16 == 0) text += "\n   ";
    text += " " + std::to_string(pixels[i]) + ",";
  }
  text +=
      "\n};\n\nstatic_assert(sizeof(kDefaultWindowIconRgba) == 4u * kDefaultWindowIconWidth * "
      "kDefaultWindowIconHeight);\n\n}  // namespace config::generated\n";

  // Write to a temporary name first so an interrupted build never leaves a truncated header behind.
  const std::string out = argv[2];
  const std::string tmp = out + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "cannot rename %s to %s\n", tmp.c_str(), out.c_str());
    return 1;
  }
  return 0;
}
