#include "components/updater/updater.hpp"

#include <array>

#include "components/updater/minisign.hpp"
#include "components/updater/release.hpp"

namespace updater {

namespace {

using support::Error;
using support::Result;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The version text with the bytes 0x00 to 0x1F, 0x7F and "+" percent-encoded.
std::string encode_version(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c == 0x7F || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string too_large(std::string_view what, std::uint64_t limit) {
  return std::string(what) + " exceeds the size limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

Result<Updater> create(const Settings& settings, const support::semver::Version& current_version,
                       Environment environment) {
  if (settings.endpoints.empty()) return Error(std::string(kNoEndpoints));
  if (!environment.executable) return Error(environment.executable.error());
  auto bundle = bundle_path(*environment.executable);
  if (!bundle) return Error(std::string(kNoBundle));

  Updater updater;
  updater.settings = settings;
  updater.current_version = current_version;
  updater.platform = std::move(environment.platform);
  updater.bundle_path = std::move(*bundle);
  updater.request.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  updater.request.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  updater.request.allow_http = settings.dangerous_insecure_transport_protocol;
  updater.request.trust_anchor_file = std::move(environment.trust_anchor_file);
  return updater;
}

Result<support::Url> endpoint_url(const support::Url& endpoint, const support::semver::Version& version,
                                  const PlatformValues& platform) {
  const std::string version_text = encode_version(version.to_string());
  const std::array<std::pair<std::string_view, std::string_view>, 4> values = {{
      {"current_version", version_text},
      {"target", platform.target},
      {"arch", platform.arch},
      {"bundle_type", platform.bundle_kind},
  }};
  std::string text(endpoint.href());
  for (const auto& [name, value] : values) replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", value);
  return support::Url::parse(text);
}

bool is_newer(const support::semver::Version& release, const support::semver::Version& current) {
  return support::semver::compare(release, current) == std::strong_ordering::greater;
}

Result<std::optional<UpdateRecord>> check(const Updater& updater, std::stop_token stop) {
  std::optional<std::string> remembered;
  std::optional<std::pair<Release, nlohmann::json>> found;

  for (const auto& endpoint : updater.settings.endpoints) {
    auto url = endpoint_url(endpoint, updater.current_version, updater.platform);
    if (!url) return Error(url.error());

    std::string body;
    http::Failure failure = http::Failure::kNone;
    http::Request request;
    request.url = std::string(url->href());
    request.accept = "application/json";
    request.settings = &updater.request;
    request.failure = &failure;
    request.stop = stop;
    std::optional<std::uint64_t> announced;
    request.on_head = [&](const http::Head& head) { announced = head.content_length; };
    request.on_chunk = [&](std::string_view chunk) {
      if (announced && *announced > kMaxReleaseBytes) return false;
      if (body.size() + chunk.size() > kMaxReleaseBytes) return false;
      body.append(chunk);
      return true;
    };
    request.stop_reason = [] { return too_large("the response body", kMaxReleaseBytes); };

    auto head = http::get(request);
    if (!head) {
      if (failure == http::Failure::kNoResponse) {
        remembered = head.error();
        continue;
      }
      return Error(head.error());
    }
    if (head->status == 204) return std::optional<UpdateRecord>();
    if (head->status < 200 || head->status > 299) continue;

    auto json = parse_json(body);
    if (!json) return Error(json.error());
    auto release = read_release(*json);
    if (!release) {
      remembered = release.error();
      continue;
    }
    remembered.reset();
    found.emplace(std::move(release).value(), std::move(json).value());
    break;
  }
  if (remembered) return Error(*remembered);
  if (!found) return Error(std::string(kNoValidRelease));

  auto& [release, raw] = *found;
  auto chosen = choose_download(release, updater.platform.platform_keys());
  if (!chosen) return Error(chosen.error());
  if (!is_newer(release.version, updater.current_version)) return std::optional<UpdateRecord>();

  UpdateRecord record;
  record.version = release.version.to_string();
  record.current_version = updater.current_version.to_string();
  record.notes = release.notes;
  record.date = release.pub_date;
  record.target = updater.platform.target;
  record.download_url = std::move(chosen->url);
  record.signature = std::move(chosen->signature);
  record.raw_release = std::move(raw);
  record.pubkey = updater.settings.pubkey;
  record.request = updater.request;
  record.bundle_path = updater.bundle_path;
  return std::optional<UpdateRecord>(std::move(record));
}

Result<std::vector<std::uint8_t>> download(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                           const FinishCallback& on_finish, std::stop_token stop) {
  std::vector<std::uint8_t> buffer;
  std::optional<std::uint64_t> total;
  http::Request request;
  request.url = std::string(record.download_url.href());
  request.accept = "application/octet-stream";
  request.settings = &record.request;
  request.stop = std::move(stop);
  request.on_head = [&](const http::Head& head) {
    total = head.content_length;
    // A lying header must not commit memory: reserve at most 128 MiB up front, grow beyond as it arrives.
    if (total && *total <= kMaxPackageBytes)
      buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total, 128ull << 20)));
  };
  request.on_chunk = [&](std::string_view chunk) {
    if ((total && *total > kMaxPackageBytes) || buffer.size() + chunk.size() > kMaxPackageBytes) return false;
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  request.stop_reason = [] { return too_large("the package", kMaxPackageBytes); };

  auto head = http::get(request);
  if (!head) return Error(head.error());
  if (head->status < 200 || head->status > 299)
    return Error("`Download request failed with status: " + http::status_text(head->status) + "`");
  if (on_finish) on_finish();
  if (auto verified = minisign::verify(buffer, record.pubkey, record.signature); !verified)
    return Error(verified.error());
  return buffer;
}

}  // namespace updater
