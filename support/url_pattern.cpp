// URL Pattern Standard (https://urlpattern.spec.whatwg.org/): tokenizer, pattern-string parser,
// constructor-string parser, component canonicalization, compiling and matching.
//
// The standard compiles each component to a JavaScript regular expression. Here that expression is
// built as the standard builds it, then parsed and run by a small engine of our own (see "Running the
// standard's regular expression" below) rather than by std::regex, whose recursive matcher exhausts the
// stack on long inputs and which allocates on every match.
#include "support/url_pattern.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/utf8.hpp"

namespace support {
namespace {

// ----------------------------------------------------------------------------------------------------
// Text helpers

// One UTF-8 sequence at `i` (i < s.size()); an ill-formed one decodes as U+FFFD.
utf8::Sequence decode_utf8(std::string_view s, std::size_t i) noexcept {
  return utf8::next(std::string_view(s.data() + i, s.size() - i));
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

Error pattern_error(std::string_view what) {
  return Error("invalid URL pattern: " + std::string(what));
}

// The standard's "escape a regexp string".
std::string escape_regexp_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".+*?^${}()[]|/\\", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

// The standard's "escape a pattern string".
std::string escape_pattern_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("+*?:{}()\\", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

// A group name is a JavaScript identifier: ID_Start, "$" or "_" first, then ID_Continue, "$", ZWNJ or ZWJ.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c < 0x80) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || c == '$' || c == '_' || (!first && c >= '0' && c <= '9');
  }
  const auto u = static_cast<UChar32>(c);
  if (first) return u_hasBinaryProperty(u, UCHAR_ID_START) != 0;
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(u, UCHAR_ID_CONTINUE) != 0;
}

constexpr std::string_view kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special_scheme(std::string_view s) {
  return std::find(std::begin(kSpecialSchemes), std::end(kSpecialSchemes), s) != std::end(kSpecialSchemes);
}

// ----------------------------------------------------------------------------------------------------
// Tokenizer

enum class TokenType : std::uint8_t {
  kOpen,
  kClose,
  kRegexp,
  kName,
  kChar,
  kEscapedChar,
  kOtherModifier,
  kAsterisk,
  kEnd,
  kInvalidChar,
};

struct Token {
  TokenType type;
  std::size_t index;       // byte offset of the token in the input
  std::string_view value;  // view into the input
};

class Tokenizer {
 public:
  // The strict policy fails on the first tokenizing error; the lenient one turns it into an
  // "invalid-char" token and goes on.
  Tokenizer(std::string_view input, bool strict) : input_(input), strict_(strict) {}

  Result<std::vector<Token>> run();

 private:
  void get_next_code_point() {
    const utf8::Sequence d = decode_utf8(input_, next_index_);
    code_point_ = d.code_point;
    next_index_ += d.length;
  }
  void seek_and_get_next_code_point(std::size_t i) {
    next_index_ = i;
    get_next_code_point();
  }
  void add_token(TokenType type, std::size_t next_position, std::size_t value_position,
                 std::size_t value_length) {
    tokens_.push_back({type, index_, input_.substr(value_position, value_length)});
    index_ = next_position;
  }
  void add_token_with_default_length(TokenType type, std::size_t next_position, std::size_t value_position) {
    add_token(type, next_position, value_position, next_position - value_position);
  }
  void add_token_with_default_position_and_length(TokenType type) {
    add_token_with_default_length(type, next_index_, index_);
  }
  // False when the policy is strict: tokenizing stops with error_.
  bool tokenizing_error(std::size_t next_position, std::size_t value_position, const char* what) {
    if (strict_) {
      error_ = what;
      return false;
    }
    add_token_with_default_length(TokenType::kInvalidChar, next_position, value_position);
    return true;
  }

  std::string_view input_;
  bool strict_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t next_index_ = 0;
  char32_t code_point_ = 0;
  const char* error_ = "";
};

Result<std::vector<Token>> Tokenizer::run() {
  const std::size_t size = input_.size();
  const auto fail = [&] { return Result<std::vector<Token>>(pattern_error(error_)); };
  while (index_ < size) {
    seek_and_get_next_code_point(index_);
    const char32_t c = code_point_;
    if (c == '*') {
      add_token_with_default_position_and_length(TokenType::kAsterisk);
      continue;
    }
    if (c == '+' || c == '?') {
      add_token_with_default_position_and_length(TokenType::kOtherModifier);
      continue;
    }
    if (c == '\\') {
      if (index_ == size - 1) {
        if (!tokenizing_error(next_index_, index_, "trailing backslash")) return fail();
        continue;
      }
      const std::size_t escaped_index = next_index_;
      get_next_code_point();
      add_token_with_default_length(TokenType::kEscapedChar, next_index_, escaped_index);
      continue;
    }
    if (c == '{') {
      add_token_with_default_position_and_length(TokenType::kOpen);
      continue;
    }
    if (c == '}') {
      add_token_with_default_position_and_length(TokenType::kClose);
      continue;
    }
    if (c == ':') {
      std::size_t name_position = next_index_;
      const std::size_t name_start = name_position;
      while (name_position < size) {
        seek_and_get_next_code_point(name_position);
        if (!is_valid_name_code_point(code_point_, name_position == name_start)) break;
        name_position = next_index_;
      }
      if (name_position <= name_start) {
        if (!tokenizing_error(name_start, index_, "missing group name after ':'")) return fail();
        continue;
      }
      add_token_with_default_length(TokenType::kName, name_position, name_start);
      continue;
    }
    if (c == '(') {
      int depth = 1;
      std::size_t regexp_position = next_index_;
      const std::size_t regexp_start = regexp_position;
      bool error = false;
      while (regexp_position < size) {
        seek_and_get_next_code_point(regexp_position);
        const char* what = nullptr;
        if (code_point_ > 0x7F) {
          what = "non-ASCII character in a regexp group";
        } else if (regexp_position == regexp_start && code_point_ == '?') {
          what = "regexp group starts with '?'";
        } else if (code_point_ == '\\') {
          if (regexp_position == size - 1) {
            what = "trailing backslash in a regexp group";
          } else {
            get_next_code_point();
            if (code_point_ > 0x7F) {
              what = "non-ASCII character in a regexp group";
            } else {
              regexp_position = next_index_;
              continue;
            }
          }
        } else if (code_point_ == ')') {
          if (--depth == 0) {
            regexp_position = next_index_;
            break;
          }
        } else if (code_point_ == '(') {
          ++depth;
          if (regexp_position == size - 1) {
            what = "unterminated regexp group";
          } else {
            const std::size_t temporary_position = next_index_;
            get_next_code_point();
            if (code_point_ != '?') {
              what = "capturing group inside a regexp group";
            } else {
              next_index_ = temporary_position;
            }
          }
        }
        if (what != nullptr) {
          if (!tokenizing_error(regexp_start, index_, what)) return fail();
          error = true;
          break;
        }
        regexp_position = next_index_;
      }
      if (error) continue;
      if (depth != 0) {
        if (!tokenizing_error(regexp_start, index_, "unterminated regexp group")) return fail();
        continue;
      }
      const std::size_t regexp_length = regexp_position - regexp_start - 1;
      if (regexp_length == 0) {
        if (!tokenizing_error(regexp_start, index_, "empty regexp group")) return fail();
        continue;
      }
      add_token(TokenType::kRegexp, regexp_position, regexp_start, regexp_length);
      continue;
    }
    add_token_with_default_position_and_length(TokenType::kChar);
  }
  add_token_with_default_length(TokenType::kEnd, index_, index_);
  return std::move(tokens_);
}

// ----------------------------------------------------------------------------------------------------
// Pattern-string parser

enum class PartType : std::uint8_t { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard };
enum class Modifier : std::uint8_t { kNone, kOptional, kZeroOrMore, kOneOrMore };

struct Part {
  PartType type = PartType::kFixedText;
  Modifier modifier = Modifier::kNone;
  std::string value;  // fixed text, or the regexp of a regexp group
  std::string name;
  std::string prefix;
  std::string suffix;
};

constexpr std::string_view kFullWildcardRegexp = ".*";

// exec() keeps the captures of every group for each live thread of the engine, so its cost grows with
// the number of groups times the size of the compiled component; a bound keeps both in reach.
constexpr std::size_t kMaxGroups = 256;

std::string_view modifier_string(Modifier m) {
  switch (m) {
    case Modifier::kOptional:
      return "?";
    case Modifier::kZeroOrMore:
      return "*";
    case Modifier::kOneOrMore:
      return "+";
    case Modifier::kNone:
      break;
  }
  return "";
}

std::string segment_wildcard_regexp(const UrlPatternComponent::Options& options) {
  std::string out = "[^";
  if (options.delimiter != '\0') out += escape_regexp_string(std::string_view(&options.delimiter, 1));
  out += "]+?";
  return out;
}

class PatternParser {
 public:
  PatternParser(const std::vector<Token>& tokens, UrlPatternComponent::Encoder encoder,
                const UrlPatternComponent::Options& options)
      : tokens_(tokens),
        encoder_(encoder),
        options_(options),
        segment_wildcard_regexp_(segment_wildcard_regexp(options)) {}

