/*
 * Supplies the event tables and tool descriptions of CodeBuddy and WorkBuddy and hands them to the
 * shared JSON hook installer and remover. A WorkBuddy install first goes through the rows of its
 * table and then, as the description's extra step, adds the "PreCompact" entries to the same hooks
 * object before it is saved. Each description is a function-local static, built on first use and
 * shared by later calls.
 */
#include "tools/hook_installer_codebuddy_family.h"

#include <algorithm>

namespace nimbet::tools {

using Json = nlohmann::json;

namespace {

constexpr int kDayInSeconds = 86400;

constexpr HookEventRow kCodebuddyEvents[] = {
    {"UserPromptSubmit", ""}, {"PreToolUse", "", kDayInSeconds}, {"PostToolUse", ""}, {"PostToolUseFailure", ""},
    {"Notification", ""},     {"Stop", ""},                      {"SubagentStart", ""}, {"SubagentStop", ""},
    {"SessionStart", ""},     {"SessionEnd", ""},                {"PreCompact", ""},   {"PostCompact", ""},
};

// "PreCompact" is not a row here: the shared loop skips a row when its event already holds an
// entry of ours, so a second matcher under the same event would never be added.
constexpr HookEventRow kWorkbuddyEvents[] = {
    {"UserPromptSubmit", ""}, {"PreToolUse", "*", kDayInSeconds}, {"PostToolUse", "*"}, {"Notification", "*"},
    {"Stop", ""},             {"SubagentStop", ""},               {"SessionStart", ""}, {"SessionEnd", ""},
};

// One "PreCompact" entry per compaction kind, after the user's own.
Status add_workbuddy_compact_entries(Json& hooks, const std::string& command) {
  auto events = hook_event_array(hooks, workbuddy_hooks_tool(), "PreCompact");
  if (!events) return fail(events.error());
  Json& array = **events;
  for (const char* matcher : {"auto", "manual"}) {
    // Both the matcher and our command must match. A user's own "auto" entry therefore does not
    // stop ours from being added, and running this twice adds no duplicate.
    const bool present = std::ranges::any_of(array, [&](const Json& e) {
      auto m = e.is_object() ? e.find("matcher") : e.end();
      return m != e.end() && *m == matcher && is_managed_matcher_entry(e);
    });
    if (present) continue;
    const HookEventRow row{"PreCompact", matcher};
    array.push_back(json_hook_entry(workbuddy_hooks_tool(), row, command));
  }
  return {};
}

}  // namespace

const JsonHooksTool& codebuddy_hooks_tool() {
  static const JsonHooksTool t{"CodeBuddy", ".codebuddy/settings.json", "codebuddy", kCodebuddyEvents};
  return t;
}

const JsonHooksTool& workbuddy_hooks_tool() {
  static const JsonHooksTool t{"WorkBuddy", ".workbuddy/settings.json", "workbuddy", kWorkbuddyEvents,
                               false,       false,                      add_workbuddy_compact_entries};
  return t;
}

Status install_codebuddy_hooks(const InstallerEnv& env, const InstallTarget& t) {
  return install_json_hooks(env, t, codebuddy_hooks_tool());
}
Status install_workbuddy_hooks(const InstallerEnv& env, const InstallTarget& t) {
  return install_json_hooks(env, t, workbuddy_hooks_tool());
}
Status uninstall_workbuddy_hooks(const InstallTarget& t) { return uninstall_json_hooks(t, workbuddy_hooks_tool()); }

}  // namespace nimbet::tools
