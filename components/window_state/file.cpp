/*
 * Converts the window-state map to and from its JSON text, and moves that text between disk and
 * memory. Parsing feeds the nlohmann SAX parser into Reader, a state machine that moves from
 * document to label map to record to done, checks each record member through assign as it arrives,
 * and collects finished records into a StateMap. Serializing builds an ordered JSON object so that
 * each record's members come out in kMembers order. read_file turns every failure into an empty
 * map, while write_file reports its failures and writes through a temporary file that is then
 * renamed over the target.
 */
#include "components/window_state/file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace window_state {

namespace {

namespace fs = std::filesystem;

// The members of a record, in their order.
constexpr std::array<std::string_view, 10> kMembers = {
    "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"};

using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, bool>;

// Sets member `index` of the record from a JSON scalar; false when the value does not fit its type.
bool assign(WindowRecord& r, std::size_t index, const Value& value) {
  // Accepts signed or unsigned JSON integers within [low, high], since nlohmann reports
  // non-negative integers as unsigned and negative ones as signed. For width, 5000000000 is above
  // kU32 and -1 is below 0, so both give nothing.
  auto as_range = [&](std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      if (*u > static_cast<std::uint64_t>(high)) return std::nullopt;
      return static_cast<std::int64_t>(*u);
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      if (*i < low || *i > high) return std::nullopt;
      return *i;
    }
    // Null, strings and binary values arrive as monostate and are rejected here.
    return std::nullopt;
  };
  auto as_bool = [&]() -> std::optional<bool> {
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    return std::nullopt;
  };
  constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
  // The index ranges follow kMembers: 0 and 1 are the sizes, 2 to 5 the positions and 6 to 9 the
  // flags, so index 4 lands on signed_fields[2], which is prev_x.
  std::uint32_t* unsigned_fields[] = {&r.width, &r.height};
  std::int32_t* signed_fields[] = {&r.x, &r.y, &r.prev_x, &r.prev_y};
  bool* flags[] = {&r.maximized, &r.visible, &r.decorated, &r.fullscreen};
  if (index < 2) {
    auto v = as_range(0, kU32);
    if (!v) return false;
    *unsigned_fields[index] = static_cast<std::uint32_t>(*v);
  } else if (index < 6) {
    auto v = as_range(kI32Min, kI32Max);
    if (!v) return false;
    *signed_fields[index - 2] = static_cast<std::int32_t>(*v);
  } else {
    auto v = as_bool();
    if (!v) return false;
    *flags[index - 6] = *v;
  }
  return true;
}

// Builds the label map from the parser's events, so that a member named twice in a record is seen (a
// document reader keeps only the last one).
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Records finished so far, keyed by label; it is read once sax_parse has returned.
  StateMap map;
  // Holds only the first failure message. It stays empty when the parser stopped without giving a
  // handler's reason.
  std::string error;

  bool null() override { return scalar(std::monostate{}); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(static_cast<std::int64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<std::uint64_t>(v)); }
  // A float is marked so that scalar rejects it for a known member; inside an ignored member it is
  // still accepted.
  bool number_float(number_float_t, const string_t&) override { return scalar(std::monostate{}, true); }
  bool string(string_t&) override { return scalar(std::monostate{}); }
  bool binary(binary_t&) override { return scalar(std::monostate{}); }

  bool start_object(std::size_t) override {
    // Inside an ignored member's value, each nested container only deepens skip_. The matching
    // decrement happens in end_object or end_array.
    if (skip_ > 0) return ++skip_, true;
    switch (level_) {
      case Level::kDocument:
        // The top-level object is the label map, and each of its keys is a window label.
        level_ = Level::kLabels;
        return true;
      case Level::kLabels:
        if (!label_) return fail("a label without a record");
        begin_record(Form::kObject);
        return true;
      case Level::kRecord:
        if (form_ == Form::kObject && !member_) return ++skip_, true;  // the value of an ignored member
        // A nested container inside an array record, or under a known member, is an error.
        return fail("a record member that is not a number or a boolean");
      case Level::kDone:
        break;
    }
    return fail("text after the document");
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    switch (level_) {
      case Level::kDocument:
        return fail("the document is not an object");
      case Level::kLabels:
        if (!label_) return fail("a label without a record");
        begin_record(Form::kArray);
        return true;
      case Level::kRecord:
        if (form_ == Form::kObject && !member_) return ++skip_, true;
        return fail("a record member that is not a number or a boolean");
      case Level::kDone:
        break;
    }
    return fail("text after the document");
  }
  bool key(string_t& name) override {
    if (skip_ > 0) return true;
    if (level_ == Level::kLabels) {
      label_ = std::move(name);
      return true;
    }
    // In a record object.
    member_.reset();
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (name != kMembers[i]) continue;
      // seen_ is set only after a value has been accepted, so a repeated name such as
      // {"x":1,"x":2} fails here.
      if (seen_[i]) return fail("duplicate field `" + name + "`");
      member_ = i;
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    if (level_ == Level::kLabels) {
      level_ = Level::kDone;
      return true;
    }
    // Every member must have been accepted; a record without "fullscreen" fails with missing field
    // `fullscreen`.
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (!seen_[i]) return fail("missing field `" + std::string(kMembers[i]) + "`");
    }
    return end_record();
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    // An array record must hold exactly ten values. Nine values give "a record array with 9
    // elements", and an eleventh value already fails in scalar.
    if (next_ != kMembers.size()) return fail("a record array with " + std::to_string(next_) + " elements");
    return end_record();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  // kDocument comes before the top object, kLabels between records, kRecord inside one record, and
  // kDone after the top object closes.
  enum class Level { kDocument, kLabels, kRecord, kDone };
  enum class Form { kObject, kArray };

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // Resets every per-record field so that nothing from the previous record carries into the next
  // one.
  void begin_record(Form form) {
    level_ = Level::kRecord;
    form_ = form;
    record_ = WindowRecord{};
    seen_.fill(false);
    member_.reset();
    next_ = 0;
  }
  bool end_record() {
    // A label named twice keeps its last record, as a map does.
    map.insert_or_assign(std::move(*label_), record_);
    label_.reset();
    level_ = Level::kLabels;
    return true;
  }
  bool scalar(const Value& value, bool is_float = false) {
    if (skip_ > 0) return true;
    switch (level_) {
      case Level::kDocument:
        return fail("the document is not an object");
      case Level::kLabels:
        return fail("a record that is neither an object nor an array");
      case Level::kDone:
        return fail("text after the document");
      case Level::kRecord:
        break;
    }
    std::size_t index;
    if (form_ == Form::kArray) {
      if (next_ >= kMembers.size()) return fail("a record array with more than ten elements");
      // In an array record, a value's position gives its member.
      index = next_++;
    } else {
      if (!member_) return true;  // an ignored member
      index = *member_;
      member_.reset();
    }
    // For example, "width": 1.5 and "width": -3 both fail with an invalid value for `width`.
    if (is_float || !assign(record_, index, value)) {
      return fail("an invalid value for `" + std::string(kMembers[index]) + "`");
    }
    seen_[index] = true;
    return true;
  }

  Level level_ = Level::kDocument;
  Form form_ = Form::kObject;
  std::optional<std::string> label_;
  WindowRecord record_;
  // One flag per kMembers entry, set when that member's value has been accepted.
  std::array<bool, kMembers.size()> seen_{};
  // The index of the known member whose key was just read; it is empty for an unknown key.
  std::optional<std::size_t> member_;
  std::size_t next_ = 0;
  std::size_t skip_ = 0;  // nesting inside the value of an ignored member
};