  Result<std::vector<Part>> run();

 private:
  const Token* try_consume(TokenType type) {
    if (tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* try_consume_modifier() {
    if (const Token* t = try_consume(TokenType::kOtherModifier)) return t;
    return try_consume(TokenType::kAsterisk);
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name) {
    const Token* t = try_consume(TokenType::kRegexp);
    if (name == nullptr && t == nullptr) t = try_consume(TokenType::kAsterisk);
    return t;
  }
  std::string consume_text() {
    std::string out;
    for (;;) {
      const Token* t = try_consume(TokenType::kChar);
      if (t == nullptr) t = try_consume(TokenType::kEscapedChar);
      if (t == nullptr) break;
      out += t->value;
    }
    return out;
  }
  Result<std::string> encode(std::string_view s) const { return encoder_ ? encoder_(s) : std::string(s); }
  Result<void> maybe_add_part_from_pending_fixed_value();
  Result<void> add_part(std::string prefix, const Token* name_token, const Token* regexp_or_wildcard,
                        std::string suffix, const Token* modifier_token);

  const std::vector<Token>& tokens_;
  UrlPatternComponent::Encoder encoder_;
  UrlPatternComponent::Options options_;
  std::string segment_wildcard_regexp_;
  std::vector<Part> parts_;
  std::string pending_fixed_value_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
  std::size_t group_count_ = 0;
};

Result<void> PatternParser::maybe_add_part_from_pending_fixed_value() {
  if (pending_fixed_value_.empty()) return ok();
  Result<std::string> encoded = encode(pending_fixed_value_);
  if (!encoded) return Error(encoded.error());
  pending_fixed_value_.clear();
  Part part;
  part.value = std::move(encoded).value();
  parts_.push_back(std::move(part));
  return ok();
}

Result<void> PatternParser::add_part(std::string prefix, const Token* name_token,
                                     const Token* regexp_or_wildcard, std::string suffix,
                                     const Token* modifier_token) {
  Modifier modifier = Modifier::kNone;
  if (modifier_token != nullptr) {
    if (modifier_token->value == "?") {
      modifier = Modifier::kOptional;
    } else if (modifier_token->value == "*") {
      modifier = Modifier::kZeroOrMore;
    } else {
      modifier = Modifier::kOneOrMore;
    }
  }
  if (name_token == nullptr && regexp_or_wildcard == nullptr && modifier == Modifier::kNone) {
    pending_fixed_value_ += prefix;
    return ok();
  }
  if (Result<void> r = maybe_add_part_from_pending_fixed_value(); !r) return r;
  if (name_token == nullptr && regexp_or_wildcard == nullptr) {
    if (prefix.empty()) return ok();
    Result<std::string> encoded = encode(prefix);
    if (!encoded) return Error(encoded.error());
    Part part;
    part.value = std::move(encoded).value();
    part.modifier = modifier;
    parts_.push_back(std::move(part));
    return ok();
  }
  std::string regexp_value;
  if (regexp_or_wildcard == nullptr) {
    regexp_value = segment_wildcard_regexp_;
  } else if (regexp_or_wildcard->type == TokenType::kAsterisk) {
    regexp_value = kFullWildcardRegexp;
  } else {
    regexp_value = regexp_or_wildcard->value;
  }
  PartType type = PartType::kRegexp;
  if (regexp_value == segment_wildcard_regexp_) {
    type = PartType::kSegmentWildcard;
    regexp_value.clear();
  } else if (regexp_value == kFullWildcardRegexp) {
    type = PartType::kFullWildcard;
    regexp_value.clear();
  }
  std::string name;
  if (name_token != nullptr) {
    name = name_token->value;
  } else if (regexp_or_wildcard != nullptr) {
    name = std::to_string(next_numeric_name_++);
  }
  if (++group_count_ > kMaxGroups) {
    return pattern_error("more than " + std::to_string(kMaxGroups) + " groups");
  }
  for (const Part& p : parts_) {
    if (p.type != PartType::kFixedText && p.name == name) return pattern_error("duplicate group name");
  }
  Result<std::string> encoded_prefix = encode(prefix);
  if (!encoded_prefix) return Error(encoded_prefix.error());
  Result<std::string> encoded_suffix = encode(suffix);
  if (!encoded_suffix) return Error(encoded_suffix.error());
  Part part;
  part.type = type;
  part.value = std::move(regexp_value);
  part.modifier = modifier;
  part.name = std::move(name);
  part.prefix = std::move(encoded_prefix).value();
  part.suffix = std::move(encoded_suffix).value();
  parts_.push_back(std::move(part));
  return ok();
}

Result<std::vector<Part>> PatternParser::run() {
  const std::string_view prefix_code_point =
      options_.prefix != '\0' ? std::string_view(&options_.prefix, 1) : std::string_view();
  while (index_ < tokens_.size()) {
    const Token* char_token = try_consume(TokenType::kChar);
    const Token* name_token = try_consume(TokenType::kName);
    const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
    if (name_token != nullptr || regexp_or_wildcard != nullptr) {
      std::string prefix = char_token != nullptr ? std::string(char_token->value) : std::string();
      if (!prefix.empty() && prefix != prefix_code_point) {
        pending_fixed_value_ += prefix;
        prefix.clear();
      }
      if (Result<void> r = maybe_add_part_from_pending_fixed_value(); !r) return Error(r.error());
      const Token* modifier_token = try_consume_modifier();
      if (Result<void> r = add_part(std::move(prefix), name_token, regexp_or_wildcard, "", modifier_token);
          !r) {
        return Error(r.error());
      }
      continue;
    }
    const Token* fixed_token = char_token;
    if (fixed_token == nullptr) fixed_token = try_consume(TokenType::kEscapedChar);
    if (fixed_token != nullptr) {
      pending_fixed_value_ += fixed_token->value;
      continue;
    }
    if (try_consume(TokenType::kOpen) != nullptr) {
      std::string prefix = consume_text();
      name_token = try_consume(TokenType::kName);
      regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      std::string suffix = consume_text();
      if (try_consume(TokenType::kClose) == nullptr) return pattern_error("'{' without a matching '}'");
      const Token* modifier_token = try_consume_modifier();
      if (Result<void> r =
              add_part(std::move(prefix), name_token, regexp_or_wildcard, std::move(suffix), modifier_token);
          !r) {
        return Error(r.error());
      }
      continue;
    }
    if (Result<void> r = maybe_add_part_from_pending_fixed_value(); !r) return Error(r.error());
    if (try_consume(TokenType::kEnd) == nullptr) {
      const Token& t = tokens_[index_];
      return pattern_error("unexpected '" + std::string(t.value) + "' at offset " + std::to_string(t.index));
    }
  }
  return std::move(parts_);
}

// ----------------------------------------------------------------------------------------------------
// The standard's regular expression and pattern string of a part list

std::string generate_regular_expression(const std::vector<Part>& parts,
                                        const UrlPatternComponent::Options& options) {
  const std::string segment = segment_wildcard_regexp(options);
  std::string result = "^";
  for (const Part& part : parts) {
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        result += escape_regexp_string(part.value);
      } else {
        result += "(?:" + escape_regexp_string(part.value) + ")";
        result += modifier_string(part.modifier);
      }
      continue;
    }
    std::string regexp_value = part.value;
    if (part.type == PartType::kSegmentWildcard) {
      regexp_value = segment;
    } else if (part.type == PartType::kFullWildcard) {
      regexp_value = kFullWildcardRegexp;
    }
    const std::string_view modifier = modifier_string(part.modifier);
    const bool single = part.modifier == Modifier::kNone || part.modifier == Modifier::kOptional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        result += "(" + regexp_value + ")";
        result += modifier;
      } else {
        result += "((?:" + regexp_value + ")";
        result += modifier;
        result += ")";
      }
      continue;
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    if (single) {
      result += "(?:" + prefix + "(" + regexp_value + ")" + suffix + ")";
      result += modifier;
      continue;
    }
    result += "(?:" + prefix + "((?:" + regexp_value + ")(?:" + suffix + prefix + "(?:" + regexp_value +
              "))*)" + suffix + ")";
    if (part.modifier == Modifier::kZeroOrMore) result += "?";
  }
  result += "$";
  return result;
}

std::string generate_pattern_string(const std::vector<Part>& parts,
                                    const UrlPatternComponent::Options& options) {
  std::string result;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const Part& part = parts[index];
    const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
    const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        result += escape_pattern_string(part.value);
      } else {
        result += "{" + escape_pattern_string(part.value) + "}";
        result += modifier_string(part.modifier);
      }
      continue;
    }
    const bool custom_name = !is_ascii_digit(part.name[0]);
    const std::string_view prefix_code_point =
        options.prefix != '\0' ? std::string_view(&options.prefix, 1) : std::string_view();
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != prefix_code_point);
    if (!needs_grouping && custom_name && part.type == PartType::kSegmentWildcard &&
        part.modifier == Modifier::kNone && next != nullptr && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::kFixedText) {
        needs_grouping = is_valid_name_code_point(decode_utf8(next->value, 0).code_point, false);
      } else {
        needs_grouping = is_ascii_digit(next->name[0]);
      }
    }
    if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
        previous->type == PartType::kFixedText && !previous->value.empty() && options.prefix != '\0' &&
        previous->value.back() == options.prefix) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::kRegexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::kSegmentWildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::kFullWildcard) {
      if (!custom_name && (previous == nullptr || previous->type == PartType::kFixedText ||
                           previous->modifier != Modifier::kNone || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(";
        result += kFullWildcardRegexp;
        result += ")";
      }
    }
    if (part.type == PartType::kSegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(decode_utf8(part.suffix, 0).code_point, false)) {
      result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_string(part.modifier);
  }
  return result;
}

// ----------------------------------------------------------------------------------------------------
// Running the standard's regular expression.
//
// The expression that the standard builds for a component is parsed here and compiled to a small
// automaton, run as a Pike VM over code points: linear in the input, no recursion on it, no allocation
// in test(). The ordered run (exec) keeps its threads in the backtracking order of JavaScript's regular
// expressions, so the first thread to match carries the captures JavaScript would report. JavaScript
// rejects a quantified iteration that matches the empty string; the same holds here by giving every such
// loop body a copy that can only exit after consuming something. Regexp groups may use the part of the
// "v"-flag grammar that is regular (characters, classes without set operations, ASCII escapes,
// non-capturing groups, alternation, quantifiers, ^ $ \b \B); lookaround, backreferences, named groups,
// property escapes and nested classes are refused when the pattern is compiled.

struct Node {
  enum Kind : std::uint8_t { kEmpty, kChar, kClass, kDot, kAssert, kConcat, kAlt, kRepeat, kCapture };
  Kind kind = kEmpty;
  char32_t c = 0;           // kChar; kAssert: '^', '$', 'b' or 'B'
  std::uint32_t index = 0;  // kClass: class index; kCapture: group index
  std::uint32_t min = 0;
  std::uint32_t max = 0;  // kRepeat; kUnbounded for no limit
  bool greedy = true;
  std::vector<Node> children;
};

constexpr std::uint32_t kUnbounded = static_cast<std::uint32_t>(-1);
constexpr std::uint32_t kMaxRepeat = 1000;
// The parser recurses once per level of parentheses; the bound keeps the stack small on any thread.
constexpr std::size_t kMaxNesting = 256;
constexpr std::size_t kMaxProgram = 1 << 16;

using CharClass = UrlPatternComponent::CharClass;

bool is_js_line_terminator(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

// JavaScript's WhiteSpace and LineTerminator outside ASCII (what \s adds to ASCII whitespace).
bool is_js_space_non_ascii(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void class_add(CharClass& k, char32_t c) {
  k.ascii[c / 64] |= std::uint64_t{1} << (c % 64);
}

void class_add_range(CharClass& k, char32_t first, char32_t last) {
  for (char32_t c = first; c <= last; ++c) class_add(k, c);
}

bool class_has(const CharClass& k, char32_t c) {
  if (c < 0x80) return (k.ascii[c / 64] >> (c % 64) & 1) != 0;
  return is_js_space_non_ascii(c) ? k.non_ascii_space : k.non_ascii_other;
}

void class_union(CharClass& k, const CharClass& other) {
  k.ascii[0] |= other.ascii[0];
  k.ascii[1] |= other.ascii[1];
  k.non_ascii_space = k.non_ascii_space || other.non_ascii_space;
  k.non_ascii_other = k.non_ascii_other || other.non_ascii_other;
}

CharClass class_negate(CharClass k) {
  k.ascii[0] = ~k.ascii[0];
  k.ascii[1] = ~k.ascii[1];
  k.non_ascii_space = !k.non_ascii_space;
  k.non_ascii_other = !k.non_ascii_other;
  return k;
}

// \d \w \s and their negations.
CharClass class_escape(char e) {
  CharClass k{};
  switch (ascii_lower(e)) {
    case 'd':
      class_add_range(k, '0', '9');
      break;
    case 'w':
      class_add_range(k, 'a', 'z');
      class_add_range(k, 'A', 'Z');
      class_add_range(k, '0', '9');
      class_add(k, '_');
      break;
    default:  // 's'
      for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' '}) class_add(k, c);
      k.non_ascii_space = true;
      break;
  }
  return e >= 'A' && e <= 'Z' ? class_negate(k) : k;
}

// ASCII letters match either case (JavaScript's "i" flag; outside ASCII the components' inputs, being
// percent-encoded, hold no letters).
CharClass class_fold_case(CharClass k) {
  for (char32_t c = 'a'; c <= 'z'; ++c) {
    const char32_t upper = c - 'a' + 'A';
    if (class_has(k, c) || class_has(k, upper)) {
      class_add(k, c);
      class_add(k, upper);
    }
  }
  return k;
}

class RegexParser {
 public:
  RegexParser(std::string_view source, std::vector<CharClass>& classes, bool ignore_case)
      : s_(source), classes_(classes), ignore_case_(ignore_case) {}

  Result<Node> run() {
    Result<Node> n = disjunction();
    if (!n) return n;
    if (i_ < s_.size()) return invalid("unbalanced ')'");
    return n;
  }

 private:
  Error invalid(std::string_view what) const {
    return pattern_error("invalid regular expression: " + std::string(what));
  }
  Error unsupported(std::string_view what) const {
    return pattern_error("unsupported in a regexp group: " + std::string(what));
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  std::uint32_t add_class(CharClass k) {
    classes_.push_back(ignore_case_ ? class_fold_case(k) : k);
    return static_cast<std::uint32_t>(classes_.size() - 1);
  }
  static Node leaf(Node::Kind kind, char32_t c = 0, std::uint32_t index = 0) {
    Node n;
    n.kind = kind;
    n.c = c;
    n.index = index;
    return n;
  }

  Result<Node> disjunction() {
    Node alt;
    alt.kind = Node::kAlt;
    for (;;) {
      Result<Node> a = alternative();
      if (!a) return a;
      alt.children.push_back(std::move(a).value());
      if (!at('|')) break;
      ++i_;
    }
    if (alt.children.size() == 1) return std::move(alt.children[0]);
    return alt;
  }

  Result<Node> alternative() {
    Node seq;
    seq.kind = Node::kConcat;
    while (i_ < s_.size() && !at('|') && !at(')')) {
      Result<Node> t = term();
      if (!t) return t;
      seq.children.push_back(std::move(t).value());
    }
    return seq;
  }

  Result<Node> term() {
    const char c = s_[i_];
    if (c == '^' || c == '$') {
      ++i_;
      return no_quantifier(leaf(Node::kAssert, static_cast<char32_t>(c)));
    }
    if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'b' || s_[i_ + 1] == 'B')) {
      i_ += 2;
      return no_quantifier(leaf(Node::kAssert, static_cast<char32_t>(s_[i_ - 1])));
    }
    if (c == '(' && i_ + 2 < s_.size() && s_[i_ + 1] == '?' &&
        (s_[i_ + 2] == '=' || s_[i_ + 2] == '!' || s_[i_ + 2] == '<')) {
      return unsupported(s_[i_ + 2] == '<' ? "lookbehind or named group" : "lookahead");
    }
    Result<Node> a = atom();
    if (!a) return a;
    return quantified(std::move(a).value());
  }

  // An assertion takes no quantifier under the "v" flag.
  Result<Node> no_quantifier(Node n) {
    if (i_ < s_.size() && std::strchr("*+?{", s_[i_]) != nullptr) return invalid("nothing to repeat");
    return n;
  }

  Result<Node> quantified(Node n) {
    if (i_ >= s_.size()) return n;
    std::uint32_t min = 0;
    std::uint32_t max = kUnbounded;
    const char c = s_[i_];
    if (c == '*') {
      ++i_;
    } else if (c == '+') {
      min = 1;
      ++i_;
    } else if (c == '?') {
      max = 1;
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1;
      const auto number = [&](std::uint64_t& value) {
        const std::size_t start = j;
        value = 0;
        while (j < s_.size() && is_ascii_digit(s_[j])) {
          value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(s_[j] - '0'), 1u << 30);
          ++j;
        }
        return j > start;
      };
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      if (!number(low)) return invalid("lone '{'");
      bool bounded = true;
      if (j < s_.size() && s_[j] == ',') {
        ++j;
        bounded = number(high);
      } else {
        high = low;
      }
      if (j >= s_.size() || s_[j] != '}') return invalid("lone '{'");
      if (bounded && high < low) return invalid("numbers out of order in a quantifier");
      if (low > kMaxRepeat || (bounded && high > kMaxRepeat))
        return unsupported("repetition count above 1000");
      min = static_cast<std::uint32_t>(low);
      max = bounded ? static_cast<std::uint32_t>(high) : kUnbounded;
      i_ = j + 1;
    } else {
      return n;
    }
    Node r;
    r.kind = Node::kRepeat;
    r.min = min;
    r.max = max;
    if (at('?')) {
      r.greedy = false;
      ++i_;
    }
    r.children.push_back(std::move(n));
    if (i_ < s_.size() && std::strchr("*+?{", s_[i_]) != nullptr) return invalid("nothing to repeat");
    return r;
  }

  Result<Node> atom() {
    const char c = s_[i_];
    if (c == '(') {
      if (depth_ == kMaxNesting) return unsupported("nesting deeper than " + std::to_string(kMaxNesting));
      Node group;
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '?') {
        if (i_ + 2 >= s_.size() || s_[i_ + 2] != ':') return unsupported("group modifier");
        i_ += 3;
        group.kind = Node::kConcat;
      } else {
        ++i_;
        group.kind = Node::kCapture;
        group.index = captures_++;
      }
      ++depth_;
      Result<Node> inner = disjunction();
      --depth_;
      if (!inner) return inner;
      if (!at(')')) return invalid("unterminated group");
      ++i_;
      group.children.push_back(std::move(inner).value());
      return group;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') return invalid("nothing to repeat");
    if (c == ')' || c == ']' || c == '}') return invalid("lone '" + std::string(1, c) + "'");
    if (c == '[') return character_class();
    if (c == '.') {
      ++i_;
      return leaf(Node::kDot);
    }
    if (c == '\\') return escape();
    const utf8::Sequence d = decode_utf8(s_, i_);
    i_ += d.length;
    return literal(d.code_point);
  }

  Node literal(char32_t c) {
    if (ignore_case_ && c < 0x80 && is_word_char(c) &&
        ascii_lower(static_cast<char>(c)) != static_cast<char>(c)) {
      c = static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
    }
    return leaf(Node::kChar, c);
  }

  // \xHH or \uHHHH with i_ at the 'x' or 'u'.
  Result<char32_t> hex_escape_value() {
    const char kind = s_[i_];
    const std::size_t digits = kind == 'x' ? 2 : 4;
    if (kind == 'u' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') return unsupported("\\u{...}");
    if (i_ + digits >= s_.size()) return invalid("incomplete escape");
    char32_t value = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      if (!is_hex_digit(s_[i_ + k])) return invalid("incomplete escape");
      value = value * 16 + static_cast<char32_t>(hex_value(s_[i_ + k]));
    }
    if (value > 0x7F) return unsupported("escape of a non-ASCII character");
    i_ += digits + 1;
    return value;
  }

  Result<char32_t> control_escape(char e) {
    switch (e) {
      case 't':
        return U'\t';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 'f':
        return U'\f';
      default:
        return U'\v';
    }
  }

  Result<Node> escape() {
    if (i_ + 1 >= s_.size()) return invalid("trailing backslash");
    const char e = s_[i_ + 1];
    if (std::strchr("dDwWsS", e) != nullptr) {
      i_ += 2;
      return leaf(Node::kClass, 0, add_class(class_escape(e)));
    }
    if (std::strchr("tnrfv", e) != nullptr) {
      i_ += 2;
      return literal(control_escape(e).value());
    }
    if (e == '0') {
      if (i_ + 2 < s_.size() && is_ascii_digit(s_[i_ + 2])) return invalid("octal escape");
      i_ += 2;
      return literal(0);
    }
    if (e >= '1' && e <= '9') return unsupported("backreference");
    if (e == 'x' || e == 'u') {
      ++i_;
      Result<char32_t> v = hex_escape_value();
      if (!v) return Error(v.error());
      return literal(v.value());
    }
    if (std::strchr("ckpPq", e) != nullptr) return unsupported("\\" + std::string(1, e) + " escape");
    if (std::strchr("^$\\.*+?()[]{}|/", e) != nullptr) {
      i_ += 2;
      return literal(static_cast<char32_t>(e));
    }
    return invalid("invalid escape \\" + std::string(1, e));
  }

  // One class member at i_: a character (its code point) or a class escape such as \d (into `escape`).
  Result<std::optional<char32_t>> class_atom(CharClass& escape_class) {
    const char c = s_[i_];
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) return Error(invalid("trailing backslash"));
      const char e = s_[i_ + 1];
      if (std::strchr("dDwWsS", e) != nullptr) {
        escape_class = class_escape(e);
        i_ += 2;
        return std::optional<char32_t>();
      }
      if (e == 'b') {
        i_ += 2;
        return std::optional<char32_t>(U'\b');
      }
      if (std::strchr("tnrfv", e) != nullptr) {
        i_ += 2;
        return std::optional<char32_t>(control_escape(e).value());
      }
      if (e == '0') {
        if (i_ + 2 < s_.size() && is_ascii_digit(s_[i_ + 2])) return Error(invalid("octal escape"));
        i_ += 2;
        return std::optional<char32_t>(U'\0');
      }
      if (e == 'x' || e == 'u') {
        ++i_;
        Result<char32_t> v = hex_escape_value();
        if (!v) return Error(v.error());
        return std::optional<char32_t>(v.value());
      }
      if (e == 'q') return Error(unsupported("\\q{...}"));
      if (std::strchr("&-!#%,:;<=>@`~^$\\.*+?()[]{}|/", e) != nullptr) {
        i_ += 2;
        return std::optional<char32_t>(static_cast<char32_t>(e));
      }
      return Error(invalid("invalid escape \\" + std::string(1, e) + " in a class"));
    }
    if (c == '[') return Error(unsupported("nested class"));
    if (std::strchr("(){}/-|", c) != nullptr) {
      return Error(invalid("unescaped '" + std::string(1, c) + "' in a class"));
    }
    if (i_ + 1 < s_.size() && s_[i_ + 1] == c && std::strchr("&!#$%*+,.:;<=>?@^`~", c) != nullptr) {
      return Error(unsupported("class set operation or reserved double punctuator"));
    }
    const utf8::Sequence d = decode_utf8(s_, i_);
    if (d.code_point >= 0x80) return Error(unsupported("non-ASCII character in a class"));
    i_ += d.length;
    return std::optional<char32_t>(d.code_point);
  }

  Result<Node> character_class() {
    ++i_;  // '['
    bool negated = false;
    if (at('^')) {
      negated = true;
      ++i_;
    }
    CharClass k{};
    while (i_ < s_.size() && s_[i_] != ']') {
      CharClass escape_class{};
      Result<std::optional<char32_t>> first = class_atom(escape_class);
      if (!first) return Error(first.error());
      if (!first.value()) {
        class_union(k, escape_class);
        continue;
      }
      if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
        if (s_[i_ + 1] == '-') return unsupported("class set subtraction");
        ++i_;
        CharClass unused{};
        Result<std::optional<char32_t>> last = class_atom(unused);
        if (!last) return Error(last.error());
        if (!last.value()) return invalid("class escape in a range");
        if (*last.value() < *first.value()) return invalid("range out of order in a class");
        class_add_range(k, *first.value(), *last.value());
        continue;
      }
      class_add(k, *first.value());
    }
    if (i_ >= s_.size()) return invalid("unterminated class");
    ++i_;  // ']'
    return leaf(Node::kClass, 0, add_class(negated ? class_negate(k) : k));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<CharClass>& classes_;
  bool ignore_case_;
  std::uint32_t captures_ = 0;
  std::size_t depth_ = 0;
};

