// The update check: the latest version from the account service against the running one,
// and opening the download page (only on the maker's own site).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/lib.h"
#include "core/error.h"

namespace nimbet::platform {
class FileOpener;
}

namespace nimbet::app {

// The build this program is: the service answers with its releases only.
inline constexpr std::string_view kUpdatePlatform = "linux_desktop";

// True when `candidate` is newer than `base`: both trimmed, leading lower-case "v"s taken
// off, split at ".", "-" and "+", each piece's leading digits read as an unsigned 64-bit
// number (a piece without digits, or too large, is skipped), missing places counting 0.
bool compare_versions(std::string_view candidate, std::string_view base);

// "{base}/app/latest-version?platform=linux_desktop", the base taken unchanged.
std::string update_check_url(std::string_view base_url);

// UpdateInfo from a reply body {latest_version?, download_url?, release_notes?}: keys
// current_version, latest_version, download_url, release_notes, update_available, in that
// order. No latest_version (no release for this platform) is no update; a download_url that
// names a Windows installer is replaced by the site root. An unreadable body fails with the
// reader's text.
Result<nlohmann::ordered_json> update_info_from_body(std::string_view body, std::string_view current_version,
                                                     std::string_view site_root);

// The whole check, a GET with a fresh HTTP client (no credentials, no header of our own, no
// time limit of our own; its transfer runs on the client's own thread): "update check
// request: {}", "update check failed: HTTP 503 Service Unavailable", the client's text for a
// body that broke off, or the reader's text; otherwise UpdateInfo. 400, 404 and 422 (a
// platform or release the service does not know) are no update, like a current version.
boost::asio::awaitable<Result<nlohmann::ordered_json>> check_app_update(std::string base_url,
                                                                        std::string current_version,
                                                                        std::string site_root);

// The address to open for `url`: the trimmed address when its scheme, host (ASCII case
// ignored) and port (a missing one counting as the scheme's default) are the root's and its
// path is empty or starts with "/"; otherwise, and without `url`, the root itself.
std::string website_to_open(const std::optional<std::string>& url, std::string_view site_root);

// Starts the opener with website_to_open (one argument, no shell) and does not wait for the
// browser: null, or the system's error text when the opener cannot be started.
Reply open_update_website(platform::FileOpener& opener, const std::optional<std::string>& url,
                          std::string_view site_root);

// The named command `check_app_update`: the base address from `base_url` at each call.
DeferredBody check_app_update_body(std::function<std::string()> base_url);

// The named command `open_update_website` (`url` optional): the registered FileOpener, else
// xdg-open.
Reply open_update_website_command(Invocation& call);

}  // namespace nimbet::app
