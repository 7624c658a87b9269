/*
 * Merges Nimbet's hook entries into the JSON settings files of several command-line tools, driven
 * by one description per tool that holds its file, source name and event table. An install builds
 * the command, reads and checks the file, strips our older entries and adds one for each event
 * lacking it, then runs the tool's extra step if there is one. All this happens on a copy in
 * memory that is written last and only if it changed, so an error on the way leaves the user's
 * settings as they were. Removal goes through the shared stripping helper instead.
 */
#include "tools/hook_installer_json_hooks.h"

namespace nimbet::tools {

using Json = nlohmann::json;

namespace {

constexpr HookEventRow kClaudeEvents[] = {
    {"PreToolUse", ""},   {"PostToolUse", ""},   {"SessionStart", ""}, {"UserPromptSubmit", ""},
    {"Stop", ""},         {"PermissionRequest", ""}, {"SubagentStart", ""}, {"SubagentStop", ""},
    {"PreCompact", ""},   {"PostCompact", ""},   {"Notification", ""},
};

constexpr HookEventRow kCodexEvents[] = {
    {"PreToolUse", "", 600}, {"PermissionRequest", "", 600}, {"SessionStart", ""},     {"PostToolUse", ""},
    {"PreCompact", ""},      {"PostCompact", ""},            {"UserPromptSubmit", ""}, {"Stop", ""},
};

constexpr HookEventRow kQoderEvents[] = {
    {"UserPromptSubmit", ""}, {"PreToolUse", ""}, {"PostToolUse", ""}, {"PostToolUseFailure", ""}, {"Stop", ""},
};

// Gemini CLI kills a hook after 60 s unless its entry says otherwise, and then follows its
// own rules: every entry outlasts the longest approval wait (600 s) by a margin.
constexpr int kGeminiHookTimeoutMs = 610000;
// 610000 ms is 610 s, which leaves 10 s beyond the 600 s wait.
constexpr HookEventRow kGeminiEvents[] = {
    {"SessionStart", "", kGeminiHookTimeoutMs},        {"SessionEnd", "", kGeminiHookTimeoutMs},
    {"BeforeAgent", "", kGeminiHookTimeoutMs},         {"AfterAgent", "", kGeminiHookTimeoutMs},
    {"BeforeModel", "", kGeminiHookTimeoutMs},         {"BeforeToolSelection", "", kGeminiHookTimeoutMs},
    {"BeforeTool", ".*", kGeminiHookTimeoutMs},        {"AfterTool", ".*", kGeminiHookTimeoutMs},
    {"Notification", "", kGeminiHookTimeoutMs},        {"PreCompress", "", kGeminiHookTimeoutMs},
};

// std::nullopt differs from an empty matcher in the flat form: the entry gets no "match" key at
// all.
constexpr HookEventRow kReasonixEvents[] = {
    {"PreToolUse", ".*", 600000},
    {"PostToolUse", ".*"},
    {"UserPromptSubmit", std::nullopt},
    {"Stop", std::nullopt},
};

}  // namespace

// The flat form puts "command" directly in the entry; the other wraps it in a one-element "hooks"
// array beside "matcher". The timeout is copied as it stands, so each table must give it in the
// unit its tool expects.
Json json_hook_entry(const JsonHooksTool& tool, const HookEventRow& row, const std::string& command) {
  if (tool.flat) {
    Json entry = {{"command", command}, {"description", "Nimbet desktop bridge"}};
    if (row.matcher) entry["match"] = std::string(*row.matcher);
    if (row.timeout) entry["timeout"] = *row.timeout;
    return entry;
  }
  Json hook = {{"command", command}, {"type", "command"}};
  if (row.timeout) hook["timeout"] = *row.timeout;
  // This form always carries a "matcher", so a row without one gets an empty string.
  return Json{{"hooks", Json::array({std::move(hook)})}, {"matcher", std::string(row.matcher.value_or(""))}};
}

// Creates the event's array when it is missing. A value of another type is an error and is not
// replaced, as it is the user's data. The pointer refers into `hooks` and is valid only while that
// element exists.
Result<Json*> hook_event_array(Json& hooks, std::string_view display_name, std::string_view event) {
  auto it = hooks.find(event);
  if (it == hooks.end()) it = hooks.emplace(std::string(event), Json::array()).first;
  if (!it->is_array()) return fail(std::string(display_name) + " hooks event must be an array");
  return &*it;
}

Result<Json*> hook_event_array(Json& hooks, const JsonHooksTool& tool, std::string_view event) {
  return hook_event_array(hooks, tool.display_name, event);
}

// A missing file passes as an empty object, and so does a document without "hooks". A "hooks" of
// any other type, null included, is refused.
Result<Json> read_hooks_root(const fs::path& path) {
  auto root = read_json_config(path);
  if (!root) return fail(root.error());
  if (!root->is_object()) return fail("Invalid config format");
  if (auto h = root->find("hooks"); h != root->end() && !h->is_object()) return fail("Invalid config format");
  return root;
}

// Stricter than negating is_unmanaged_hook_entry: a flat entry with our command is not accepted
// here, because a non-empty "hooks" array is required.
bool is_managed_matcher_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto hooks = entry.find("hooks");
  return hooks != entry.end() && hooks->is_array() && !hooks->empty() && !is_unmanaged_hook_entry(entry);
}