bool nullable(const Node& n) {
  switch (n.kind) {
    case Node::kChar:
    case Node::kClass:
    case Node::kDot:
      return false;
    case Node::kEmpty:
    case Node::kAssert:
      return true;
    case Node::kConcat:
    case Node::kCapture:
      return std::all_of(n.children.begin(), n.children.end(), nullable);
    case Node::kAlt:
      return std::any_of(n.children.begin(), n.children.end(), nullable);
    case Node::kRepeat:
      return n.min == 0 || nullable(n.children[0]);
  }
  return true;
}

using Inst = UrlPatternComponent::Inst;

bool consumes(Inst::Op op) {
  return op == Inst::kChar || op == Inst::kClass || op == Inst::kAny || op == Inst::kAnyBut ||
         op == Inst::kDot;
}

class Compiler {
 public:
  Result<std::vector<Inst>> run(const Node& root) {
    emit_node(root);
    emit({Inst::kMatch});
    if (too_large_) return pattern_error("the pattern compiles to more than 65536 steps");
    return std::move(program_);
  }

 private:
  std::uint32_t pc() const { return static_cast<std::uint32_t>(program_.size()); }
  std::uint32_t emit(Inst inst) {
    if (program_.size() >= kMaxProgram) {
      too_large_ = true;
      return pc();
    }
    if (consumes(inst.op)) inst.x = pc() + 1;
    program_.push_back(inst);
    return pc() - 1;
  }
  // Split whose targets are filled in later; `which` is the field to patch (true: x).
  void patch(std::uint32_t at, bool x, std::uint32_t target) {
    if (at >= program_.size()) return;
    (x ? program_[at].x : program_[at].y) = target;
  }

