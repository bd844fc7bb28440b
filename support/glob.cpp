#include "support/glob.hpp"

namespace support {

Glob Glob::compile(std::string_view pattern) {
  Glob g;
  g.source_ = std::string(pattern);
  std::string current;
  bool any_star = false;
  for (char c : pattern) {
    if (c == '*') {
      any_star = true;
      if (!current.empty() || g.pieces_.empty()) g.pieces_.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  g.pieces_.push_back(std::move(current));
  if (any_star) {
    g.has_star_ = true;
    g.trailing_star_ = !pattern.empty() && pattern.back() == '*';
  }
  return g;
}

bool Glob::matches(std::string_view text) const noexcept {
  if (!has_star_) return text == pieces_.front();
  // pieces_[0] must be a prefix; the last piece must be a suffix unless the pattern ends in a star; the
  // pieces between are found greedily left to right, which is optimal for star-only globs.
  const std::string& first = pieces_.front();
  if (text.substr(0, first.size()) != first) return false;
  std::size_t pos = first.size();
  std::size_t last = pieces_.size() - 1;
  std::size_t middle_end = trailing_star_ ? pieces_.size() : last;
  for (std::size_t i = 1; i < middle_end; ++i) {
    const std::string& piece = pieces_[i];
    if (piece.empty()) continue;
    std::size_t found = text.find(piece, pos);
    if (found == std::string_view::npos) return false;
    pos = found + piece.size();
  }
  if (trailing_star_) return true;
  const std::string& tail = pieces_[last];
  if (text.size() - pos < tail.size()) return false;
  return text.substr(text.size() - tail.size()) == tail;
}

}  // namespace support