Status install_json_hooks(const InstallerEnv& env, const InstallTarget& target, const JsonHooksTool& tool) {
  auto command = build_hook_command(env, target.wsl, tool.source);
  if (!command) return fail(command.error());
  const fs::path path = target.home / tool.file;
  auto read = read_hooks_root(path);
  if (!read) return fail(read.error());
  Json root = std::move(*read);
  const Json before = root;

  // Our older entries go. One that is exactly what would be written again may stay in its
  // place where the tool ties the user's trust to the position.
  KeepEntry keep;
  std::vector<std::string> kept_events;
  if (tool.keep_exact_entry) {
    keep = [&](const std::string& event, const Json& entry) {
      // Only the first exact entry per event is kept, so duplicates are stripped. The lambda holds
      // references to locals, and `keep` is used only inside this call.
      if (std::ranges::find(kept_events, event) != kept_events.end()) return false;
      for (const auto& row : tool.events) {
        // A changed command, matcher or timeout makes the entry unequal; it is then stripped and a
        // new one is appended.
        if (row.event == event && entry == json_hook_entry(tool, row, *command)) {
          kept_events.push_back(event);
          return true;
        }
      }
      return false;
    };
  }
  strip_managed_hooks(root, keep);

  Json& hooks = root["hooks"];
  // The index operator inserts null when "hooks" was absent or has just been dropped by the
  // stripping.
  if (hooks.is_null()) hooks = Json::object();
  for (const auto& row : tool.events) {
    auto events = hook_event_array(hooks, tool, row.event);
    if (!events) return fail(events.error());
    Json& array = **events;
    // After the stripping, an entry of ours is found only if `keep` held it or an earlier row for
    // the same event added it.
    const bool present = std::ranges::any_of(array, [&](const Json& e) { return !is_unmanaged_hook_entry(e); });
    if (!present) array.push_back(json_hook_entry(tool, row, *command));
  }
  if (tool.extra) {
    if (auto st = tool.extra(hooks, *command); !st) return st;
  }
  // Without `keep`, the array [user, ours] is stripped and rebuilt to the same value, so nothing
  // is written; [ours, user] becomes [user, ours] and is saved.
  if (root == before) return {};
  return write_json_config(path, root);
}

Status uninstall_json_hooks(const InstallTarget& target, const JsonHooksTool& tool) {
  return remove_managed_json_hooks(target.home / tool.file);
}

const JsonHooksTool& claude_hooks_tool() {
  static const JsonHooksTool t{"Claude Code", ".claude/settings.json", "claude-code", kClaudeEvents};
  return t;
}
const JsonHooksTool& codex_hooks_tool() {
  static const JsonHooksTool t{"Codex", ".codex/hooks.json", "codex", kCodexEvents, false, true};
  return t;
}
const JsonHooksTool& qoder_hooks_tool() {
  static const JsonHooksTool t{"Qoder", ".qoder/settings.json", "qoder", kQoderEvents};
  return t;
}
const JsonHooksTool& gemini_hooks_tool() {
  static const JsonHooksTool t{"Gemini", ".gemini/settings.json", "gemini", kGeminiEvents};
  return t;
}
const JsonHooksTool& reasonix_hooks_tool() {
  static const JsonHooksTool t{"Reasonix", ".reasonix/settings.json", "reasonix", kReasonixEvents, true};
  return t;
}

Status install_claude_hooks(const InstallerEnv& env, const InstallTarget& t) {
  return install_json_hooks(env, t, claude_hooks_tool());
}
Status install_codex_hooks(const InstallerEnv& env, const InstallTarget& t) {
  return install_json_hooks(env, t, codex_hooks_tool());
}
Status install_qoder_hooks(const InstallerEnv& env, const InstallTarget& t) {
  return install_json_hooks(env, t, qoder_hooks_tool());
}
Status install_gemini_hooks(const InstallerEnv& env, const InstallTarget& t) {
  return install_json_hooks(env, t, gemini_hooks_tool());
}
Status install_reasonix_hooks(const InstallerEnv& env, const InstallTarget& t) {
  return install_json_hooks(env, t, reasonix_hooks_tool());
}
Status uninstall_qoder_hooks(const InstallTarget& t) { return uninstall_json_hooks(t, qoder_hooks_tool()); }
Status uninstall_gemini_hooks(const InstallTarget& t) { return uninstall_json_hooks(t, gemini_hooks_tool()); }

}  // namespace nimbet::tools