  void emit_node(const Node& n) {
    if (too_large_) return;
    switch (n.kind) {
      case Node::kEmpty:
        return;
      case Node::kChar:
        emit({Inst::kChar, n.c});
        return;
      case Node::kClass:
        emit({Inst::kClass, 0, 0, n.index});
        return;
      case Node::kDot:
        emit({Inst::kDot});
        return;
      case Node::kAssert:
        emit({Inst::kAssert, n.c});
        return;
      case Node::kConcat:
        for (const Node& child : n.children) emit_node(child);
        return;
      case Node::kCapture:
        emit({Inst::kSave, 0, 2 * n.index});
        for (const Node& child : n.children) emit_node(child);
        emit({Inst::kSave, 0, 2 * n.index + 1});
        return;
      case Node::kAlt: {
        std::vector<std::uint32_t> jumps;
        for (std::size_t k = 0; k < n.children.size(); ++k) {
          std::uint32_t split = kUnbounded;
          if (k + 1 < n.children.size()) {
            split = emit({Inst::kSplit});
            patch(split, true, pc());
          }
          emit_node(n.children[k]);
          if (k + 1 < n.children.size()) {
            jumps.push_back(emit({Inst::kJmp}));
            patch(split, false, pc());
          }
        }
        for (std::uint32_t j : jumps) patch(j, true, pc());
        return;
      }
      case Node::kRepeat:
        emit_repeat(n);
        return;
    }
  }

