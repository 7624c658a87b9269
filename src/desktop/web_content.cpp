/*
 * Answers what the web views ask for and builds the strings handed to them. An embedded page goes
 * through find_asset, which decodes the path, looks the file up and adds a content type. A local
 * path goes out through file_url and comes back through path_of_file_url, which checks its form
 * but not its place; LocalFileScope::resolve does that against the registered folders.
 */
#include "desktop/web_content.h"

#include <algorithm>

#include "core/json_write.h"
#include "core/text.h"

namespace nimbet::desktop {

namespace fs = std::filesystem;

std::string_view content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The dot is looked for in the last path component, so "v1.2/readme" has no extension, while
  // "app.min.JS" gives ".js".
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = text::ascii_lower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the string: "%4" has size 2, and 0 + 2 >= 2 is a broken escape.
    // "%2F" has size 3 and gives 2 * 16 + 15 = 47, the "/".
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<Asset> find_asset(std::span<const EmbeddedFile> files, std::string_view url_path) {
  auto decoded = percent_decode(url_path);
  if (!decoded) return std::nullopt;
  std::string_view p = *decoded;
  if (p.empty() || p == "/") p = "/index.html";
  if (p.front() != '/') return std::nullopt;
  p.remove_prefix(1);
  auto data = find_embedded(files, p);
  if (!data) return std::nullopt;
  return Asset{*data, content_type_for(p)};
}

void LocalFileScope::add_folder(const fs::path& folder) {
  std::lock_guard lk(mu_);
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

std::vector<fs::path> LocalFileScope::folders() const {
  std::lock_guard lk(mu_);
  return folders_;
}

Result<fs::path> LocalFileScope::resolve(const fs::path& path, bool must_exist) const {
  if (!path.is_absolute()) return fail("not an absolute path: " + path.string());
  std::error_code ec;
  const fs::path real = must_exist ? fs::canonical(path, ec) : fs::weakly_canonical(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  // folders() returns a copy made under the lock, so the file system calls below run without
  // holding the mutex.
  for (const auto& folder : folders()) {
    // The folder itself is resolved now: it may have been created after it was registered.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) continue;
    auto r = root.begin();
    auto p = real.begin();
    // Compares whole components, not characters: a folder "/data/pet" does not let in
    // "/data/petty/a.png". Something of the path must be left over at the end, so the folder
    // itself is refused.
    for (; r != root.end() && p != real.end() && *r == *p; ++r, ++p) {
    }
    if (r == root.end() && p != real.end()) return real;
  }
  return fail("not in a folder open to the pages: " + path.string());
}

std::string file_url(const fs::path& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.append(kFileScheme).append("://localhost");
  // The bytes are taken as unsigned, since a negative char would make `c >> 4` a negative index
  // into kHex. A UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : path.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<fs::path> path_of_file_url(std::string_view url_path) {
  auto decoded = percent_decode(url_path);
  if (!decoded) return fail("broken escape in " + std::string(url_path));
  // A decoded "%00" is refused because system calls end a path at the first NUL and would see a
  // shorter one.
  if (decoded->empty() || decoded->front() != '/' || decoded->find('\0') != std::string::npos) {
    return fail("not an absolute path: " + *decoded);
  }
  return fs::path(*decoded);
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "(function(){var f=window.__nimbet_emit;if(typeof f==='function')f(" + json::quote(std::string(event)) +
         "," + json::quote(std::string(payload_json)) + ");})();";
}

}  // namespace nimbet::desktop
