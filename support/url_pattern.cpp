// URL Pattern Standard (https://urlpattern.spec.whatwg.org/): tokenizer, pattern-string parser,
// constructor-string parser, component canonicalization, compiling and matching.
//
// The standard compiles each component to a JavaScript regular expression. Here that expression is
// built as the standard builds it, then compiled and run by support::Regexp rather than by std::regex,
// whose recursive matcher exhausts the stack on long inputs and which allocates on every match.
#include "support/url_pattern.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace support {
namespace {

// ----------------------------------------------------------------------------------------------------
// Text helpers

using ascii::is_digit;
using ascii::to_lower;

bool is_hex_digit(char c) {
  return ascii::hex_digit_value(c) >= 0;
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
    const utf8::Sequence d = utf8::next_at(input_, next_index_);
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

// The regular expression's own bound on groups; checked here first to name the fault in the pattern.
constexpr std::size_t kMaxGroups = Regexp::kMaxGroups;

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
    const bool custom_name = !is_digit(part.name[0]);
    const std::string_view prefix_code_point =
        options.prefix != '\0' ? std::string_view(&options.prefix, 1) : std::string_view();
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != prefix_code_point);
    if (!needs_grouping && custom_name && part.type == PartType::kSegmentWildcard &&
        part.modifier == Modifier::kNone && next != nullptr && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::kFixedText) {
        needs_grouping = is_valid_name_code_point(utf8::next_at(next->value, 0).code_point, false);
      } else {
        needs_grouping = is_digit(next->name[0]);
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
        is_valid_name_code_point(utf8::next_at(part.suffix, 0).code_point, false)) {
      result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_string(part.modifier);
  }
  return result;
}

}  // namespace

// ----------------------------------------------------------------------------------------------------
// UrlPatternComponent

UrlPatternComponent::UrlPatternComponent() : regexp_("^$") {}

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
  Result<Regexp> compiled = Regexp::compile(c.regexp_, {.ignore_case = options.ignore_case});
  if (!compiled) return pattern_error(compiled.error());
  c.matcher_ = std::move(compiled).value();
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
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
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
  return matcher_.full_match(input);
}

bool UrlPatternComponent::exec(std::string_view input,
                               std::vector<std::optional<std::string>>& groups) const {
  groups.clear();
  std::vector<std::optional<std::string_view>> captures;
  if (!matcher_.full_match(input, captures)) return false;
  for (const std::optional<std::string_view>& capture : captures) {
    if (capture) {
      groups.emplace_back(std::string(*capture));
    } else {
      groups.emplace_back(std::nullopt);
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

// A special scheme's host parser: percent-decoding, IDNA, IPv4 forms.
const Url& special_dummy_url() {
  static const Url url = Url::parse("https://dummy.invalid/").value();
  return url;
}

Result<std::string> canonicalize_hostname_on(const Url& dummy, std::string_view value) {
  if (value.empty()) return std::string();
  // The hostname setter stops at '/', '?', '#' and ':' (and, for a special URL, '\\') and ignores the
  // rest; a pattern that would lose text that way is refused instead.
  if (value.find_first_of(dummy.is_special() ? "/?#:\\" : "/?#:") != std::string_view::npos) {
    return pattern_error("invalid hostname '" + std::string(value) + "'");
  }
  Url url = dummy;
  if (!url.set_hostname(value)) return pattern_error("invalid hostname '" + std::string(value) + "'");
  return std::string(url.hostname());
}

// For a protocol pattern that matches a special scheme (including "*"): the host as those schemes
// parse it.
Result<std::string> canonicalize_special_hostname(std::string_view value) {
  return canonicalize_hostname_on(special_dummy_url(), value);
}

// For any other protocol: an opaque host.
Result<std::string> canonicalize_opaque_hostname(std::string_view value) {
  return canonicalize_hostname_on(dummy_url(), value);
}

Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!is_hex_digit(c) && c != '[' && c != ']' && c != ':') {
      return pattern_error("invalid IPv6 hostname '" + std::string(value) + "'");
    }
    out += to_lower(c);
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
  const auto compile_steps = [&](const auto& steps) -> Result<void> {
    for (const Step& step : steps) {
      Result<UrlPatternComponent> c =
          UrlPatternComponent::compile(*processed[step.component], step.encoder, step.options);
      if (!c) return Error(c.error());
      components[step.component] = std::move(c).value();
    }
    return ok();
  };
  const Step protocol_step[] = {{kProtocol, canonicalize_protocol, kDefaultOptions}};
  if (Result<void> r = compile_steps(protocol_step); !r) return Error(r.error());
  // The protocol decides how the host and the path are canonicalized.
  const bool special = matches_special_scheme(components[kProtocol]);
  const bool ipv6 = hostname_pattern_is_ipv6(*processed[kHostname]);
  UrlPatternComponent::Encoder hostname_encoder = canonicalize_opaque_hostname;
  if (ipv6) {
    hostname_encoder = canonicalize_ipv6_hostname;
  } else if (special) {
    hostname_encoder = canonicalize_special_hostname;
  }
  const Step first_steps[] = {
      {kUsername, canonicalize_username, kDefaultOptions},
      {kPassword, canonicalize_password, kDefaultOptions},
      {kHostname, hostname_encoder, kHostnameOptions},
      {kPort, canonicalize_port, kDefaultOptions},
  };
  if (Result<void> r = compile_steps(first_steps); !r) return Error(r.error());
  if (default_port && components[kPort].pattern() == *default_port) components[kPort] = UrlPatternComponent();
  UrlPatternComponent::Options compile_options = kDefaultOptions;
  compile_options.ignore_case = options.ignore_case;
  UrlPatternComponent::Options path_options{'/', '/', options.ignore_case};
  const Step last_steps[] = {
      {kPathname, special ? canonicalize_pathname : canonicalize_opaque_pathname,
       special ? path_options : compile_options},
      {kSearch, canonicalize_search, compile_options},
      {kHash, canonicalize_hash, compile_options},
  };
  if (Result<void> r = compile_steps(last_steps); !r) return Error(r.error());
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
