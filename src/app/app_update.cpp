/*
 * Asks a service for the latest version, compares it with the running one and reports the outcome
 * as JSON; separately, it picks the page to open for the user. check_app_update sends the request,
 * sorts the answer by status and leaves the body to update_info_from_body, which decides through
 * compare_versions. Opening goes through website_to_open, which falls back to the site root for an
 * address that does not match it.
 */
#include "app/app_update.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <vector>

#include "app/app_config.h"
#include "app/lib_async.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "platform/file_opener.h"

namespace nimbet::app {

namespace {

// Gives the numbers in order without marking skipped pieces, so later ones move up: "v1.4.2-7"
// gives 1, 4, 2, 7, while "1.x.3" gives 1, 3.
std::vector<uint64_t> version_numbers(std::string_view v) {
  v = text::trim(v);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<uint64_t> out;
  std::size_t start = 0;
  // The bound includes v.size() because a trailing separator leaves start exactly there, for one
  // last empty piece. After the final piece end is v.size(), so start passes it and the loop ends.
  while (start <= v.size()) {
    std::size_t end = v.find_first_of(".-+", start);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view piece = v.substr(start, end - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    uint64_t n = 0;
    if (digits > 0) {
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + digits, n);
      if (ec == std::errc()) out.push_back(n);  // a number that does not fit is skipped
    }
    start = end + 1;
  }
  return out;
}

// No key is marked as required, which lets the "{}" passed in by check_app_update read as a valid
// reply.
const json::RecordSpec& latest_version_spec() {
  static const json::RecordSpec spec{
      "LatestVersionResponse",
      {json::str("latest_version"), json::str("download_url"), json::str("release_notes")}};
  return spec;
}

// Ends, before any query or fragment, in an installer of the Windows build.
bool names_windows_installer(std::string_view url) {
  // With neither character present, find_first_of gives npos and substr keeps the whole text.
  // Cutting first matters because a query after the file name would otherwise hide the extension.
  url = url.substr(0, url.find_first_of("?#"));
  const std::string path = text::ascii_lower(text::trim(url));
  for (std::string_view ext : {".exe", ".msi", ".msix", ".appx"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

bool service_knows_no_release(int status) { return status == 400 || status == 404 || status == 422; }

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // libcurl allocates the text, so it is copied into a string and released with curl_free. A part
  // the address lacks comes back as nullopt.
  std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Origin {
  std::string scheme, host, port, path;
};

std::optional<Origin> origin_of(const std::string& url) {
  CurlUrl u;
  // With flags 0 libcurl guesses no scheme, so an address written without one is refused and gives
  // nullopt.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  // The flag fills in the scheme's port when none is written, so an https address with :443 and
  // one without it compare equal.
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = u.part(CURLUPART_PATH);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{text::ascii_lower(*scheme), text::ascii_lower(*host), *port, path.value_or("")};
}

}  // namespace

bool compare_versions(std::string_view candidate, std::string_view base) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(base);
  // The first differing place decides, as numbers and not as text: "1.10" is newer than "1.9"
  // because 10 > 9. "1.2" and "1.2.0" are equal through the zero padding, so neither counts as
  // newer.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string update_check_url(std::string_view base_url) {
  return std::string(base_url) + "/app/latest-version?platform=" + std::string(kUpdatePlatform);
}

Result<nlohmann::ordered_json> update_info_from_body(std::string_view body, std::string_view current_version,
                                                     std::string_view site_root) {
  auto reply = json::read_record(body, latest_version_spec());
  if (!reply) return fail(reply.error());
  std::string latest;
  if (auto it = reply->find("latest_version"); it != reply->end()) latest = text::trim(it->get<std::string>());
  // Starts as the site root and is replaced only by a usable download_url, so the result has an
  // address to offer even when the reply names none.
  std::string download(site_root);
  if (auto it = reply->find("download_url"); it != reply->end() && !text::is_blank(it->get<std::string>()) &&
                                             !names_windows_installer(it->get<std::string>())) {
    download = it->get<std::string>();
  }
  // Stays JSON null when the notes are missing or blank, so the key is present either way.
  nlohmann::ordered_json notes = nullptr;
  if (auto it = reply->find("release_notes"); it != reply->end() && !text::is_blank(it->get<std::string>())) {
    notes = it->get<std::string>();
  }
  nlohmann::ordered_json info;
  info["current_version"] = std::string(current_version);
  info["latest_version"] = latest;
  info["download_url"] = download;
  info["release_notes"] = notes;
  // The empty test keeps a reply without a version from reaching the comparison. An equal or older
  // version also gives false.
  info["update_available"] = !latest.empty() && compare_versions(latest, current_version);
  return info;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> check_app_update(std::string base_url,
                                                                        std::string current_version,
                                                                        std::string site_root) {
  net::HttpClient client;  // fresh, default settings
  // A named request: g++ 12 destroys a temporary argument of a co_awaited call twice.
  net::Request request;
  request.url = update_check_url(base_url);
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return fail("update check request: " + reply.error());
  // Must come before the range check below, which would turn these statuses into errors. The empty
  // object goes through the same builder, so the result has the usual keys, with an empty
  // latest_version and no update.
  if (service_knows_no_release(reply->status)) co_return update_info_from_body("{}", current_version, site_root);
  if (reply->status < 200 || reply->status > 299) {
    co_return fail("update check failed: HTTP " + net::status_text(reply->status));
  }
  // Looked at only after the status, so a bad status is reported as such even when its body also
  // broke off.
  if (!reply->body) co_return fail(reply->body.error());
  co_return update_info_from_body(*reply->body, current_version, site_root);
}

std::string website_to_open(const std::optional<std::string>& url, std::string_view site_root) {
  const std::string root(site_root);
  if (!url) return root;
  const std::string wanted(text::trim(*url));
  const auto a = origin_of(wanted);
  const auto b = origin_of(root);
  if (!a || !b) return root;
  // Compares parsed parts instead of a text prefix: a longer host name that merely begins with the
  // root's host would pass a prefix test but differs here.
  const bool same = a->scheme == b->scheme && a->host == b->host && a->port == b->port &&
                    (a->path.empty() || a->path.front() == '/');
  // The trimmed address is returned whole, with its query and fragment, although these take no
  // part in the comparison.
  return same ? wanted : root;
}

Reply open_update_website(platform::FileOpener& opener, const std::optional<std::string>& url,
                          std::string_view site_root) {
  if (auto started = opener.open(website_to_open(url, site_root)); !started) return fail(started.error());
  return reply_null();
}

DeferredBody check_app_update_body(std::function<std::string()> base_url) {
  // base_url is a member of the lambda object, not of the coroutine frame, so that object must
  // still exist when the coroutine starts and calls it.
  return coroutine_body([base_url = std::move(base_url)](Invocation&) -> boost::asio::awaitable<Reply> {
    auto info = co_await check_app_update(base_url(), std::string(kAppVersion), std::string(kSiteRootUrl));
    if (!info) co_return fail(info.error());
    co_return reply_json(*info);
  });
}

Reply open_update_website_command(Invocation& call) {
  std::shared_ptr<platform::FileOpener> opener = call.app.try_state<platform::FileOpener>();
  // The fallback serves this call only and is not registered, so an opener registered later is
  // picked up by the next call.
  if (!opener) opener = std::make_shared<platform::SpawnFileOpener>();
  return open_update_website(*opener, call.args.opt_text("url"), kSiteRootUrl);
}

}  // namespace nimbet::app