  void emit_repeat(const Node& n) {
    const Node& body = n.children[0];
    for (std::uint32_t k = 0; k < n.min; ++k) emit_node(body);
    const bool empty_possible = nullable(body);
    if (n.max == kUnbounded) {
      const std::uint32_t split = emit({Inst::kSplit});
      patch(split, n.greedy, pc());
      emit_iteration(body, empty_possible);
      emit({Inst::kJmp, 0, split});
      patch(split, !n.greedy, pc());
      return;
    }
    std::vector<std::uint32_t> splits;
    for (std::uint32_t k = n.min; k < n.max; ++k) {
      const std::uint32_t split = emit({Inst::kSplit});
      patch(split, n.greedy, pc());
      splits.push_back(split);
      emit_iteration(body, empty_possible);
    }
    for (std::uint32_t s : splits) patch(s, !n.greedy, pc());
  }

  // One optional iteration. When the body can match the empty string, it is laid out twice: the first
  // copy runs until the body consumes a character, then continues in the same place of the second copy;
  // leaving the first copy without consuming fails, as JavaScript fails an empty iteration.
  void emit_iteration(const Node& body, bool empty_possible) {
    if (!empty_possible) {
      emit_node(body);
      return;
    }
    Compiler fragment;
    fragment.emit_node(body);
    if (fragment.too_large_) {
      too_large_ = true;
      return;
    }
    const std::vector<Inst>& code = fragment.program_;
    const std::uint32_t length = static_cast<std::uint32_t>(code.size());
    const std::uint32_t a = pc();
    const std::uint32_t b = a + length + 1;
    if (static_cast<std::size_t>(b) + length > kMaxProgram) {
      too_large_ = true;
      return;
    }
    for (int copy = 0; copy < 2; ++copy) {
      const std::uint32_t base = copy == 0 ? a : b;
      for (Inst inst : code) {
        if (consumes(inst.op)) {
          inst.x = b + inst.x;  // after consuming, always the second copy
        } else if (inst.op == Inst::kSplit || inst.op == Inst::kJmp) {
          inst.x += base;
          inst.y += base;
        }
        program_.push_back(inst);
      }
      if (copy == 0) program_.push_back({Inst::kFail});
    }
  }

  std::vector<Inst> program_;
  bool too_large_ = false;
};

struct Engine {
  const std::vector<Inst>& program;
  const std::vector<CharClass>& classes;
  bool ignore_case;

  bool matches(const Inst& inst, char32_t c) const {
    switch (inst.op) {
      case Inst::kChar:
        if (ignore_case && c < 0x80) c = static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
        return c == inst.c;
      case Inst::kClass:
        return class_has(classes[inst.y], c);
      case Inst::kAny:
        return true;
      case Inst::kAnyBut:
        return c != inst.c;
      case Inst::kDot:
        return !is_js_line_terminator(c);
      default:
        return false;
    }
  }
};

bool assertion_holds(char32_t kind, std::string_view input, std::size_t pos) {
  switch (kind) {
    case '^':
      return pos == 0;
    case '$':
      return pos == input.size();
    default: {
      const bool before = pos > 0 && is_word_char(static_cast<unsigned char>(input[pos - 1]));
      const bool after = pos < input.size() && is_word_char(static_cast<unsigned char>(input[pos]));
      return (before != after) == (kind == 'b');
    }
  }
}

// The ordered run: a list of threads in priority order, each with its capture slots.
class ThreadList {
 public:
  ThreadList(std::size_t program_size, std::size_t slots)
      : dense_(program_size), sparse_(program_size), slots_(slots), captures_(program_size * slots) {}
  void clear() { size_ = 0; }
  bool contains(std::uint32_t pc) const { return sparse_[pc] < size_ && dense_[sparse_[pc]] == pc; }
  std::size_t insert(std::uint32_t pc) {
    sparse_[pc] = static_cast<std::uint32_t>(size_);
    dense_[size_] = pc;
    return size_++;
  }
  std::size_t size() const { return size_; }
  std::uint32_t pc_at(std::size_t i) const { return dense_[i]; }
  std::size_t* captures_at(std::size_t i) { return captures_.data() + i * slots_; }

 private:
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint32_t> sparse_;
  std::size_t slots_;
  std::vector<std::size_t> captures_;
  std::size_t size_ = 0;
};

constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

void add_ordered(const Engine& e, std::string_view input, ThreadList& list, std::uint32_t pc, std::size_t pos,
                 std::size_t* captures, std::size_t slots) {
  for (;;) {
    if (list.contains(pc)) return;
    const std::size_t at = list.insert(pc);
    const Inst& inst = e.program[pc];
    switch (inst.op) {
      case Inst::kJmp:
        pc = inst.x;
        continue;
      case Inst::kSplit:
        add_ordered(e, input, list, inst.x, pos, captures, slots);
        pc = inst.y;
        continue;
      case Inst::kSave: {
        const std::size_t old = captures[inst.x];
        captures[inst.x] = pos;
        add_ordered(e, input, list, pc + 1, pos, captures, slots);
        captures[inst.x] = old;
        return;
      }
      case Inst::kAssert:
        if (!assertion_holds(inst.c, input, pos)) return;
        pc = pc + 1;
        continue;
      case Inst::kFail:
        return;
      default:
        std::copy(captures, captures + slots, list.captures_at(at));
        return;
    }
  }
}

bool run_ordered(const Engine& e, std::string_view input, std::size_t slots, std::vector<std::size_t>& out) {
  ThreadList current(e.program.size(), slots);
  ThreadList next(e.program.size(), slots);
  std::vector<std::size_t> scratch(slots, kUnset);
  add_ordered(e, input, current, 0, 0, scratch.data(), slots);
  for (std::size_t pos = 0;;) {
    if (current.size() == 0) return false;
    if (pos == input.size()) {
      for (std::size_t i = 0; i < current.size(); ++i) {
        if (e.program[current.pc_at(i)].op != Inst::kMatch) continue;
        out.assign(current.captures_at(i), current.captures_at(i) + slots);
        return true;
      }
      return false;
    }
    const utf8::Sequence d = decode_utf8(input, pos);
    next.clear();
    for (std::size_t i = 0; i < current.size(); ++i) {
      const Inst& inst = e.program[current.pc_at(i)];
      if (!e.matches(inst, d.code_point)) continue;
      std::copy(current.captures_at(i), current.captures_at(i) + slots, scratch.begin());
      add_ordered(e, input, next, inst.x, pos + d.length, scratch.data(), slots);
    }
    std::swap(current, next);
    pos += d.length;
  }
}

// The unordered run for test(): two bit sets of steps, on the stack for programs up to kStackProgram.
constexpr std::size_t kStackProgram = 8192;

struct BitSet {
  std::uint64_t* words;
  std::size_t count;
  bool test_and_set(std::uint32_t pc) {
    std::uint64_t& w = words[pc / 64];
    const std::uint64_t bit = std::uint64_t{1} << (pc % 64);
    if ((w & bit) != 0) return true;
    w |= bit;
    return false;
  }
  void clear() { std::fill(words, words + count, 0); }
};

