/*
 * Starts a program at login through an XDG autostart file, <name>.desktop, in the user's
 * configuration folder. enable builds the entry's text, makes the folder and writes the file;
 * disable unlinks it; enabled reads it back and parses it, so an entry the desktop has switched
 * off counts as off. The file is the sole state: nothing is cached between calls, and the folder
 * is worked out from the environment each time. accepts builds the same text as enable and
 * discards it, so both refuse the same program paths.
 */
#include "platform/autostart_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "core/files.h"
#include "core/utf8.h"

namespace nimbet::platform {

namespace {

namespace fs = std::filesystem;

// A trailing carriage return goes too, so a file with CRLF line ends parses like one with LF.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The keys of the "Desktop Entry" group, or nothing when the text is no desktop entry: a
// line that is neither blank, a comment, a group header nor a key=value pair, an entry
// before the first group, or a first group of another name.
std::optional<std::map<std::string, std::string, std::less<>>> desktop_entry_keys(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::map<std::string, std::string, std::less<>> keys;
  std::string group;
  bool seen_group = false;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, lf));
    // The last line may lack its line feed: lf is then npos, and the emptied text ends the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      group = std::string(line.substr(1, line.size() - 2));
      if (!seen_group && group != "Desktop Entry") return std::nullopt;
      seen_group = true;
      continue;
    }
    const auto eq = line.find('=');
    if (!seen_group || eq == std::string_view::npos || eq == 0) return std::nullopt;
    // Lines of other groups are checked for form but not kept. A key given twice keeps its last
    // value.
    if (group == "Desktop Entry") keys[std::string(trim_ascii(line.substr(0, eq)))] = std::string(trim_ascii(line.substr(eq + 1)));
  }
  if (!seen_group) return std::nullopt;
  return keys;
}

}  // namespace

Result<std::string> desktop_exec_value(const std::string& program) {
  if (!utf8::is_valid(program)) return fail("the program's path is not valid UTF-8");
  for (unsigned char c : program) {
    if (c == '=' || c < 0x20 || c == 0x7f) return fail("the program's path holds \"=\" or a control character");
  }
  // Quoting comes first and the escaping of the whole value second, so a backslash added here is
  // doubled below: /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b". A percent sign is doubled
  // because Exec treats it as the start of a field code: 5% becomes 5%%.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> autostart_desktop_entry(const AutostartEntry& entry) {
  auto exec = desktop_exec_value(entry.program.string());
  if (!exec) return fail(exec.error());
  return "[Desktop Entry]\nType=Application\nName=" + entry.title + "\nExec=" + *exec + "\nTerminal=false\n";
}

Result<fs::path> XdgAutostartStore::entry_path(const std::string& name) {
  fs::path base;
  // A relative XDG_CONFIG_HOME is passed over as if it were unset, and HOME decides.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".config";
  } else {
    return fail("no configuration folder: HOME is not set");
  }
  return base / "autostart" / (name + ".desktop");
}

Status XdgAutostartStore::accepts(const AutostartEntry& entry) {
  if (auto content = autostart_desktop_entry(entry); !content) return fail(content.error());
  return {};
}

Result<bool> XdgAutostartStore::enabled(const AutostartEntry& entry) {
  auto path = entry_path(entry.name);
  if (!path) return fail(path.error());
  std::error_code ec;
  // No file means off, while a failure to look for it is an error.
  if (!fs::exists(*path, ec)) {
    if (ec) return fail(ec.message());
    return false;
  }
  auto text = files::read_file(*path);
  if (!text) return fail(text.error());
  auto keys = desktop_entry_keys(*text);
  if (!keys) return false;
  // The desktops' own switches: the entry stays but does not start.
  if (auto it = keys->find("Hidden"); it != keys->end() && (it->second == "true" || it->second == "1")) return false;
  if (auto it = keys->find("X-GNOME-Autostart-enabled");
      it != keys->end() && (it->second == "false" || it->second == "0")) {
    return false;
  }
  return true;
}

Status XdgAutostartStore::enable(const AutostartEntry& entry) {
  auto content = autostart_desktop_entry(entry);
  if (!content) return fail(content.error());
  auto path = entry_path(entry.name);
  if (!path) return fail(path.error());
  if (auto st = files::ensure_dir(path->parent_path()); !st) return st;
  return files::write_atomic(*path, *content);
}

Status XdgAutostartStore::disable(const AutostartEntry& entry) {
  auto path = entry_path(entry.name);
  if (!path) return fail(path.error());
  // unlink, not remove(): a folder in the file's place is a failure, never deleted.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  // A file that was already gone counts as success, so disable can be repeated.
  return {};
}

}  // namespace nimbet::platform
