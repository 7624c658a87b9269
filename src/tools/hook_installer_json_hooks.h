// Hooks of the agent tools that keep them in a JSON settings file under the home folder
// (Claude Code, Codex, Qoder, Gemini, Reasonix): a root member `hooks` maps an event name to
// an array of entries, and Nimbet adds one entry per event that runs the hook program. The
// user's own entries stay where they are. The install steps here are shared by the other
// JSON-file installers.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/hook_installer.h"

namespace nimbet::tools {

// One event of a tool's table: `matcher` is written as the entry's "matcher" (its "match" in
// a flat entry) when given; `timeout` in the tool's own unit.
struct HookEventRow {
  std::string_view event;
  std::optional<std::string_view> matcher;
  std::optional<int> timeout;
};

struct JsonHooksTool {
  std::string_view display_name;  // in errors: "Claude Code hooks event must be an array"
  std::string_view file;          // under the home folder: ".claude/settings.json"
  std::string_view source;        // after --source
  std::span<const HookEventRow> events;
  // Matcher entries {"hooks":[{"command","timeout"?,"type":"command"}],"matcher"}, or flat
  // entries {"command","description","match"?,"timeout"?} (Reasonix).
  bool flat = false;
  // An entry equal to the one the install would write stays where it is: the tool keys the
  // user's trust of a hook by its position (Codex).
  bool keep_exact_entry = false;
  // Runs on `hooks` after the table's events, before the write; an error ends the install.
  std::function<Status(nlohmann::json& hooks, const std::string& command)> extra = {};
};

// The entry written for one event.
nlohmann::json json_hook_entry(const JsonHooksTool& tool, const HookEventRow& row, const std::string& command);
// An event's array of `hooks` (inserted empty when missing), or "{display name} hooks event
// must be an array" when the member is something else.
Result<nlohmann::json*> hook_event_array(nlohmann::json& hooks, const JsonHooksTool& tool, std::string_view event);
Result<nlohmann::json*> hook_event_array(nlohmann::json& hooks, std::string_view display_name, std::string_view event);
// The root of a hooks file to install into: read (missing: {}), an object whose `hooks`, when
// present, is an object; "Invalid config format" otherwise.
Result<nlohmann::json> read_hooks_root(const fs::path& path);
// A matcher entry of Nimbet's (one of its hook objects runs the hook program).
bool is_managed_matcher_entry(const nlohmann::json& entry);

// The install steps: the command line (an error ends here), the file read (missing: {}), a
// root object and a `hooks` object (else "Invalid config format"), Nimbet's older entries
// out, one entry per event appended (an event member that is not an array: "{display name}
// hooks event must be an array"), one write. A failed install leaves the file as it was.
Status install_json_hooks(const InstallerEnv& env, const InstallTarget& target, const JsonHooksTool& tool);
// remove_managed_json_hooks on the tool's file.
Status uninstall_json_hooks(const InstallTarget& target, const JsonHooksTool& tool);

const JsonHooksTool& claude_hooks_tool();
const JsonHooksTool& codex_hooks_tool();
const JsonHooksTool& qoder_hooks_tool();
const JsonHooksTool& gemini_hooks_tool();
const JsonHooksTool& reasonix_hooks_tool();

Status install_claude_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_codex_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_qoder_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_gemini_hooks(const InstallerEnv& env, const InstallTarget& target);
Status install_reasonix_hooks(const InstallerEnv& env, const InstallTarget& target);
Status uninstall_qoder_hooks(const InstallTarget& target);
Status uninstall_gemini_hooks(const InstallTarget& target);

}  // namespace nimbet::tools