void add_unordered(const Engine& e, std::string_view input, BitSet& set, std::uint32_t pc, std::size_t pos) {
  for (;;) {
    if (set.test_and_set(pc)) return;
    const Inst& inst = e.program[pc];
    switch (inst.op) {
      case Inst::kJmp:
        pc = inst.x;
        continue;
      case Inst::kSplit:
        add_unordered(e, input, set, inst.x, pos);
        pc = inst.y;
        continue;
      case Inst::kSave:
        pc = pc + 1;
        continue;
      case Inst::kAssert:
        if (!assertion_holds(inst.c, input, pos)) return;
        pc = pc + 1;
        continue;
      default:
        return;
    }
  }
}

template <class F>
void for_each_bit(const BitSet& set, F f) {
  for (std::size_t w = 0; w < set.count; ++w) {
    for (std::uint64_t bits = set.words[w]; bits != 0; bits &= bits - 1) {
      f(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
    }
  }
}

bool run_unordered(const Engine& e, std::string_view input, std::uint64_t* storage, std::size_t words) {
  BitSet current{storage, words};
  BitSet next{storage + words, words};
  current.clear();
  add_unordered(e, input, current, 0, 0);
  for (std::size_t pos = 0;;) {
    if (pos == input.size()) {
      bool matched = false;
      for_each_bit(current, [&](std::uint32_t pc) { matched = matched || e.program[pc].op == Inst::kMatch; });
      return matched;
    }
    const utf8::Sequence d = decode_utf8(input, pos);
    next.clear();
    bool any = false;
    for_each_bit(current, [&](std::uint32_t pc) {
      const Inst& inst = e.program[pc];
      if (!e.matches(inst, d.code_point)) return;
      add_unordered(e, input, next, inst.x, pos + d.length);
      any = true;
    });
    if (!any) return false;
    std::swap(current, next);
    pos += d.length;
  }
}

}  // namespace

struct UrlPatternComponent::Program {
  std::vector<Inst> steps;
  std::vector<CharClass> classes;
};

// ----------------------------------------------------------------------------------------------------
// UrlPatternComponent

UrlPatternComponent::UrlPatternComponent() : regexp_("^$") {
  auto program = std::make_shared<Program>();
  program->steps.push_back(Inst{Inst::kMatch});
  program_ = std::move(program);
}

Result<UrlPatternComponent> UrlPatternComponent::compile(std::string_view pattern, Encoder encoder,
                                                         Options options) {
  Result<std::vector<Token>> tokens = Tokenizer(pattern, /*strict=*/true).run();
  if (!tokens) return Error(tokens.error());
  Result<std::vector<Part>> parts = PatternParser(tokens.value(), encoder, options).run();
  if (!parts) return Error(parts.error());

  UrlPatternComponent c;
  c.ignore_case_ = options.ignore_case;
  c.regexp_ = generate_regular_expression(parts.value(), options);
  c.pattern_ = generate_pattern_string(parts.value(), options);
  for (const Part& p : parts.value()) {
    if (p.type == PartType::kFixedText) continue;
    c.names_.push_back(p.name);
    if (p.type == PartType::kRegexp) c.has_regexp_groups_ = true;
  }
  auto program = std::make_shared<Program>();
  Result<Node> tree = RegexParser(c.regexp_, program->classes, options.ignore_case).run();
  if (!tree) return Error(tree.error());
  Result<std::vector<Inst>> steps = Compiler().run(tree.value());
  if (!steps) return Error(steps.error());
  program->steps = std::move(steps).value();
  c.program_ = std::move(program);
  // The two shapes most components take skip the engine: fixed text alone ("example.com", "8080", "")
  // and fixed text then a full wildcard ("*", "/*", "/api/*").
  const std::vector<Part>& list = parts.value();
  const auto plain_fixed = [](const Part& p) {
    return p.type == PartType::kFixedText && p.modifier == Modifier::kNone;
  };
  c.shape_ = Shape::kGeneral;
  if (std::all_of(list.begin(), list.end(), plain_fixed)) {
    c.shape_ = Shape::kFixedText;
  } else if (list.back().type == PartType::kFullWildcard && list.back().modifier == Modifier::kNone &&
             list.back().suffix.empty() && std::all_of(list.begin(), list.end() - 1, plain_fixed)) {
    c.shape_ = Shape::kFixedTextThenAnything;
  }
  if (c.shape_ != Shape::kGeneral) {
    for (const Part& p : list) c.fixed_text_ += p.type == PartType::kFixedText ? p.value : p.prefix;
  }
  return c;
}

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// What "^(.*)$" accepts: no line terminator (\n, \r, U+2028, U+2029).
bool has_no_line_terminator(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') return false;
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool UrlPatternComponent::test(std::string_view input) const {
  if (shape_ == Shape::kFixedText) {
    return ignore_case_ ? equal_ignoring_ascii_case(input, fixed_text_) : input == fixed_text_;
  }
  if (shape_ == Shape::kFixedTextThenAnything) {
    if (input.size() < fixed_text_.size()) return false;
    const std::string_view head = input.substr(0, fixed_text_.size());
    if (!(ignore_case_ ? equal_ignoring_ascii_case(head, fixed_text_) : head == fixed_text_)) return false;
    return has_no_line_terminator(input.substr(fixed_text_.size()));
  }
  const Engine e{program_->steps, program_->classes, ignore_case_};
  const std::size_t words = (program_->steps.size() + 63) / 64;
  if (program_->steps.size() <= kStackProgram) {
    std::uint64_t storage[2 * kStackProgram / 64];
    return run_unordered(e, input, storage, words);
  }
  std::vector<std::uint64_t> storage(2 * words);
  return run_unordered(e, input, storage.data(), words);
}

bool UrlPatternComponent::exec(std::string_view input,
                               std::vector<std::optional<std::string>>& groups) const {
  groups.clear();
  const Engine e{program_->steps, program_->classes, ignore_case_};
  std::vector<std::size_t> captures;
  if (!run_ordered(e, input, 2 * names_.size(), captures)) return false;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::size_t start = captures[2 * i];
    const std::size_t end = captures[2 * i + 1];
    if (start == kUnset || end == kUnset) {
      groups.emplace_back(std::nullopt);
    } else {
      groups.emplace_back(std::string(input.substr(start, end - start)));
    }
  }
  return true;
}

// ----------------------------------------------------------------------------------------------------
// Canonicalization: each piece of fixed text goes through the URL parser's setters on a dummy URL, as
// the standard's encoding callbacks do.

namespace {

// A URL record with an empty scheme is not special; "fake" stands in for it (a non-special scheme with a
// host, so that every setter applies).
const Url& dummy_url() {
  static const Url url = Url::parse("fake://dummy.test/").value();
  return url;
}

Result<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  Result<Url> parsed = Url::parse(std::string(value) + "://dummy.test");
  if (!parsed) return pattern_error("invalid protocol '" + std::string(value) + "'");
  return std::string(parsed->scheme());
}

Result<std::string> canonicalize_username(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url.set_username(value);
  return std::string(url.username());
}

Result<std::string> canonicalize_password(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url.set_password(value);
  return std::string(url.password());
}

Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  // The hostname setter stops at '/', '?' and '#' and ignores the rest; a pattern that would lose text
  // that way is refused instead.
  if (value.find_first_of("/?#:") != std::string_view::npos) {
    return pattern_error("invalid hostname '" + std::string(value) + "'");
  }
  Url url = dummy_url();
  if (!url.set_hostname(value)) return pattern_error("invalid hostname '" + std::string(value) + "'");
  return std::string(url.hostname());
}

Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!is_hex_digit(c) && c != '[' && c != ']' && c != ':') {
      return pattern_error("invalid IPv6 hostname '" + std::string(value) + "'");
    }
    out += ascii_lower(c);
  }
  return out;
}

Result<std::string> canonicalize_port(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  if (!url.set_port(value)) return pattern_error("invalid port '" + std::string(value) + "'");
  return std::string(url.port());
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value[0] == '/';
  // A relative piece gets a throwaway first segment so that the setter keeps its first characters.
  std::string modified = leading_slash ? "" : "/-";
  modified += value;
  Url url = dummy_url();
  url.set_pathname(modified);
  std::string result(url.pathname());
  if (!leading_slash) result = result.size() > 2 ? result.substr(2) : std::string();
  return result;
}

// An opaque path has no setter: this is the URL parser's opaque-path state applied to the piece.
Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#') break;
    if (c == ' ') {
      const bool before_query_or_fragment =
          i + 1 < value.size() && (value[i + 1] == '?' || value[i + 1] == '#');
      out += before_query_or_fragment ? "%20" : " ";
      continue;
    }
    percent_encode(value.substr(i, 1), PercentEncodeSet::kC0Control, out);
  }
  return out;
}

Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  // The setter drops one leading '?'; the piece keeps its own.
  std::string input = value[0] == '?' ? "?" : "";
  input += value;
  url.set_search(input);
  return std::string(url.query().value_or(""));
}

Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  std::string input = value[0] == '#' ? "#" : "";
  input += value;
  url.set_hash(input);
  return std::string(url.fragment().value_or(""));
}

const UrlPatternComponent::Options kDefaultOptions{};
const UrlPatternComponent::Options kHostnameOptions{'.', '\0', false};