// Uses HOME only when it is an absolute path, and otherwise the home folder in the password
// database for the real user; gives nothing when neither is absolute.
std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home);
  if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir == '/') {
    return fs::path(account->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

support::Result<StateMap> parse(std::string_view text) {
  Reader reader;
  // sax_parse returns false as soon as a handler does, and the partial map is then discarded.
  const bool ok = nlohmann::json::sax_parse(text, &reader);
  if (!ok) return support::Error(reader.error.empty() ? std::string("malformed window state") : reader.error);
  return std::move(reader.map);
}

std::string serialize(const StateMap& map) {
  // ordered_json keeps insertion order, so members follow kMembers while labels follow the map's
  // sorted order.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, r] : map) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["width"] = r.width;
    record["height"] = r.height;
    record["x"] = r.x;
    record["y"] = r.y;
    record["prev_x"] = r.prev_x;
    record["prev_y"] = r.prev_y;
    record["maximized"] = r.maximized;
    record["visible"] = r.visible;
    record["decorated"] = r.decorated;
    record["fullscreen"] = r.fullscreen;
    root[label] = std::move(record);
  }
  return root.dump(2);
}

std::optional<fs::path> default_folder(std::string_view identifier) {
  auto home = home_folder();
#ifdef __APPLE__
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(identifier);
#else
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, which falls back to ~/.config.
  if (config && *config == '/') return fs::path(config) / std::string(identifier);
  if (!home) return std::nullopt;
  return *home / ".config" / std::string(identifier);
#endif
}

StateMap read_file(const fs::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  // A missing or unreadable file reads as an empty map.
  if (!in) return {};
  std::string text;
  std::array<char, 8192> buffer;
  bool failed = false;
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    text.append(buffer.data(), n);
    // A short read means end of file or an error. ferror tells the two apart, and an error
    // discards all the text read so far.
    if (n < buffer.size()) {
      failed = std::ferror(in) != 0;
      break;
    }
  }
  std::fclose(in);
  if (failed) return {};
  auto map = parse(text);
  // Malformed text also counts as no saved state.
  return map ? std::move(map).value() : StateMap{};
}

support::Result<void> write_file(const fs::path& file, const StateMap& map) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, and an existing folder is not an
  // error.
  fs::create_directories(file.parent_path(), error);
  if (error) return support::Error(error.message());
  // The temporary file sits in the same folder so that the rename stays on one file system.
  // mkstemp rewrites the six X characters in place, which is why the string is mutable.
  std::string temporary = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return support::Error(std::strerror(errno));
  const std::string text = serialize(map);
  std::string_view rest = text;
  bool written = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // An interrupted write is retried, and a write of zero bytes counts as a failure so that the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Kept before close, since close can overwrite errno.
  const int saved = errno;
  if (::close(fd) != 0) written = false;
  // The temporary file is removed on any failure, so the target keeps its earlier content.
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string why = std::strerror(written ? errno : saved);
    (void)::unlink(temporary.c_str());
    return support::Error(why);
  }
  return support::ok();
}

}  // namespace window_state
