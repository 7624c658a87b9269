// The operations every installer shares: locations, the hook program, JSON settings files,
// command lines and the array tests.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/utf8.h"
#include "tools/hook_installer.h"

namespace nimbet::tools {

using Json = nlohmann::json;

// Unset and empty variables both give nullopt. The value is copied at once because the pointer
// from getenv can go stale when the environment changes.
EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
}

// Built on the first call and shared afterwards. The folders, WSL and host objects come before
// `env` because it is constructed from them.
const InstallerEnv& linux_installer_env() {
  static const platform::LinuxKnownFolders folders;
  static const platform::LinuxWslFacts wsl;
  static const platform::LinuxHostFacts host;
  static const InstallerEnv env{folders, wsl, host, process_env()};
  return env;
}

// ---- Locations --------------------------------------------------------------------------

namespace {

// A missing lookup function reads as if no variable were set. The empty test is repeated here
// because a caller's lookup need not drop empty values as process_env does.
std::optional<std::string> env_value(const InstallerEnv& env, const char* name) {
  if (!env.env) return std::nullopt;
  auto v = env.env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// The fallback keeps the result from being empty; an empty home would turn the paths built on it
// into ones relative to the working directory.
fs::path user_home(const InstallerEnv& env) {
  if (auto home = env.folders.profile(); home && !home->empty()) return *home;
  return "/tmp";
}

fs::path documents_dir(const InstallerEnv& env) {
  if (auto docs = env.folders.documents(); docs && !docs->empty()) return *docs;
  return user_home(env) / "Documents";
}

// A value that is not valid UTF-8 is ignored and the default folder is used.
fs::path hermes_home(const InstallerEnv& env) {
  if (auto v = env_value(env, "HERMES_HOME"); v && utf8::is_valid(*v)) return *v;
  return user_home(env) / ".hermes";
}

fs::path pi_agent_dir(const InstallerEnv& env) { return user_home(env) / ".pi" / "agent"; }
fs::path pi_extension_dir(const InstallerEnv& env) { return pi_agent_dir(env) / "extensions" / "nimbet"; }
fs::path cline_hooks_dir(const InstallerEnv& env) { return user_home(env) / ".cline" / "hooks"; }
fs::path cline_legacy_hooks_dir(const InstallerEnv& env) { return documents_dir(env) / "Cline" / "Hooks"; }
fs::path openclaw_plugin_dir(const InstallerEnv& env) {
  return user_home(env) / ".nimbet" / "plugins" / "openclaw";
}

fs::path openclaw_state_dir(const InstallerEnv& env) {
  if (auto v = env_value(env, "OPENCLAW_STATE_DIR")) return *v;
  return user_home(env) / ".openclaw";
}

// The file variable wins over the folder variable. With only OPENCLAW_STATE_DIR=/srv/oc set the
// result is /srv/oc/openclaw.json; with neither set it is .openclaw/openclaw.json in the home
// folder.
fs::path openclaw_config_path(const InstallerEnv& env) {
  if (auto v = env_value(env, "OPENCLAW_CONFIG_PATH")) return *v;
  return openclaw_state_dir(env) / "openclaw.json";
}

fs::path stable_hook_copy_path(const InstallerEnv& env) {
  return user_home(env) / ".nimbet" / "bin" / std::string(kHookProgramName);
}

// ---- The hook program --------------------------------------------------------------------

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Finds a program named with the hook program's name, a dash and some suffix. Directory order is
// unspecified, so with several matches any of them may be returned. An unreadable folder counts as
// having no match.
std::optional<fs::path> find_prefixed_hook_exe(const fs::path& folder) {
  const std::string prefix = std::string(kHookProgramName) + "-";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !utf8::is_valid(name)) continue;
    std::error_code st_ec;
    const auto st = fs::symlink_status(it->path(), st_ec);  // a link is passed over
    if (st_ec || !fs::is_regular_file(st)) continue;
    // A zero-length file cannot be the program, so the search goes on to the next name.
    const auto size = fs::file_size(it->path(), st_ec);
    if (st_ec || size == 0) continue;
    return it->path();
  }
  return std::nullopt;
}

// For a build-tree executable such as /src/app/target/release/x, `parent` is /src/app/target, so
// /src/app/binaries is searched before the usual folders. If nothing matches there, the search
// simply continues.
std::optional<fs::path> find_hook_program(const InstallerEnv& env) {
  const auto exe = env.host.executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const fs::path e = exe->parent_path();
  const fs::path parent = e.parent_path();
  if ((e.filename() == "debug" || e.filename() == "release") && parent.filename() == "target") {
    if (auto hit = find_prefixed_hook_exe(parent.parent_path() / "binaries")) return hit;
  }
  // The order matters: the exact name is tried in all four folders before a suffixed name is
  // accepted from any of them.
  const fs::path folders[] = {e, e / "Resources", parent / "Resources", e / "binaries"};
  for (const auto& f : folders) {
    if (const fs::path p = f / std::string(kHookProgramName); is_regular(p)) return p;
  }
  for (const auto& f : folders) {
    if (auto hit = find_prefixed_hook_exe(f)) return hit;
  }
  return std::nullopt;
}