bool matches_special_scheme(const UrlPatternComponent& protocol) {
  return std::any_of(std::begin(kSpecialSchemes), std::end(kSpecialSchemes),
                     [&](std::string_view s) { return protocol.test(s); });
}

// ----------------------------------------------------------------------------------------------------
// Constructor-string parser

using Init = UrlPattern::Init;

enum class State : std::uint8_t {
  kInit,
  kProtocol,
  kAuthority,
  kUsername,
  kPassword,
  kHostname,
  kPort,
  kPathname,
  kSearch,
  kHash,
  kDone,
};

std::size_t component_of(State s) {
  switch (s) {
    case State::kProtocol:
      return UrlPattern::kProtocol;
    case State::kUsername:
      return UrlPattern::kUsername;
    case State::kPassword:
      return UrlPattern::kPassword;
    case State::kHostname:
      return UrlPattern::kHostname;
    case State::kPort:
      return UrlPattern::kPort;
    case State::kPathname:
      return UrlPattern::kPathname;
    case State::kSearch:
      return UrlPattern::kSearch;
    case State::kHash:
      return UrlPattern::kHash;
    default:
      return UrlPattern::kComponentCount;
  }
}

class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::string_view input) : input_(input) {}

  Result<Init> run();

 private:
  template <class... S>
  static bool one_of(State s, S... states) {
    return ((s == states) || ...);
  }
  const Token& safe_token(std::size_t index) const {
    if (index < tokens_.size()) return tokens_[index];
    return tokens_.back();
  }
  bool is_non_special_pattern_char(std::size_t index, char value) const {
    const Token& t = safe_token(index);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokenType::kChar || t.type == TokenType::kEscapedChar ||
           t.type == TokenType::kInvalidChar;
  }
  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, '/') &&
           is_non_special_pattern_char(token_index_ + 2, '/');
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, '@'); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, '/'); }
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index_, '?')) return true;
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const Token& previous = safe_token(token_index_ - 1);
    return !(previous.type == TokenType::kName || previous.type == TokenType::kRegexp ||
             previous.type == TokenType::kClose || previous.type == TokenType::kAsterisk);
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, '#'); }
  bool is_group_open() const { return tokens_[token_index_].type == TokenType::kOpen; }
  bool is_group_close() const { return tokens_[token_index_].type == TokenType::kClose; }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, '['); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, ']'); }

  std::string make_component_string() const {
    const Token& token = tokens_[token_index_];
    const std::size_t start = safe_token(component_start_).index;
    return std::string(input_.substr(start, token.index - start));
  }
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(State s) {
    rewind();
    state_ = s;
  }
  void change_state(State s, std::size_t skip);
  Result<void> compute_protocol_matches_special_scheme();

  std::string_view input_;
  std::vector<Token> tokens_;
  Init result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int hostname_ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_scheme_ = false;
  State state_ = State::kInit;
};

void ConstructorStringParser::change_state(State s, std::size_t skip) {
  if (!one_of(state_, State::kInit, State::kAuthority, State::kDone)) {
    result_[component_of(state_)] = make_component_string();
  }
  if (state_ != State::kInit && s != State::kDone) {
    if (one_of(state_, State::kProtocol, State::kAuthority, State::kUsername, State::kPassword) &&
        one_of(s, State::kPort, State::kPathname, State::kSearch, State::kHash) &&
        !result_[UrlPattern::kHostname]) {
      result_[UrlPattern::kHostname] = "";
    }
    if (one_of(state_, State::kProtocol, State::kAuthority, State::kUsername, State::kPassword,
               State::kHostname, State::kPort) &&
        one_of(s, State::kSearch, State::kHash) && !result_[UrlPattern::kPathname]) {
      result_[UrlPattern::kPathname] = protocol_matches_special_scheme_ ? "/" : "";
    }
    if (one_of(state_, State::kProtocol, State::kAuthority, State::kUsername, State::kPassword,
               State::kHostname, State::kPort, State::kPathname) &&
        s == State::kHash && !result_[UrlPattern::kSearch]) {
      result_[UrlPattern::kSearch] = "";
    }
  }
  state_ = s;
  token_index_ += skip;
  component_start_ = token_index_;
  token_increment_ = 0;
}

Result<void> ConstructorStringParser::compute_protocol_matches_special_scheme() {
  Result<UrlPatternComponent> protocol =
      UrlPatternComponent::compile(make_component_string(), canonicalize_protocol, kDefaultOptions);
  if (!protocol) return Error(protocol.error());
  protocol_matches_special_scheme_ = matches_special_scheme(protocol.value());
  return ok();
}

Result<Init> ConstructorStringParser::run() {
  Result<std::vector<Token>> tokens = Tokenizer(input_, /*strict=*/false).run();
  if (!tokens) return Error(tokens.error());
  tokens_ = std::move(tokens).value();
  while (token_index_ < tokens_.size()) {
    token_increment_ = 1;
    if (tokens_[token_index_].type == TokenType::kEnd) {
      if (state_ == State::kInit) {
        rewind();
        if (is_hash_prefix()) {
          change_state(State::kHash, 1);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else {
          change_state(State::kPathname, 0);
        }
        token_index_ += token_increment_;
        continue;
      }
      if (state_ == State::kAuthority) {
        rewind_and_set_state(State::kHostname);
        token_index_ += token_increment_;
        continue;
      }
      change_state(State::kDone, 0);
      break;
    }
    if (is_group_open()) {
      ++group_depth_;
      token_index_ += token_increment_;
      continue;
    }
    if (group_depth_ > 0) {
      if (is_group_close()) {
        --group_depth_;
      } else {
        token_index_ += token_increment_;
        continue;
      }
    }
    switch (state_) {
      case State::kInit:
        if (is_protocol_suffix()) rewind_and_set_state(State::kProtocol);
        break;
      case State::kProtocol:
        if (is_protocol_suffix()) {
          if (Result<void> r = compute_protocol_matches_special_scheme(); !r) return Error(r.error());
          State next = State::kPathname;
          std::size_t skip = 1;
          if (next_is_authority_slashes()) {
            next = State::kAuthority;
            skip = 3;
          } else if (protocol_matches_special_scheme_) {
            next = State::kAuthority;
          }
          change_state(next, skip);
        }
        break;
      case State::kAuthority:
        if (is_identity_terminator()) {
          rewind_and_set_state(State::kUsername);
        } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
          rewind_and_set_state(State::kHostname);
        }
        break;
      case State::kUsername:
        if (is_password_prefix()) {
          change_state(State::kPassword, 1);
        } else if (is_identity_terminator()) {
          change_state(State::kHostname, 1);
        }
        break;
      case State::kPassword:
        if (is_identity_terminator()) change_state(State::kHostname, 1);
        break;
      case State::kHostname:
        if (is_ipv6_open()) {
          ++hostname_ipv6_bracket_depth_;
        } else if (is_ipv6_close()) {
          --hostname_ipv6_bracket_depth_;
        } else if (is_port_prefix() && hostname_ipv6_bracket_depth_ == 0) {
          change_state(State::kPort, 1);
        } else if (is_pathname_start()) {
          change_state(State::kPathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_hash_prefix()) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kPort:
        if (is_pathname_start()) {
          change_state(State::kPathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_hash_prefix()) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kPathname:
        if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else if (is_hash_prefix()) {
          change_state(State::kHash, 1);
        }
        break;
      case State::kSearch:
        if (is_hash_prefix()) change_state(State::kHash, 1);
        break;
      case State::kHash:
      case State::kDone:
        break;
    }
    token_index_ += token_increment_;
  }
  if (result_[UrlPattern::kHostname] && !result_[UrlPattern::kPort]) result_[UrlPattern::kPort] = "";
  return std::move(result_);
}

// ----------------------------------------------------------------------------------------------------
// Creating a pattern from its parsed components

bool is_absolute_pathname(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  if (p.size() < 2) return false;
  return (p[0] == '\\' || p[0] == '{') && p[1] == '/';
}

bool hostname_pattern_is_ipv6(std::string_view p) {
  if (p.size() < 2) return false;
  if (p[0] == '[') return true;
  return (p[0] == '{' || p[0] == '\\') && p[1] == '[';
}

// The standard's "process a URLPatternInit" for patterns: the base URL fills what the string leaves
// open (never the username or password), and a relative path is resolved against the base's path.
Result<Init> process_init(const Init& init, std::optional<std::string_view> base_url) {
  Init result;
  std::optional<Url> base;
  const auto has = [&](auto... components) { return (init[components].has_value() || ...); };
  if (base_url) {
    Result<Url> parsed = Url::parse(*base_url);
    if (!parsed) return pattern_error("invalid base URL '" + std::string(*base_url) + "'");
    base = std::move(parsed).value();
    if (!has(UrlPattern::kProtocol)) result[UrlPattern::kProtocol] = escape_pattern_string(base->scheme());
    if (!has(UrlPattern::kProtocol, UrlPattern::kHostname)) {
      result[UrlPattern::kHostname] = escape_pattern_string(base->hostname());
    }
    if (!has(UrlPattern::kProtocol, UrlPattern::kHostname, UrlPattern::kPort)) {
      result[UrlPattern::kPort] = std::string(base->port());
    }
    if (!has(UrlPattern::kProtocol, UrlPattern::kHostname, UrlPattern::kPort, UrlPattern::kPathname)) {
      result[UrlPattern::kPathname] = escape_pattern_string(base->pathname());
    }
    if (!has(UrlPattern::kProtocol, UrlPattern::kHostname, UrlPattern::kPort, UrlPattern::kPathname,
             UrlPattern::kSearch)) {
      result[UrlPattern::kSearch] = escape_pattern_string(base->query().value_or(""));
    }
    if (!has(UrlPattern::kProtocol, UrlPattern::kHostname, UrlPattern::kPort, UrlPattern::kPathname,
             UrlPattern::kSearch, UrlPattern::kHash)) {
      result[UrlPattern::kHash] = escape_pattern_string(base->fragment().value_or(""));
    }
  }
  if (const auto& p = init[UrlPattern::kProtocol]) {
    std::string_view v = *p;
    if (!v.empty() && v.back() == ':') v.remove_suffix(1);
    result[UrlPattern::kProtocol] = std::string(v);
  }
  for (std::size_t c :
       {UrlPattern::kUsername, UrlPattern::kPassword, UrlPattern::kHostname, UrlPattern::kPort}) {
    if (init[c]) result[c] = init[c];
  }
  if (const auto& p = init[UrlPattern::kPathname]) {
    std::string pathname = *p;
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname)) {
      const std::string base_path = escape_pattern_string(base->pathname());
      const std::size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    result[UrlPattern::kPathname] = std::move(pathname);
  }
  if (const auto& s = init[UrlPattern::kSearch]) {
    std::string_view v = *s;
    if (!v.empty() && v.front() == '?') v.remove_prefix(1);
    result[UrlPattern::kSearch] = std::string(v);
  }
  if (const auto& h = init[UrlPattern::kHash]) {
    std::string_view v = *h;
    if (!v.empty() && v.front() == '#') v.remove_prefix(1);
    result[UrlPattern::kHash] = std::string(v);
  }
  return result;
}

}  // namespace

