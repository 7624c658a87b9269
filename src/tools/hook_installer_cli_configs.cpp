/*
 * Puts the hook command into the settings of Kimi, Kiro, Cursor and Copilot, and takes it out
 * again. An install builds the command line, works out the new content in memory and ends in one
 * write of the whole file, so an error on the way leaves the old content in place. Kimi's TOML is
 * edited as text, Cursor and Copilot share one route for versioned JSON hooks, and Kiro's agent
 * file belongs to Nimbet as a whole and is replaced or deleted only when recognised. Nothing is
 * remembered between calls: ownership is read from the files, chiefly by the hook program's name
 * inside a command.
 */
#include "tools/hook_installer_cli_configs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/files.h"
#include "core/utf8.h"
#include "tools/hook_installer_json_hooks.h"
#include "tools/hook_installer_toml.h"
#include "tools/plugin_files.h"

namespace nimbet::tools {

using Json = nlohmann::json;

namespace {

// The Cursor and Copilot installers leave the timeout out when it is 0. The Kimi installer writes
// it regardless, so each Kimi row has to give a number.
struct TimedEvent {
  std::string_view event;
  int timeout = 0;  // 0: none written
};

// The tables are appended in this order. Changing the order or a timeout makes the text differ, so
// the next install rewrites the user's file.
constexpr TimedEvent kKimiEvents[] = {
    {"SessionStart", 30},  {"SessionEnd", 30},    {"UserPromptSubmit", 30}, {"PreToolUse", 600}, {"PostToolUse", 30},
    {"PostToolUseFailure", 30}, {"Stop", 30},     {"StopFailure", 30},      {"SubagentStart", 30}, {"SubagentStop", 30},
    {"PreCompact", 30},    {"PostCompact", 30},   {"Notification", 30},
};

// Only preToolUse sets a timeout; the other rows take the default 0 and get no `timeout` member.
constexpr TimedEvent kCursorEvents[] = {
    {"preToolUse", 600}, {"sessionStart"},  {"sessionEnd"},         {"postToolUse"},
    {"postToolUseFailure"}, {"subagentStart"}, {"subagentStop"},    {"beforeSubmitPrompt"},
    {"preCompact"},      {"stop"},          {"afterAgentResponse"}, {"afterAgentThought"},
};

// 24 * 60 * 60. kKiroPreToolTimeoutMs below is the same day in milliseconds, 86400 * 1000.
constexpr int kDayInSeconds = 86400;
constexpr TimedEvent kCopilotEvents[] = {
    {"preToolUse", kDayInSeconds}, {"permissionRequest", kDayInSeconds}, {"sessionStart"}, {"sessionEnd"},
    {"userPromptSubmitted"}, {"postToolUse"}, {"postToolUseFailure"}, {"agentStop"}, {"subagentStart"},
    {"subagentStop"}, {"errorOccurred"}, {"preCompact"}, {"notification"},
};

// Also the ownership mark: is_managed_kiro_agent compares it exactly. After a change to this text,
// agents installed with the old wording would no longer be recognised, and both install and
// uninstall would refuse them.
constexpr std::string_view kKiroDescription = "Nimbet desktop bridge - surfaces tool approvals on the floating pet.";
constexpr std::string_view kKiroHooks[] = {"agentSpawn", "userPromptSubmit", "preToolUse", "postToolUse", "stop"};
constexpr long long kKiroPreToolTimeoutMs = 86400000;

// For messages only: bytes that are not UTF-8 are replaced, so the result may not name the real
// file.
std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

// Files the user writes with an editor are written back whole through a new file renamed over
// them: their mode is kept and a symbolic link stays a link.
Status write_user_file(const fs::path& path, std::string_view text) {
  return files::write_atomic(path, text, files::AtomicWrite{.follow_links = true});
}

// A whole text file; none when it does not exist. Any other failure, text that is not UTF-8
// included, is "failed to read {path}: {error}".
Result<std::optional<std::string>> read_text_config(const fs::path& path) {
  struct stat st {};
  // Asked before reading so that a missing file, which is a normal case, can be told from one that
  // cannot be read. stat follows links, so a link whose target is gone counts as missing too.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("failed to read " + shown(path) + ": " + std::strerror(errno));
  }
  auto text = files::read_file_reason(path);
  if (!text) return fail("failed to read " + shown(path) + ": " + text.error());
  // Refused here so that text of another encoding is not edited and written back over the user's
  // file.
  if (!utf8::is_valid(*text)) return fail("failed to read " + shown(path) + ": stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

// Returns a view into the caller's text, which must outlive it. Text of nothing but white space
// gives an empty view.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

bool only_white_space(std::string_view s) { return trim_end(s).empty(); }

// ---- JSON hooks files of flat entries (Cursor, Copilot) --------------------------------------

bool text_member_contains(const Json& entry, const char* key, std::string_view needle, bool exact = false) {
  // Entries of an unexpected kind simply do not match, so a user's odd entries are neither an
  // error nor taken for Nimbet's. `exact` asks for the whole text, otherwise a part is enough.
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return exact ? s == needle : s.find(needle) != std::string::npos;
}

// The JSON install steps of a hooks file with a version: read (missing: {}), a root object
// whose `hooks`, when present, is an object (else "Invalid config format"), `version` 1 when
// missing, `edit` on the root, then one write when anything changed. A failed install leaves
// the file as it was.
Status edit_versioned_hooks(const fs::path& path, const std::function<Status(Json& root)>& edit) {
  auto read = read_hooks_root(path);
  if (!read) return fail(read.error());
  Json root = std::move(*read);
  // Taken before `version` is added, so that adding it counts as a change and is written.
  const Json before = root;
  // A version already there is kept, whatever its value.
  if (!root.contains("version")) root["version"] = 1;
  if (auto st = edit(root); !st) return st;
  // The comparison is by value, not by text: repeating an install that changes nothing leaves the
  // user's own formatting alone.
  if (root == before) return {};
  return write_json_config(path, root);
}

// A hooks file with nothing of the user's left: an empty root, or only its `version`.
bool empty_but_version(const Json& root) {
  // {} and {"version": 1} qualify. {"version": 1, "hooks": {}} does not, so callers must drop an
  // emptied `hooks` first.
  return root.is_object() && (root.empty() || (root.size() == 1 && root.contains("version")));
}

// A file that is already gone is not an error for fs::remove, so removing twice succeeds.
Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// ---- Kiro ------------------------------------------------------------------------------------

Json kiro_agent(const std::string& command) {
  Json hooks = Json::object();
  for (auto name : kKiroHooks) {
    Json hook = {{"command", command}};
    // Only this event carries a timeout; the other hooks have `command` alone.
    if (name == "preToolUse") hook["timeout_ms"] = kKiroPreToolTimeoutMs;
    // An explicit Json::array keeps the single hook inside a list; is_managed_kiro_agent skips
    // events whose value is not an array.
    hooks[std::string(name)] = Json::array({std::move(hook)});
  }
  return Json{{"allowedTools", Json::array({"*"})},
              {"description", kKiroDescription},
              {"hooks", std::move(hooks)},
              {"includeMcpJson", true},
              {"name", "nimbet"},
              {"tools", Json::array({"*"})}};
}

fs::path kiro_agent_path(const InstallTarget& t) { return t.home / ".kiro" / "agents" / "nimbet.json"; }
fs::path cursor_path(const InstallTarget& t) { return t.home / ".cursor" / "hooks.json"; }
fs::path copilot_dir(const InstallTarget& t) { return t.home / ".copilot" / "hooks"; }
fs::path kimi_path(const InstallTarget& t) { return t.home / ".kimi" / "config.toml"; }

}  // namespace

// The whole command becomes one quoted argument, with the quotes around the program path escaped
// inside it.
std::string cmd_wrap(std::string_view command) { return "cmd /d /s /c " + quote_command_line(command); }

// ---- Kimi --------------------------------------------------------------------------------------

Status install_kimi_hooks(const InstallerEnv& env, const InstallTarget& target) {
  // Built first, so a missing hook program ends the install before the config is read or changed.
  auto command = build_hook_command(env, target.wsl, "kimi");
  if (!command) return fail(command.error());
  const fs::path path = kimi_path(target);
  auto read = read_text_config(path);
  if (!read) return fail(read.error());
  const std::string before = read->value_or("");
  // TOML does not allow `hooks` to be both an inline array and [[hooks]] tables, so appending
  // would make the whole config invalid. The user is asked to convert it and the file stays as it
  // is.
  if (has_root_hooks_array(before)) {
    return fail(shown(path) +
                " already defines `hooks` as an inline array; convert it to [[hooks]] tables to connect Kimi");
  }
  // Earlier Nimbet tables go before new ones are added, so a reinstall replaces them, with the
  // current program path, and does not pile up duplicates.
  const std::string kept = remove_managed_toml_hooks(remove_root_hooks_key(before), kHookProgramName);
  // Trimming the end keeps blank lines from growing with each reinstall.
  std::string text(trim_end(kept));
  const std::string quoted = toml_basic_string(*command);
  for (const auto& e : kKimiEvents) {
    // The leading line feed ends the trimmed last line and leaves a blank line between later
    // tables. From "a = 1\n" the text is cut to "a = 1", then continues "\n[[hooks]]\nevent =
    // \"SessionStart\"" and so on to "timeout = 30\n".
    text += "\n[[hooks]]\nevent = \"" + std::string(e.event) + "\"\ncommand = " + quoted +
            "\ntimeout = " + std::to_string(e.timeout) + "\n";
  }
  // A reinstall that yields the same bytes writes nothing, so the file's time stamp does not move.
  if (read->has_value() && text == before) return {};
  // On a first install the .kimi folder may not exist yet, and the new file has to be created in
  // it.
  if (auto st = files::ensure_dir(path.parent_path()); !st) return st;
  return write_user_file(path, text);
}

Status uninstall_kimi_hooks(const InstallerEnv&, const InstallTarget& target) {
  const fs::path path = kimi_path(target);
  auto read = read_text_config(path);
  if (!read) return fail(read.error());
  if (!read->has_value()) return {};
  const std::string& before = **read;
  std::string kept = remove_managed_toml_hooks(before, kHookProgramName);
  // Nothing of ours in it (no line holds a line feed, so that needle drops nothing and only
  // normalises the line ends): the user's file stays byte for byte.
  if (kept == remove_managed_toml_hooks(before, "\n")) return {};
  // Reached only after something of Nimbet's was removed, so a file that was blank from the start
  // is not deleted.
  if (only_white_space(kept)) {
    std::error_code ec;
    fs::remove(path, ec);  // a file that cannot be deleted is left; the hooks are out anyway
    return {};
  }
  // The kept text may have lost its final line end with the last table; without one, a line
  // appended later would join the last line.
  if (!kept.ends_with('\n')) kept += '\n';
  return write_user_file(path, kept);
}

// ---- Kiro ----------------------------------------------------------------------------------------

bool is_managed_kiro_agent(const fs::path& path) {
  // Three signs must agree: the exact description, a `hooks` object and at least one command
  // naming the hook program. An agent that lacks any of them is treated as the user's, and so is a
  // file that cannot be parsed.
  auto root = parse_json_file(path);
  if (!root || !root->is_object()) return false;
  auto description = root->find("description");
  if (description == root->end() || *description != kKiroDescription) return false;
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return false;
  for (const auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;
    for (const auto& e : entries) {
      if (text_member_contains(e, "command", kHookProgramName)) return true;
    }
  }
  return false;
}

Status install_kiro_agent(const InstallerEnv& env, const InstallTarget& target) {
  auto command = build_hook_command(env, target.wsl, "kiro");
  if (!command) return fail(command.error());
  const fs::path path = kiro_agent_path(target);
  // An existing file has to be recognised before it is overwritten. A recognised one is replaced
  // whole, so changes made to it by hand do not survive a reinstall.
  if (plugin_path_exists(path) && !is_managed_kiro_agent(path)) return fail(shown(path) + " exists but is not managed by Nimbet");
  return write_json_config(path, kiro_agent(*command));
}

Status uninstall_kiro_agent(const InstallerEnv&, const InstallTarget& target) {
  const fs::path path = kiro_agent_path(target);
  if (!plugin_path_exists(path)) return {};
  // A user's own agent under this name is reported and kept, while a missing file above counts as
  // already uninstalled.
  if (!is_managed_kiro_agent(path)) return fail(shown(path) + " is not managed by Nimbet; refusing to remove it");
  return remove_file(path);
}

// ---- Cursor --------------------------------------------------------------------------------------

Status install_cursor_hooks(const InstallerEnv& env, const InstallTarget& target) {
  auto built = build_hook_command(env, target.wsl, "cursor");
  if (!built) return fail(built.error());
  // Only Cursor on Windows runs its hooks through cmd; inside WSL and here it is sh.
  const bool windows = !target.wsl && env.host.native_shell() == platform::CommandShell::Windows;
  // Everywhere else the command is already in sh form and goes in unchanged.
  const std::string command = windows ? cmd_wrap(*built) : *built;
  return edit_versioned_hooks(cursor_path(target), [&](Json& root) -> Status {
    // Old entries go first, so a changed program path does not leave two hooks on one event. This
    // can remove `hooks` altogether, which is why it is created again just below.
    strip_managed_hooks(root);
    Json& hooks = root["hooks"];
    // operator[] adds a missing member as null, and the events need an object to go into.
    if (hooks.is_null()) hooks = Json::object();
    for (const auto& e : kCursorEvents) {
      auto array = hook_event_array(hooks, "Cursor", e.event);
      if (!array) return fail(array.error());
      // The whole command is compared, so an entry of the user's that merely resembles it does not
      // stop ours from being added.
      const bool present =
          std::ranges::any_of(**array, [&](const Json& entry) { return text_member_contains(entry, "command", command, true); });
      if (present) continue;
      Json entry = {{"command", command}, {"type", "command"}};
      // preToolUse gets "timeout": 600, while sessionStart gets no such member.
      if (e.timeout) entry["timeout"] = e.timeout;
      (*array)->push_back(std::move(entry));
    }
    return {};
  });
}

Status uninstall_cursor_hooks(const InstallerEnv&, const InstallTarget& target) {
  const fs::path path = cursor_path(target);
  // Writes the cleaned file itself, so the test for an empty remainder has to read it again from
  // disk.
  if (auto st = remove_managed_json_hooks(path); !st) return st;
  if (!plugin_path_exists(path)) return {};
  auto root = parse_json_file(path);
  // The removal above has already succeeded, so a file that cannot be parsed now is just left in
  // place.
  if (!root) return {};
  // Our entries are out already: a file that cannot be deleted does no harm.
  if (empty_but_version(*root)) (void)remove_file(path);
  return {};
}

// ---- Copilot ---------------------------------------------------------------------------------------

Status install_copilot_hooks(const InstallerEnv& env, const InstallTarget& target) {
  // The tool's hooks folder may not exist yet. It is made first, so it remains even when the
  // command cannot be built.
  if (auto st = files::ensure_dir(copilot_dir(target)); !st) return st;
  auto command = build_hook_command(env, target.wsl, "copilot");
  if (!command) return fail(command.error());
  return edit_versioned_hooks(copilot_dir(target) / "nimbet.json", [&](Json& root) -> Status {
    // Nothing is stripped beforehand, unlike for Cursor: the test below keeps an existing entry
    // and fills in only the events that lack one.
    Json& hooks = root["hooks"];
    if (hooks.is_null()) hooks = Json::object();
    for (const auto& e : kCopilotEvents) {
      auto array = hook_event_array(hooks, "Copilot", e.event);
      if (!array) return fail(array.error());
      // An entry of ours stays as it is, even with an older command line.
      const bool present = std::ranges::any_of(
          **array, [](const Json& entry) { return text_member_contains(entry, "bash", kHookProgramName); });
      if (present) continue;
      // The event name is part of the command, so each event has its own line: '/h/nimbet-hook'
      // --source 'copilot' --event preToolUse.
      Json entry = {{"bash", *command + " --event " + std::string(e.event)}, {"type", "command"}};
      if (e.timeout) entry["timeoutSec"] = e.timeout;
      (*array)->push_back(std::move(entry));
    }
    return {};
  });
}

// Removes entries whose `bash` names the hook program. For {"version": 1, "hooks": {"agentStop":
// [ours]}} the array empties and goes, then `hooks` goes, and the file holding just its version is
// deleted.
Status uninstall_copilot_hooks(const InstallerEnv&, const InstallTarget& target) {
  const fs::path path = copilot_dir(target) / "nimbet.json";
  if (!plugin_path_exists(path)) return {};
  auto read = read_json_config(path);
  if (!read) return fail(read.error());
  Json root = std::move(*read);
  if (!root.is_object()) return {};
  // Copied before the loop, which moves entries out of `root`; the comparison at the end needs the
  // untouched value.
  const Json before = root;
  if (auto hooks = root.find("hooks"); hooks != root.end() && hooks->is_object()) {
    bool emptied_any = false;
    // No step in the loop header: erase returns the next member, and advancing again would skip
    // one.
    for (auto member = hooks->begin(); member != hooks->end();) {
      // An array that was empty beforehand is the user's and stays, as does a value that is not an
      // array.
      if (!member->is_array() || member->empty()) {
        ++member;
        continue;
      }
      Json kept = Json::array();
      // Kept entries are moved out, which leaves the old array hollow. It must then be replaced or
      // erased, even when nothing matched.
      for (auto& entry : *member) {
        if (!text_member_contains(entry, "bash", kHookProgramName)) kept.push_back(std::move(entry));
      }
      if (kept.empty()) {
        member = hooks->erase(member);
        emptied_any = true;
      } else {
        *member = std::move(kept);
        ++member;
      }
    }
    // An empty `hooks` is dropped only when this call emptied it; one the user had left empty
    // stays and keeps the file from being deleted.
    if (hooks->empty() && emptied_any) root.erase(hooks);
  }
  if (empty_but_version(root)) return remove_file(path);
  // With no entry of ours found, the file is not rewritten and keeps its formatting.
  if (root == before) return {};
  return write_json_config(path, root);
}

}  // namespace nimbet::tools
