// Per-tool permission replies: the decision of nimbet's answer turned into the output and
// exit code each agent tool expects. Pure rules; decisions are compared exactly.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/nimbet_hook/util.h"

namespace nimbet::hook {

inline constexpr const char* kDenyReason = "Denied by Nimbet";
inline constexpr const char* kCursorDenyMessage = "Nimbet denied this action";
inline constexpr const char* kPassReason = "Nimbet: pass to client";

struct DecisionOutput {
  enum class Kind { Json, Text, Silent, NotMine };
  Kind kind = Kind::NotMine;
  hook::Json value;  // Kind::Json: printed on standard output, exit 0
  std::string text;  // Kind::Text: standard error and exit 2
};

// `named_is_cursor`: the --source value is exactly "cursor"; `has_cursor_version`: the
// payload carries that member; `hook_event_name`: its text form, when any.
DecisionOutput build_decision_output(std::string_view source, bool named_is_cursor, bool has_cursor_version,
                                     const OptText& decision, std::string_view event,
                                     const OptText& hook_event_name);

// Label of one AskUserQuestion option: a trimmed string, or the first trimmed non-blank
// string among "label", "value", "text", "description" of an object.
OptText option_label(const Json& option);
// The labels of the options that have one, in order: the list the user is shown.
std::vector<std::string> question_option_labels(const Json& options);

// Claude Code's AskUserQuestion: "answer:N" / "choice:N" picks the N-th shown option of the
// first question and allows the call with it filled into `answers`.
std::optional<Json> answer_ask_user_question(std::string_view source, std::string_view tool_name,
                                             const Json& tool_input, const OptText& decision, const Json& payload);

// {"hookSpecificOutput":{"hookEventName":N,"permissionDecision":D[,"permissionDecisionReason":"Denied by Nimbet"]}}
Json hook_specific_output(std::string_view event, std::string_view decision, bool with_deny_reason);
Json permission_decision_output(std::string_view event, std::string_view decision, std::string_view reason);

}  // namespace nimbet::hook
