/*
 * Translates the event names and payload shapes of different agent tools into one set of names and
 * fields for the state body. normalize_event picks the canonical name from source, raw event and
 * payload, and extract_cline_tool may then replace it while collecting Cline's tool fields. Tool
 * input goes through parse_tool_args where needed and normalize_tool_input last.
 * is_permission_event and state_reply work on the raw event name, not the canonical one. No
 * function keeps state between calls.
 */
#include "bin/nimbet_hook/state.h"

#include <utility>

#include "core/text.h"

namespace nimbet::hook {

namespace {

using Map = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The table's name for `event`; unlisted names pass unchanged, or become `otherwise`.
std::string mapped(std::string_view event, Map table, std::optional<std::string_view> otherwise = std::nullopt) {
  // The table is a temporary list that lives only for the duration of the call, which is why the
  // match is returned as an owned string.
  for (const auto& [from, to] : table) {
    if (event == from) return std::string(to);
  }
  return std::string(otherwise.value_or(event));
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set) {
    if (s == x) return true;
  }
  return false;
}

// The notification type decides the event, so "agent_completed" gives "Stop". A missing or
// unlisted type stays "Notification".
std::string copilot_notification(const Json& payload) {
  const auto type = first_string_of_keys(payload, {"notification_type", "notificationType"});
  if (!type) return "Notification";
  return mapped(*type, {{"agent_idle", "SessionStart"},
                        {"agent_completed", "Stop"},
                        {"shell_completed", "PostToolUse"},
                        {"shell_detached_completed", "PostToolUse"},
                        {"permission_prompt", "PermissionRequest"},
                        {"elicitation_dialog", "Elicitation"}},
                "Notification");
}

// Has three outcomes: true, false, or nothing when the value is missing or not a boolean. Callers
// compare with false, so a missing flag does not count as a failure.
std::optional<bool> bool_at(const Json& payload, std::string_view ptr) {
  const Json* v = pointer(payload, ptr);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

}  // namespace

bool is_permission_event(std::string_view source, std::string_view event, const Json& payload) {
  // These names ask for permission whatever the source is.
  if (one_of(event, {"PermissionRequest", "permissionRequest", "Elicitation", "preToolUse", "BeforeTool"})) return true;
  // For other sources PreToolUse is an ordinary state event, so a new tool that waits for a reply
  // to it has to be listed here.
  if (event == "PreToolUse") return one_of(source, {"kimi", "qoder", "reasonix", "codebuddy", "workbuddy", "cline"});
  // Depends on the raw name: normalize_event turns Cline's tool_call into PreToolUse, which would
  // pass the test above without this check of the payload.
  if (event == "tool_call" && source == "cline") return member(payload, "preToolUse") != nullptr;
  return false;
}

std::string normalize_notification_event(std::string_view event, const Json& payload) {
  if (event != "Notification") return std::string(event);
  const auto type = value_as_string(member(payload, "notification_type"));
  // Without a type there is nothing to map by, and the event keeps its name.
  if (!type) return "Notification";
  return mapped(*type, {{"idle_prompt", "SessionStart"},
                        {"permission_prompt", "PermissionRequest"},
                        {"elicitation_dialog", "Elicitation"}},
                "Notification");
}

// Each source block returns by itself, so the tables do not mix and one name may differ by source:
// "postToolUseFailure" becomes "PostToolUse" for cursor but "Error" for copilot. A source without
// a block keeps its event names.
std::string normalize_event(std::string_view source, std::string_view event, const Json& payload) {
  if (source == "kiro") {
    return mapped(event, {{"stop", "Stop"},
                          {"agentSpawn", "SessionStart"},
                          {"postToolUse", "PostToolUse"},
                          {"userPromptSubmit", "UserPromptSubmit"}});
  }
  if (source == "cline") {
    // Answered before the table because the payload decides: only an explicit false gives "Error",
    // and a missing flag stays "PostToolUse".
    if (event == "PostToolUse") return bool_at(payload, "/postToolUse/success") == false ? "Error" : "PostToolUse";
    return mapped(event, {{"TaskStart", "SessionStart"},
                          {"TaskResume", "SessionStart"},
                          {"agent_start", "UserPromptSubmit"},
                          {"tool_call", "PreToolUse"},
                          {"tool_result", "PostToolUse"},
                          {"TaskCancel", "Stop"},
                          {"task_cancel", "Stop"},
                          {"agent_end", "TaskComplete"},
                          {"task_complete", "TaskComplete"}});
  }
  if (source == "cursor") {
    return mapped(event, {{"sessionStart", "SessionStart"},
                          {"sessionEnd", "SessionEnd"},
                          {"beforeSubmitPrompt", "Start"},
                          {"afterAgentThought", "Thinking"},
                          {"postToolUse", "PostToolUse"},
                          {"postToolUseFailure", "PostToolUse"},
                          {"afterAgentResponse", "Stop"},
                          {"stop", "Stop"},
                          {"subagentStart", "SubagentStart"},
                          {"subagentStop", "SubagentStop"},
                          {"preCompact", "PreCompact"}});
  }
  if (source == "gemini") {
    // Only this one notification type is a permission request; other gemini events pass unchanged.
    if (event == "Notification" && value_as_string(member(payload, "notification_type")) == "ToolPermission")
      return "PermissionRequest";
    return std::string(event);
  }
  if (source == "copilot") {
    // Both spellings go by the notification type, so they are handled ahead of the name table.
    if (event == "notification" || event == "Notification") return copilot_notification(payload);
    return mapped(event, {{"sessionStart", "SessionStart"},
                          {"sessionEnd", "SessionEnd"},
                          {"agentStart", "Start"},
                          {"userPromptSubmitted", "UserPromptSubmit"},
                          {"postToolUse", "PostToolUse"},
                          {"postToolUseFailure", "Error"},
                          {"errorOccurred", "Error"},
                          {"stop", "Stop"},
                          {"agentStop", "Stop"},
                          {"agentEnd", "Stop"},
                          {"subagentStart", "SubagentStart"},
                          {"subagentStop", "SubagentStop"},
                          {"preCompact", "PreCompact"}});
  }
  if (source == "codebuddy" || source == "workbuddy") return normalize_notification_event(event, payload);
  return std::string(event);
}

// The tool name, input and canonical event passed in are defaults, replaced only where the payload
// offers something better. The preToolUse or postToolUse block is read first, then tool_call and
// tool_result.
ClineTool extract_cline_tool(const Json& payload, std::string_view event, std::string canonical, OptText tool_name,
                             Json tool_input) {
  const Json* block = member(payload, "preToolUse");
  // postToolUse is looked at only when there is no preToolUse member.
  if (!block) block = member(payload, "postToolUse");
  if (block && block->is_object()) {
    const Json* name = member(*block, "toolName");
    if (!name) name = member(*block, "tool");
    // A name that is not a string leaves the earlier one, while the parameters below are taken
    // with or without a name.
    if (name && name->is_string()) tool_name = name->get<std::string>();
    if (const Json* params = member(*block, "parameters")) tool_input = *params;
  }
  for (const char* key : {"tool_call", "tool_result"}) {
    const Json* call = member(payload, key);
    // Once a name is known, from the caller or from the block, these members are skipped whole, so
    // their input cannot replace that of the named tool.
    if (tool_name || !call || !call->is_object()) continue;
    if (const Json* name = member(*call, "name"); name && name->is_string()) tool_name = name->get<std::string>();
    if (const Json* input = member(*call, "input")) tool_input = *input;
  }
  if (event == "tool_result") {
    auto success = bool_at(payload, "/postToolUse/success");
    // Consulted only if the first place holds no boolean. A payload with just
    // {"tool_result":{"output":{"success":false}}} gives "Error"; with no flag in either place the
    // result is "PostToolUse".
    if (!success) success = bool_at(payload, "/tool_result/output/success");
    canonical = success == false ? "Error" : "PostToolUse";
  }
  return {std::move(tool_name), std::move(tool_input), std::move(canonical)};
}

// Any valid JSON text is decoded, not only objects: "42" becomes the number 42, while "ls -l"
// becomes {"raw":"ls -l"}.
Json parse_tool_args(const Json& value) {
  if (!value.is_string()) return value;
  const std::string& s = value.get_ref<const std::string&>();
  auto parsed = parse_json(s);
  if (parsed) return std::move(*parsed);
  return Json{{"raw", s}};
}

// The order matters: lists that arrive as JSON text are decoded first, because `command` and
// `path` are then derived from the decoded arrays. Input that is not an object is returned
// unchanged.
Json normalize_tool_input(Json input) {
  if (!input.is_object()) return input;
  for (const char* key : {"commands", "files", "paths", "file_paths", "filePaths", "edits", "patches", "urls"}) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) continue;
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    // Only text that opens with a bracket is tried, so a plain command or path stays a string.
    if (t.empty() || (t.front() != '[' && t.front() != '{')) continue;
    // Text that does not parse is kept as it was. `t` points into the string held by *it, so it
    // must not be used after this assignment.
    if (auto parsed = parse_json(t)) *it = std::move(*parsed);
  }

  // An existing `command` is left alone. {"commands":["cd a","ls"]} gains the command "cd a\nls",
  // and `commands` itself stays.
  if (const Json* commands = member(input, "commands"); commands && !member(input, "command")) {
    std::string command;
    if (commands->is_string()) {
      if (!text::is_blank(commands->get_ref<const std::string&>())) command = commands->get<std::string>();
    } else if (commands->is_array()) {
      const auto texts = element_texts(*commands);
      for (std::size_t i = 0; i < texts.size(); ++i) command += (i ? "\n" : "") + texts[i];
    }
    // Blank text or an empty list adds no member.
    if (!command.empty()) input["command"] = command;
  }

  if (const Json* files = member(input, "files"); files && files->is_array() && !member(input, "path")) {
    // The first entry with a string path decides: [{"file_path":"a.txt"},"b.txt"] gives "a.txt".
    // Entries without one are passed over.
    for (const Json& e : *files) {
      const Json* candidate = nullptr;
      if (e.is_string()) {
        candidate = &e;
      } else if (e.is_object()) {
        const Json* v = member(e, "path");
        if (!v) v = member(e, "file_path");
        if (!v) v = member(e, "filePath");
        if (v && v->is_string()) candidate = v;
      }
      if (!candidate) continue;
      std::string path = candidate->get<std::string>();
      // A blank path still ends the search, and then no `path` is added.
      if (!text::is_blank(path)) input["path"] = std::move(path);
      break;
    }
  }
  return input;
}

// Tests raw names such as "beforeSubmitPrompt", which normalize_event would have changed. Cline
// gets its reply for every event.
std::optional<Json> state_reply(std::string_view event, std::string_view source) {
  if (source == "cline") return Json{{"cancel", false}};
  if (source == "gemini" && event == "AfterTool") return Json{{"decision", "allow"}};
  if (source == "cursor" && event == "beforeSubmitPrompt") return Json{{"continue", true}};
  return std::nullopt;
}

}  // namespace nimbet::hook
