// The user's per-tool settings (approval timeout, timeout action, badge) and the
// canonical tool id of any tool or source name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet::tools {

// What an expired approval answers. Written "deny", "allow", "pass_to_client";
// pass_to_client is answered as the behavior "passthrough".
enum class TimeoutAction { Deny, Allow, PassToClient };

std::string_view timeout_action_name(TimeoutAction a);
std::optional<TimeoutAction> parse_timeout_action(std::string_view s);
// The hook behavior a timeout answers with: "deny", "allow" or "passthrough".
std::string_view timeout_action_behavior(TimeoutAction a);

struct ToolDisplayConfig {
  std::string color;
  std::string abbreviation;
};

struct ToolAdvancedConfig {
  uint64_t timeout_seconds = 10;
  TimeoutAction timeout_action = TimeoutAction::Deny;
  ToolDisplayConfig display;
};

struct AllToolConfigs {
  // Keyed by tool id as saved (canonical ids, plus any key a caller saved under).
  std::map<std::string, ToolAdvancedConfig> tools;
};

// The tool configurations of the application data folder. Until the configuration store
// is built this holds no tool: every request gets the default timeout and action.
AllToolConfigs load_tool_configs(const std::filesystem::path& data_dir);

// Lower-cases the name (full Unicode mapping) and maps it to one of the 17 tool ids;
// an unknown name comes back lower-cased.
std::string canonical_tool_id(std::string_view name);

// The configuration of the tool that `name` maps to, if any.
std::optional<ToolAdvancedConfig> tool_advanced_config(const AllToolConfigs& configs, std::string_view name);

// The badge abbreviation of the tool that `name` maps to, or "" (never fails).
std::string tool_display_abbreviation(const AllToolConfigs& configs, std::string_view name);

// The longest a permission request waits: 600 s, how long the hook program waits.
inline constexpr uint64_t kMaxEffectiveTimeoutSecs = 600;
// min(timeout_seconds, 600): every duration or deadline made from a tool's timeout.
uint64_t effective_timeout(uint64_t timeout_seconds);

}  // namespace nimbet::tools