struct UrlPattern::Compiled {
  std::array<UrlPatternComponent, kComponentCount> components;
};

Result<UrlPattern::Init> UrlPattern::parse_constructor_string(std::string_view constructor_string) {
  return ConstructorStringParser(constructor_string).run();
}

Result<UrlPattern> UrlPattern::compile_init(const Init& init, std::optional<std::string_view> base_url,
                                            Options options) {
  if (!base_url && !init[kProtocol]) {
    return pattern_error("a relative pattern needs a base URL");
  }
  Result<Init> processed_result = process_init(init, base_url);
  if (!processed_result) return Error(processed_result.error());
  Init& processed = processed_result.value();
  for (auto& component : processed) {
    if (!component) component = "*";
  }
  // The scheme's default port is no port, as in a parsed URL. The standard compares the text as written;
  // comparing the canonical port as well keeps "http://host:080/" and "http://host:80/" alike, which
  // otherwise could never match (a parsed URL drops its default port).
  std::optional<std::string> default_port;
  if (is_special_scheme(*processed[kProtocol])) {
    if (const std::optional<std::uint16_t> p = Url::default_port(*processed[kProtocol])) {
      default_port = std::to_string(*p);
    }
  }
  if (default_port && *processed[kPort] == *default_port) processed[kPort] = "";

  auto compiled = std::make_shared<Compiled>();
  auto& components = compiled->components;
  struct Step {
    Component component;
    UrlPatternComponent::Encoder encoder;
    UrlPatternComponent::Options options;
  };
  const bool ipv6 = hostname_pattern_is_ipv6(*processed[kHostname]);
  const Step first_steps[] = {
      {kProtocol, canonicalize_protocol, kDefaultOptions},
      {kUsername, canonicalize_username, kDefaultOptions},
      {kPassword, canonicalize_password, kDefaultOptions},
      {kHostname, ipv6 ? canonicalize_ipv6_hostname : canonicalize_hostname, kHostnameOptions},
      {kPort, canonicalize_port, kDefaultOptions},
  };
  for (const Step& step : first_steps) {
    Result<UrlPatternComponent> c =
        UrlPatternComponent::compile(*processed[step.component], step.encoder, step.options);
    if (!c) return Error(c.error());
    components[step.component] = std::move(c).value();
  }
  if (default_port && components[kPort].pattern() == *default_port) components[kPort] = UrlPatternComponent();
  UrlPatternComponent::Options compile_options = kDefaultOptions;
  compile_options.ignore_case = options.ignore_case;
  const bool special = matches_special_scheme(components[kProtocol]);
  UrlPatternComponent::Options path_options{'/', '/', options.ignore_case};
  const Step last_steps[] = {
      {kPathname, special ? canonicalize_pathname : canonicalize_opaque_pathname,
       special ? path_options : compile_options},
      {kSearch, canonicalize_search, compile_options},
      {kHash, canonicalize_hash, compile_options},
  };
  for (const Step& step : last_steps) {
    Result<UrlPatternComponent> c =
        UrlPatternComponent::compile(*processed[step.component], step.encoder, step.options);
    if (!c) return Error(c.error());
    components[step.component] = std::move(c).value();
  }
  UrlPattern pattern;
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

Result<UrlPattern> UrlPattern::compile(std::string_view constructor_string,
                                       std::optional<std::string_view> base_url, Options options) {
  Result<Init> init = parse_constructor_string(constructor_string);
  if (!init) return Error(init.error());
  return compile_init(init.value(), base_url, options);
}

const std::string& UrlPattern::pattern(Component c) const noexcept {
  return component(c).pattern();
}

const UrlPatternComponent& UrlPattern::component(Component c) const noexcept {
  static const UrlPatternComponent kEmpty;
  if (compiled_ == nullptr) return kEmpty;
  return compiled_->components[c];
}

bool UrlPattern::has_regexp_groups() const noexcept {
  if (compiled_ == nullptr) return false;
  return std::any_of(compiled_->components.begin(), compiled_->components.end(),
                     [](const UrlPatternComponent& c) { return c.has_regexp_groups(); });
}

namespace {

// The inputs of the eight components of a URL, as views into it.
std::array<std::string_view, UrlPattern::kComponentCount> component_inputs(const Url& url) {
  return {url.scheme(),
          url.username(),
          url.password(),
          url.hostname(),
          url.port(),
          url.pathname(),
          url.query().value_or(std::string_view()),
          url.fragment().value_or(std::string_view())};
}

std::optional<Url> parse_input(std::string_view input, std::optional<std::string_view> base_url) {
  std::optional<Url> base;
  if (base_url) {
    Result<Url> b = Url::parse(*base_url);
    if (!b) return std::nullopt;
    base = std::move(b).value();
  }
  Result<Url> url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return std::nullopt;
  return std::move(url).value();
}

}  // namespace

bool UrlPattern::test(const Url& url) const {
  if (compiled_ == nullptr) return false;
  const auto inputs = component_inputs(url);
  for (std::size_t c = 0; c < kComponentCount; ++c) {
    if (!compiled_->components[c].test(inputs[c])) return false;
  }
  return true;
}

bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
  const std::optional<Url> url = parse_input(input, base_url);
  return url && test(*url);
}

std::optional<UrlPattern::MatchResult> UrlPattern::exec(const Url& url) const {
  if (compiled_ == nullptr) return std::nullopt;
  const auto inputs = component_inputs(url);
  MatchResult result;
  std::vector<std::optional<std::string>> groups;
  for (std::size_t c = 0; c < kComponentCount; ++c) {
    const UrlPatternComponent& component = compiled_->components[c];
    if (!component.exec(inputs[c], groups)) return std::nullopt;
    result[c].input = std::string(inputs[c]);
    for (std::size_t g = 0; g < groups.size(); ++g) result[c].groups[component.group_names()[g]] = groups[g];
  }
  return result;
}

std::optional<UrlPattern::MatchResult> UrlPattern::exec(std::string_view input,
                                                        std::optional<std::string_view> base_url) const {
  const std::optional<Url> url = parse_input(input, base_url);
  if (!url) return std::nullopt;
  return exec(*url);
}

Result<UrlPattern> compile_widened_url_pattern(std::string_view constructor_string) {
  Result<UrlPattern::Init> init = UrlPattern::parse_constructor_string(constructor_string);
  if (!init) return Error(init.error());
  UrlPattern::Init& components = init.value();
  for (std::size_t c : {UrlPattern::kSearch, UrlPattern::kHash}) {
    if (!components[c] || components[c]->empty()) components[c] = "*";
  }
  auto& pathname = components[UrlPattern::kPathname];
  if (!pathname || pathname->empty() || *pathname == "/") pathname = "*";
  return UrlPattern::compile_init(components, std::nullopt);
}

}  // namespace support
