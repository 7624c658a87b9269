// The /permission exchange: the request record and its reading rules, the hook answer,
// the risk rating of a tool call and the match of one auto-approve rule.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace nimbet::permission {

// One permission request, as the hook program and the plugin scripts post it.
struct PermissionRequest {
  std::string source;
  std::optional<std::string> hook_version;
  std::optional<std::string> plugin_version;
  std::string session_id;
  std::string tool_name;
  std::optional<nlohmann::json> tool_input;  // JSON null reads as absent
  std::string tool_use_id;
  std::optional<std::string> cwd;
  std::optional<std::string> transcript_path;
  std::optional<uint32_t> pid;
};

// Reads a whole body (an object; keys exact, unknown keys skipped, a repeated key, a
// missing required key or a value of the wrong kind is an error). The error is the
// reader's message ending in " at line L column C".
Result<PermissionRequest> read_permission_request(std::string_view body);

// {"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":…}}}
struct HookResponse {
  struct Decision {
    std::string behavior;
  };
  struct SpecificOutput {
    std::string hook_event_name = "PermissionRequest";
    Decision decision;
  };
  SpecificOutput hook_specific_output;

  // Compact JSON in declaration order.
  std::string to_json() const;
};

// For a fixed behavior ("allow", "deny", "passthrough").
HookResponse hook_response(std::string_view behavior);
// For a behavior received at run time; takes the text over.
HookResponse hook_response_from(std::string behavior);

inline constexpr std::string_view kHookResponseContentType = "application/json";

// Ordered low < medium < high < critical.
enum class RiskLevel : uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

// "low", "medium", "high", "critical"
std::string_view risk_level_json(RiskLevel r);
// "Low", "Medium", "High", "Critical"
std::string_view risk_level_log(RiskLevel r);

// Rates one tool call from its name and input (JSON null when the request had none).
// Pure and fast: a text test, nothing is run or read.
RiskLevel assess_risk(std::string_view tool_name, const nlohmann::json& tool_input);

struct AutoApproveRule;
// True when the rule is enabled, accepts the risk, and its patterns match the tool name
// and (when it has one) the source.
bool auto_approve_rule_matches(const AutoApproveRule& rule, std::string_view tool_name, RiskLevel risk,
                               std::string_view source);

// Pattern of a rule against a text, ASCII letters compared case-insensitively:
// "*" matches anything, "*x" a suffix, "x*" a prefix, anything else the whole text.
bool pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace nimbet::permission
