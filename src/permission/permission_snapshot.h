// The state payloads that tell the phone about one permission request: the approval prompt,
// the approval state sent when the request starts to wait, the resolution sent once it is
// decided and the replay sent when an earlier decision is repeated; and the multiple-choice
// question a Claude "AskUserQuestion" call carries.
//
// Builders are plain functions: they read their arguments and the clock ("ts", wall-clock
// milliseconds) and return a new JSON map. `nlohmann::json` keeps keys in ascending byte
// order, so `state_payload_line` writes them as the phone expects. An absent optional text
// is written null; a present empty one as "".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/clock.h"
#include "permission/http_permission.h"

namespace nimbet::permission {

struct ApprovalQuestion {
  std::string question;              // trimmed, never empty
  std::vector<std::string> options;  // trimmed, never empty, no empty entry
  bool operator==(const ApprovalQuestion&) const = default;
};

// A question only for a source whose tool id is "claude" and the tool "AskUserQuestion"
// (15 bytes, ASCII case ignored): the first entry of "questions", with its "question" and
// the options that yield a text. None when anything of that shape is missing.
std::optional<ApprovalQuestion> extract_question(std::string_view source, std::string_view tool_name,
                                                 const nlohmann::json& tool_input);
// One element of "options": a non-blank string, else the first non-blank string among
// "label", "value", "text", "description" of an object; trimmed. None otherwise.
std::optional<std::string> parse_question_options(const nlohmann::json& option);

// {"id","tool","hint","deadline_ms","timeout_secs"}, plus "kind":"choice", "question" and
// "options" with a question.
nlohmann::json approval_prompt(std::string_view id, std::string_view tool, std::string_view hint, int64_t deadline_ms,
                               uint64_t timeout_secs, const std::optional<ApprovalQuestion>& question);
// The prompt of a request that starts to wait: its tool_use_id and tool_name, the summary as
// hint.
nlohmann::json approval_snapshot_payload(const PermissionRequest& request, std::string_view summary,
                                         int64_t deadline_ms, uint64_t timeout_secs,
                                         const std::optional<ApprovalQuestion>& question);

// The approval state: "state":"approval", "event":"PermissionRequest", "msg" the summary
// (null when empty), a copy of the prompt and the session's pending count.
nlohmann::json approval_snapshot_json(std::string_view src_abbr, const nlohmann::json& prompt,
                                      const PermissionRequest& request, std::string_view summary,
                                      uint64_t pending_approvals, const std::optional<std::string>& cwd,
                                      const Clock& clock);

// What the phone learns once a request is decided.
struct ResolutionFacts {
  std::string_view state;     // the state after the decision
  std::string_view message;   // the detail; "" writes "msg" and "msg_kind" null
  std::string_view decision;  // written unchanged
  uint64_t pending_approvals = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> transcript_message_id;
  std::optional<std::string> transcript_message_text;
  std::optional<std::string> transcript_message_role;
};
// "event" is "PermissionPassedToClient" for exactly "passthrough", else "PermissionResolved";
// "last_user_message" is always null.
nlohmann::json resolution_snapshot_payload(std::string_view src_abbr, const PermissionRequest& request,
                                           const ResolutionFacts& facts, const Clock& clock);

// "state":"working", "event":"PermissionReplayAccepted", "msg" null.
nlohmann::json replay_snapshot_payload(const PermissionRequest& request, std::string_view src_abbr,
                                       const std::optional<std::string>& cwd, const Clock& clock);

// Compact JSON and one line feed: the text handed to the phone.
std::string state_payload_line(const nlohmann::json& payload);

// JSON null for none, the text otherwise.
nlohmann::json optional_text(const std::optional<std::string>& v);

// The badge of the source's tool from the shared tool configurations (a ToolConfigStore
// registered in `app`), "" when the tool has none or no configuration is registered.
std::string source_badge(const app::AppHandle& app, std::string_view source);

// The `state:change` object {"state","tool","detail","source","path","cwd"}: "detail" null
// when empty, "path" and "cwd" both the working directory or null.
nlohmann::json state_change_payload(std::string_view state, const std::optional<std::string>& tool,
                                    std::string_view detail, const std::optional<std::string>& source,
                                    const std::optional<std::string>& cwd);

}  // namespace nimbet::permission
