// What the web views are given: the embedded pages under nimbet://app/, local files under
// nimbet-file:// from registered folders only, the pages' content-security policy, and the
// script that hands an event to a page.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded_file.h"
#include "core/error.h"

namespace nimbet::desktop {

inline constexpr std::string_view kAppScheme = "nimbet";
inline constexpr std::string_view kAppOrigin = "nimbet://app/";
inline constexpr std::string_view kFileScheme = "nimbet-file";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: nimbet-file:; "
    "font-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Content type by the file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);

struct Asset {
  std::string_view data;
  std::string_view content_type;
};
// The embedded file for the path of a nimbet://app/ address ("/" is index.html), or nothing.
std::optional<Asset> find_asset(std::span<const EmbeddedFile> files, std::string_view url_path);

// %XX decoded; nothing for a broken escape.
std::optional<std::string> percent_decode(std::string_view s);

// The folders whose files pages may load. Thread-safe.
class LocalFileScope {
 public:
  void add_folder(const std::filesystem::path& folder);
  // The path with its links resolved when it lies inside a registered folder. `must_exist`:
  // the file itself must be there (serving); otherwise only its folder is resolved.
  Result<std::filesystem::path> resolve(const std::filesystem::path& path, bool must_exist) const;
  std::vector<std::filesystem::path> folders() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> folders_;
};

// nimbet-file://localhost/<absolute path, percent-encoded>
std::string file_url(const std::filesystem::path& path);
// The absolute path of a nimbet-file:// address's path part (still percent-encoded).
Result<std::filesystem::path> path_of_file_url(std::string_view url_path);

// The script that calls window.__nimbet_emit(name, payload) in a page: the name and the
// payload's JSON text each as a quoted string (the page parses the payload; nothing is
// spliced in raw). A page without the function drops the event.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace nimbet::desktop
