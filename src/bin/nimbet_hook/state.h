// Event classification and normalisation: which road an event takes, the canonical event
// name the state path posts, Cline's tool fields, tool-input clean-up and the state-path
// reply. Pure rules; event names and tool ids are compared exactly.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "bin/nimbet_hook/util.h"

namespace nimbet::hook {

bool is_permission_event(std::string_view source, std::string_view event, const Json& payload);

std::string normalize_event(std::string_view source, std::string_view event, const Json& payload);
// CodeBuddy and WorkBuddy: "Notification" by its notification_type.
std::string normalize_notification_event(std::string_view event, const Json& payload);

struct ClineTool {
  OptText tool_name;
  Json tool_input;
  std::string event;  // canonical
};
ClineTool extract_cline_tool(const Json& payload, std::string_view event, std::string canonical, OptText tool_name,
                             Json tool_input);

// The value of a `toolArgs` member as tool input: a JSON string is parsed, or kept as
// {"raw": text} when it is no JSON; other values unchanged.
Json parse_tool_args(const Json& value);

// JSON-encoded list members decoded; `command` and `path` added from `commands` / `files`.
Json normalize_tool_input(Json input);

// What the state path prints for the few tools that expect a reply.
std::optional<Json> state_reply(std::string_view event, std::string_view source);

}  // namespace nimbet::hook