// The whole program is read into memory before the target is written. A failure to create the
// folder is not reported here, since the write after it then fails and gives nullopt. Mode 0755
// makes the copy executable.
std::optional<fs::path> stable_hook_copy(const InstallerEnv& env, const fs::path& program) {
  const fs::path target = stable_hook_copy_path(env);
  (void)files::ensure_dir(target.parent_path());
  auto bytes = files::read_file(program);
  if (!bytes) return std::nullopt;
  // A new file renamed over the old: a hook still running from the old copy keeps its file.
  if (!files::write_atomic(target, *bytes, files::AtomicWrite{.mode = fs::perms(0755)})) return std::nullopt;
  if (!is_regular(target)) return std::nullopt;
  return target;
}

// ---- JSON settings files -----------------------------------------------------------------

Result<Json> read_json_config(const fs::path& path) {
  const std::string shown = utf8::lossy(path.string());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there reads as empty: anything else must not be overwritten.
    if (errno == ENOENT) return Json::object();
    return fail("failed to read " + shown + ": " + std::strerror(errno));
  }
  auto text = files::read_file_reason(path);
  if (!text) return fail("failed to read " + shown + ": " + text.error());
  auto value = json::parse(*text);
  if (!value) return fail(shown + " is not valid JSON: " + value.error());
  return std::move(*value);
}

// Gives no reason for a failure, and unlike read_json_config it returns nullopt for a missing file
// instead of an empty object.
std::optional<Json> parse_json_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Status write_json_config(const fs::path& path, const Json& value) {
  // A bare file name has no parent, and create_directories reports an error for an empty path, so
  // the step is skipped then.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  return files::write_atomic(path, json::pretty(value), files::AtomicWrite{.follow_links = true});
}

// A substring test, so the name is found behind a folder, inside quotes, before arguments or with
// a suffix. It also means that any text mentioning the name counts as ours.
bool is_managed_hook_command(std::string_view text) { return text.find(kHookProgramName) != std::string_view::npos; }

namespace {

bool has_managed_command(const Json& object) {
  if (!object.is_object()) return false;
  auto it = object.find("command");
  return it != object.end() && it->is_string() && is_managed_hook_command(it->get_ref<const std::string&>());
}

}  // namespace

// Handles both entry forms: a group with a "hooks" array, and a flat entry with its own "command".
// One command of ours makes the entire group managed. An empty group, or a value that is not an
// object, belongs to the user. When "hooks" is an array, a "command" beside it is not looked at.
bool is_unmanaged_hook_entry(const Json& entry) {
  if (!entry.is_object()) return true;
  if (auto hooks = entry.find("hooks"); hooks != entry.end() && hooks->is_array()) {
    for (const auto& h : *hooks) {
      if (has_managed_command(h)) return false;
    }
    return true;
  }
  return !has_managed_command(entry);
}

// Returns true when a "hooks" object was found, even if nothing was removed, so callers compare
// the document before and after to detect a change. Event values that are not arrays are left
// alone.
bool strip_managed_hooks(Json& root, const KeepEntry& keep) {
  if (!root.is_object()) return false;
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return false;
  for (auto member = hooks->begin(); member != hooks->end();) {
    if (!member->is_array()) {
      ++member;
      continue;
    }
    Json kept = Json::array();
    for (auto& entry : *member) {
      // `keep` is asked only about entries of ours, and before the entry is moved, so it still
      // sees the full value.
      if (is_unmanaged_hook_entry(entry) || (keep && keep(member.key(), entry))) kept.push_back(std::move(entry));
    }
    if (kept.empty()) {
      // erase already returns the next member; advancing as well would skip one event.
      member = hooks->erase(member);
    } else {
      *member = std::move(kept);
      ++member;
    }
  }
  // Leaves no empty "hooks" object behind after a removal. An install creates it again when it
  // adds its entries.
  if (hooks->empty()) root.erase(hooks);
  return true;
}

// A missing file reads as an empty object, which has no "hooks", so nothing is written and no file
// is created. A file that cannot be read or parsed is an error and stays untouched.
Status remove_managed_json_hooks(const fs::path& path) {
  auto root = read_json_config(path);
  if (!root) return fail(root.error());
  const Json before = *root;
  if (!strip_managed_hooks(*root)) return {};
  if (*root == before) return {};  // nothing to take out: the user's file stays as it is
  return write_json_config(path, *root);
}

