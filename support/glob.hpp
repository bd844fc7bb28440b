// Label globs: "*" matches any run of characters (the empty run too); every other character matches only
// itself, case counting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

class Glob {
 public:
  // Compiling cannot fail: every text is a valid glob.
  static Glob compile(std::string_view pattern);

  // Whole-string match. Allocates nothing.
  bool matches(std::string_view text) const noexcept;

  const std::string& source() const noexcept { return source_; }

 private:
  std::string source_;
  // The literal runs between stars. Without a star the one piece must equal the text; with one, the first
  // piece is a prefix, the last a suffix unless the pattern ends in a star, and the others float between.
  std::vector<std::string> pieces_;
  bool has_star_ = false;
  bool trailing_star_ = false;
};

}  // namespace support
