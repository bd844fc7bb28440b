#include "shell/json_reader.hpp"

#include <optional>
#include <string>

namespace shell::json {
namespace {

using nlohmann::json;

// Counts the open arrays and objects; past the limit it stops the parser, which then returns false.
class DepthGuard {
 public:
  bool open() {
    if (depth_ == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  void close() { --depth_; }
  bool too_deep() const { return too_deep_; }

 private:
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// The library's own value builder with the guard in front of it. The parser walks the text with a loop,
// not by recursion, so the guard is the only depth that matters.
class Builder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit Builder(json& out) : json_sax_dom_parser(out, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t size) { return guard.open() && json_sax_dom_parser::start_object(size); }
  bool end_object() {
    guard.close();
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t size) { return guard.open() && json_sax_dom_parser::start_array(size); }
  bool end_array() {
    guard.close();
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    message = error.what();
    return false;
  }

  DepthGuard guard;
  std::string message;
};

// The same walk that keeps nothing.
class Checker : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return guard.open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    guard.close();
    return true;
  }
  bool start_array(std::size_t) override { return guard.open(); }
  bool end_array() override {
    guard.close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    message = error.what();
    return false;
  }

  DepthGuard guard;
  std::string message;
};

template <class Handler>
std::optional<std::string> walk(std::string_view text, Handler& handler) {
  // strict: trailing text after the value is an error, as with json::parse.
  if (json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  if (handler.guard.too_deep()) return std::string(kTooDeep);
  return std::move(handler.message);
}

}  // namespace

support::Result<nlohmann::json> parse(std::string_view text) {
  json value;
  Builder builder(value);
  if (auto error = walk(text, builder)) return support::Error(std::move(*error));
  return value;
}

support::Result<void> check(std::string_view text) {
  Checker checker;
  if (auto error = walk(text, checker)) return support::Error(std::move(*error));
  return {};
}

}  // namespace shell::json