// ---- Command lines and programs ------------------------------------------------------------

std::string quote_command_line(std::string_view text) {
  // Follows the Windows argument rules, where backslashes are literal unless a double quote comes
  // after them. They are therefore only counted until the next character decides how many to
  // write.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each pending backslash is doubled and one more escapes the quote: for a\"b the count is 1,
      // so 3 backslashes are written before the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

// Folder order outranks name order: any of the names in an earlier folder beats the first name in
// a later one.
std::optional<fs::path> find_on_path(const InstallerEnv& env, std::span<const std::string_view> names) {
  const auto path = env_value(env, "PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Shells take an empty PATH component as the current directory; here it is skipped, so
    // "/usr/bin::/bin" searches two folders.
    if (folder.empty()) continue;
    for (auto name : names) {
      if (fs::path p = fs::path(folder) / std::string(name); is_regular(p)) return p;
    }
  }
  return std::nullopt;
}

// The virtual environment under `home` is preferred; PATH is consulted only when that file does
// not exist.
std::optional<fs::path> find_hermes_exe(const InstallerEnv& env, const fs::path& home) {
  const fs::path venv = home / "hermes-agent" / "venv" / "bin" / "hermes";
  std::error_code ec;
  if (fs::exists(venv, ec)) return venv;
  constexpr std::string_view kNames[] = {"hermes"};
  return find_on_path(env, kNames);
}

bool cline_extension_installed(const InstallerEnv& env) {
  const fs::path home = user_home(env);
  for (const char* editor : {".vscode", ".cursor", ".windsurf"}) {
    std::error_code ec;
    fs::directory_iterator it(home / editor / "extensions", ec);
    // An editor that is not installed has no such folder, so the next one is tried.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = text::ascii_lower(it->path().filename().string());
      // Cline's marketplace id, and the one it had before it was renamed.
      if (name.starts_with("cline.cline-") || name.starts_with("saoudrizwan.claude-dev-")) return true;
    }
  }
  return false;
}

// ---- Array tests and removals ----------------------------------------------------------------

namespace {

// A value that is not an array has no match, and elements that are not strings are passed over
// without calling `pred`.
template <class Pred>
bool any_text(const Json& array, Pred pred) {
  if (!array.is_array()) return false;
  for (const auto& e : array) {
    if (e.is_string() && pred(e.get_ref<const std::string&>())) return true;
  }
  return false;
}

// Rebuilds the array in its old order. Elements that are not strings are kept, because they cannot
// be ours.
template <class Pred>
void remove_texts(Json& array, Pred pred) {
  if (!array.is_array()) return;
  Json kept = Json::array();
  for (auto& e : array) {
    if (!(e.is_string() && pred(e.get_ref<const std::string&>()))) kept.push_back(std::move(e));
  }
  array = std::move(kept);
}

// An exact comparison, so an id that merely starts with the same letters is not taken for ours.
bool is_nimbet_id(const std::string& s) { return s == "nimbet"; }

// Root marker, then the names; "." and empty components dropped.
std::pair<bool, std::vector<std::string_view>> path_components(std::string_view p) {
  // "/opt/./a//b/" gives a root marker and the names opt, a, b. ".." is kept as an ordinary name.
  // The names are views into `p`, so its text must outlive the result.
  std::vector<std::string_view> names;
  const bool rooted = !p.empty() && (p.front() == '/' || p.front() == '\\');
  std::size_t i = 0;
  // After a trailing separator `i` equals the size; substr still accepts that and yields an empty
  // name, which is dropped before the loop ends.
  while (i <= p.size()) {
    const auto end = p.find_first_of("/\\", i);
    const std::string_view name = p.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!name.empty() && name != ".") names.push_back(name);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return {rooted, names};
}

}  // namespace

bool has_managed_plugin_ref(const Json& array) {
  return any_text(array, [](const std::string& s) { return is_managed_hook_command(s); });
}
void remove_managed_plugin_refs(Json& array) {
  remove_texts(array, [](const std::string& s) { return is_managed_hook_command(s); });
}
bool has_plugin_id(const Json& array) { return any_text(array, is_nimbet_id); }
void remove_plugin_id(Json& array) { remove_texts(array, is_nimbet_id); }

// Compares text only, without touching the disk: links are not resolved and case counts. Either
// slash separates, so C:\a\b equals C:/a/b, while "a/b" and "/a/b" differ by the root marker.
bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool has_path_entry(const Json& array, const fs::path& folder) {
  const std::string f = folder.string();
  return any_text(array, [&](const std::string& s) { return same_path(s, f); });
}
void remove_path_entries(Json& array, const fs::path& folder) {
  const std::string f = folder.string();
  remove_texts(array, [&](const std::string& s) { return same_path(s, f); });
}

}  // namespace nimbet::tools
