#include "components/updater/release.hpp"

#include <array>

#include "components/updater/json_text.hpp"

namespace updater {

namespace {

using support::Error;
using support::Result;

struct TooDeep {};

Result<std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return Error(json_text::invalid_type(value, "a string"));
  return value.get<std::string>();
}

// A string or null; null and absent alike give nothing.
Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return Error(text.error());
  return std::optional<std::string>(std::move(text).value());
}

Result<support::Url> read_url(const nlohmann::json& value) {
  auto text = read_string(value);
  if (!text) return Error(text.error());
  auto url = support::Url::parse(*text);
  if (!url) return Error(json_text::invalid_value("url", url.error()));
  return url;
}

Result<support::semver::Version> read_version(const nlohmann::json& value) {
  auto text = read_string(value);
  if (!text) return Error(text.error());
  auto version = support::semver::parse_release(*text);
  if (!version) return Error(json_text::invalid_value("version", version.error()));
  return version;
}

Result<PlatformEntry> read_platform_entry(const nlohmann::json& value) {
  if (!value.is_object())
    return Error(json_text::invalid_type(value, "an object with `url` and `signature`"));
  std::optional<std::string> signature;
  std::optional<support::Url> url;
  // Name order, as for the record itself: `signature` before `url`.
  if (auto it = value.find("signature"); it != value.end()) {
    auto text = read_string(*it);
    if (!text) return Error(text.error());
    signature = std::move(text).value();
  }
  if (auto it = value.find("url"); it != value.end()) {
    auto parsed = read_url(*it);
    if (!parsed) return Error(parsed.error());
    url = std::move(parsed).value();
  }
  if (!signature) return Error(json_text::missing_field("signature"));
  if (!url) return Error(json_text::missing_field("url"));
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

Result<std::optional<std::map<std::string, PlatformEntry>>> read_platforms(const nlohmann::json& value) {
  using Map = std::map<std::string, PlatformEntry>;
  if (value.is_null()) return std::optional<Map>();
  if (!value.is_object()) return Error(json_text::invalid_type(value, "an object of platform entries"));
  Map map;
  for (const auto& [key, entry] : value.items()) {
    auto read = read_platform_entry(entry);
    if (!read) return Error(read.error());
    map.emplace(key, std::move(read).value());
  }
  return std::optional<Map>(std::move(map));
}

// One member's value into its field of `release`.
enum class Member { kVersion, kNotes, kPubDate, kPlatforms, kUrl, kSignature };

Result<void> read_member(Member member, const nlohmann::json& value, Release& release) {
  switch (member) {
    case Member::kVersion: {
      auto version = read_version(value);
      if (!version) return Error(version.error());
      release.version = std::move(version).value();
      return {};
    }
    case Member::kNotes: {
      auto notes = read_optional_string(value);
      if (!notes) return Error(notes.error());
      release.notes = std::move(notes).value();
      return {};
    }
    case Member::kPubDate: {
      auto text = read_optional_string(value);
      if (!text) return Error(text.error());
      if (*text) {
        auto date = support::rfc3339::parse(**text);
        if (!date) return Error(json_text::invalid_value("pub_date", date.error()));
        release.pub_date = *date;
      }
      return {};
    }
    case Member::kPlatforms: {
      auto platforms = read_platforms(value);
      if (!platforms) return Error(platforms.error());
      release.platforms = std::move(platforms).value();
      return {};
    }
    case Member::kUrl: {
      if (value.is_null()) return {};
      auto url = read_url(value);
      if (!url) return Error(url.error());
      release.url = std::move(url).value();
      return {};
    }
    case Member::kSignature: {
      auto signature = read_optional_string(value);
      if (!signature) return Error(signature.error());
      release.signature = std::move(signature).value();
      return {};
    }
  }
  return {};
}

Result<Release> finish(Release release) {
  if (!release.platforms) {
    if (!release.url) return Error("the `url` field was not set on the updater response");
    if (!release.signature) return Error("the `signature` field was not set on the updater response");
  }
  return release;
}

Result<Release> read_object(const nlohmann::json& record) {
  Release release;
  bool have_version = false;
  // nlohmann's objects iterate in name order.
  for (const auto& [name, value] : record.items()) {
    std::optional<Member> member;
    if (name == "version" || name == "name") {
      if (have_version) return Error(json_text::duplicate_field("version"));
      have_version = true;
      member = Member::kVersion;
    } else if (name == "notes") {
      member = Member::kNotes;
    } else if (name == "pub_date") {
      member = Member::kPubDate;
    } else if (name == "platforms") {
      member = Member::kPlatforms;
    } else if (name == "url") {
      member = Member::kUrl;
    } else if (name == "signature") {
      member = Member::kSignature;
    }
    if (!member) continue;
    if (auto read = read_member(*member, value, release); !read) return Error(read.error());
  }
  if (!have_version) return Error(json_text::missing_field("version"));
  return finish(std::move(release));
}

Result<Release> read_array(const nlohmann::json& record) {
  if (record.size() != 6)
    return Error("invalid length " + std::to_string(record.size()) + ", expected an array of six elements");
  constexpr std::array<Member, 6> kOrder = {Member::kVersion,   Member::kNotes, Member::kPubDate,
                                            Member::kPlatforms, Member::kUrl,   Member::kSignature};
  Release release;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (auto read = read_member(kOrder[i], record[i], release); !read) return Error(read.error());
  }
  return finish(std::move(release));
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view body) {
  nlohmann::json::parser_callback_t refuse_deep = [](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    auto value = nlohmann::json::parse(body.begin(), body.end(), refuse_deep, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error(std::string(kDecodeError));
    return value;
  } catch (const TooDeep&) {
    return Error(std::string(kDecodeError));
  }
}

Result<Release> read_release(const nlohmann::json& record) {
  if (record.is_object()) return read_object(record);
  if (record.is_array()) return read_array(record);
  return Error(json_text::invalid_type(record, "a release record (an object or an array of six elements)"));
}

Result<Download> choose_download(const Release& release, const std::vector<std::string>& keys) {
  if (!release.platforms) return Download{*release.url, *release.signature};
  for (const auto& key : keys) {
    if (auto it = release.platforms->find(key); it != release.platforms->end())
      return Download{it->second.url, it->second.signature};
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + keys[i] + "\"";
  }
  list += "]";
  return Error("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace updater
