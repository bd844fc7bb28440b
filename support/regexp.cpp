// The engine: a parser from the expression's text to a tree, a compiler from the tree to the steps of
// a Pike VM, and two runs of those steps. The capturing run keeps a list of threads in priority order,
// each with its capture slots, so the first thread to match carries the captures JavaScript would
// report; the plain run keeps two bit sets of steps. JavaScript rejects a quantified iteration that
// matches the empty string; the same holds here by giving every such loop body a copy that can only
// exit after consuming something.
#include "support/regexp.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace support {
namespace {

using ascii::hex_digit_value;
using ascii::is_digit;
using ascii::to_lower;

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
constexpr std::size_t kMaxGroups = Regexp::kMaxGroups;
constexpr std::size_t kMaxRepeat = Regexp::kMaxRepeat;
constexpr std::size_t kMaxNesting = Regexp::kMaxNesting;
constexpr std::size_t kMaxProgram = Regexp::kMaxSteps;

// A set of code points: ASCII by bit, the rest by whether JavaScript counts them as white space.
struct CharClass {
  std::uint64_t ascii[2];
  bool non_ascii_space;
  bool non_ascii_other;
};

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
  switch (to_lower(e)) {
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

  std::size_t group_count() const noexcept { return captures_; }

  Result<Node> run() {
    Result<Node> n = disjunction();
    if (!n) return n;
    if (i_ < s_.size()) return invalid("unbalanced ')'");
    return n;
  }

 private:
  Error invalid(std::string_view what) const {
    return Error("invalid regular expression: " + std::string(what));
  }
  Error unsupported(std::string_view what) const {
    return Error("unsupported in a regular expression: " + std::string(what));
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
        while (j < s_.size() && is_digit(s_[j])) {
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
        if (captures_ == kMaxGroups) {
          return unsupported("more than " + std::to_string(Regexp::kMaxGroups) + " groups");
        }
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
    const utf8::Sequence d = utf8::next_at(s_, i_);
    i_ += d.length;
    return literal(d.code_point);
  }

  Node literal(char32_t c) {
    if (ignore_case_ && c < 0x80 && is_word_char(c) &&
        to_lower(static_cast<char>(c)) != static_cast<char>(c)) {
      c = static_cast<char32_t>(to_lower(static_cast<char>(c)));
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
      const int digit = hex_digit_value(s_[i_ + k]);
      if (digit < 0) return invalid("incomplete escape");
      value = value * 16 + static_cast<char32_t>(digit);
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
      if (i_ + 2 < s_.size() && is_digit(s_[i_ + 2])) return invalid("octal escape");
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
        if (i_ + 2 < s_.size() && is_digit(s_[i_ + 2])) return Error(invalid("octal escape"));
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
    const utf8::Sequence d = utf8::next_at(s_, i_);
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
    // Under the "i" flag a negated class refuses both cases of what it lists, so the case folding comes
    // before the negation.
    if (negated) k = class_negate(ignore_case_ ? class_fold_case(k) : k);
    return leaf(Node::kClass, 0, add_class(k));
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

// One step of the automaton.
struct Inst {
  enum Op : std::uint8_t { kChar, kClass, kDot, kSplit, kJmp, kSave, kReset, kAssert, kFail, kMatch };
  Op op = kMatch;
  char32_t c = 0;       // kChar: the code point; kAssert: '^', '$', 'b', 'B'
  std::uint32_t x = 0;  // steps that consume: the next step; kSplit (preferred), kJmp: target; kSave: slot;
                        // kReset: first slot
  std::uint32_t y = 0;  // kSplit: the other target; kClass: which class; kReset: one past the last slot
};

// The capture slots of the groups inside `n`, as [first, last); empty when it holds none.
std::pair<std::uint32_t, std::uint32_t> capture_slots(const Node& n) {
  std::pair<std::uint32_t, std::uint32_t> slots{kUnbounded, 0};
  if (n.kind == Node::kCapture) slots = {2 * n.index, 2 * n.index + 2};
  for (const Node& child : n.children) {
    const auto inner = capture_slots(child);
    if (inner.first >= inner.second) continue;
    slots.first = std::min(slots.first, inner.first);
    slots.second = std::max(slots.second, inner.second);
  }
  return slots;
}

bool consumes(Inst::Op op) {
  return op == Inst::kChar || op == Inst::kClass || op == Inst::kDot;
}

class Compiler {
 public:
  Result<std::vector<Inst>> run(const Node& root) {
    emit_node(root);
    emit({Inst::kMatch});
    if (too_large_) {
      return Error("unsupported in a regular expression: more than " + std::to_string(kMaxProgram) +
                   " steps");
    }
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

  // JavaScript clears the captures of the groups inside a quantified body at the start of each iteration.
  void emit_reset(std::pair<std::uint32_t, std::uint32_t> slots) {
    if (slots.first < slots.second) emit({Inst::kReset, 0, slots.first, slots.second});
  }

  void emit_repeat(const Node& n) {
    const Node& body = n.children[0];
    const auto slots = capture_slots(body);
    for (std::uint32_t k = 0; k < n.min; ++k) {
      emit_reset(slots);
      emit_node(body);
    }
    const bool empty_possible = nullable(body);
    if (n.max == kUnbounded) {
      const std::uint32_t split = emit({Inst::kSplit});
      patch(split, n.greedy, pc());
      emit_reset(slots);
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
      emit_reset(slots);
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
        if (ignore_case && c < 0x80) c = static_cast<char32_t>(to_lower(static_cast<char>(c)));
        return c == inst.c;
      case Inst::kClass:
        return class_has(classes[inst.y], c);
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
      case Inst::kReset: {
        const std::vector<std::size_t> old(captures + inst.x, captures + inst.y);
        std::fill(captures + inst.x, captures + inst.y, kUnset);
        add_ordered(e, input, list, pc + 1, pos, captures, slots);
        std::copy(old.begin(), old.end(), captures + inst.x);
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
    const utf8::Sequence d = utf8::next_at(input, pos);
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
      case Inst::kReset:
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
    const utf8::Sequence d = utf8::next_at(input, pos);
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

struct Regexp::Program {
  std::vector<Inst> steps;
  std::vector<CharClass> classes;
  std::size_t groups = 0;
  bool ignore_case = false;
};

Regexp::Regexp() {
  auto program = std::make_shared<Program>();
  program->steps.push_back(Inst{Inst::kMatch});
  program_ = std::move(program);
}

Result<Regexp> Regexp::compile(std::string_view source, Options options) {
  auto program = std::make_shared<Program>();
  program->ignore_case = options.ignore_case;
  RegexParser parser(source, program->classes, options.ignore_case);
  Result<Node> tree = parser.run();
  if (!tree) return Error(tree.error());
  Result<std::vector<Inst>> steps = Compiler().run(tree.value());
  if (!steps) return Error(steps.error());
  program->steps = std::move(steps).value();
  program->groups = parser.group_count();
  Regexp r;
  r.program_ = std::move(program);
  return r;
}

std::size_t Regexp::group_count() const noexcept {
  return program_->groups;
}

bool Regexp::full_match(std::string_view input) const {
  const Engine e{program_->steps, program_->classes, program_->ignore_case};
  const std::size_t words = (program_->steps.size() + 63) / 64;
  if (program_->steps.size() <= kStackProgram) {
    std::uint64_t storage[2 * kStackProgram / 64];
    return run_unordered(e, input, storage, words);
  }
  std::vector<std::uint64_t> storage(2 * words);
  return run_unordered(e, input, storage.data(), words);
}

bool Regexp::full_match(std::string_view input, std::vector<std::optional<std::string_view>>& groups) const {
  groups.clear();
  const Engine e{program_->steps, program_->classes, program_->ignore_case};
  std::vector<std::size_t> captures;
  if (!run_ordered(e, input, 2 * program_->groups, captures)) return false;
  for (std::size_t i = 0; i < program_->groups; ++i) {
    const std::size_t start = captures[2 * i];
    const std::size_t end = captures[2 * i + 1];
    if (start == kUnset || end == kUnset) {
      groups.emplace_back(std::nullopt);
    } else {
      groups.emplace_back(input.substr(start, end - start));
    }
  }
  return true;
}

}  // namespace support
