#include "tools/tool_config.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace nimbet::tools {

std::string_view timeout_action_name(TimeoutAction a) {
  switch (a) {
    case TimeoutAction::Deny: return "deny";
    case TimeoutAction::Allow: return "allow";
    case TimeoutAction::PassToClient: return "pass_to_client";
  }
  return "deny";
}

std::optional<TimeoutAction> parse_timeout_action(std::string_view s) {
  if (s == "deny") return TimeoutAction::Deny;
  if (s == "allow") return TimeoutAction::Allow;
  if (s == "pass_to_client") return TimeoutAction::PassToClient;
  return std::nullopt;
}

std::string_view timeout_action_behavior(TimeoutAction a) {
  switch (a) {
    case TimeoutAction::Deny: return "deny";
    case TimeoutAction::Allow: return "allow";
    case TimeoutAction::PassToClient: return "passthrough";
  }
  return "deny";
}

AllToolConfigs load_tool_configs(const std::filesystem::path& /*data_dir*/) { return {}; }

std::string canonical_tool_id(std::string_view name) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kContains = {{
      {"claude", "claude"}, {"codex", "codex"}, {"cursor", "cursor"}, {"gemini", "gemini"},
      {"codebuddy", "codebuddy"}, {"workbuddy", "workbuddy"}, {"qoder", "qoder"}, {"reasonix", "reasonix"},
      {"cline", "cline"}, {"copilot", "copilot"}, {"kiro", "kiro"}, {"kimi", "kimi"}, {"kilo", "kilo"},
      {"opencode", "opencode"},
  }};
  for (const auto& [needle, id] : kContains) {
    if (lower.find(needle) != std::string::npos) return std::string(id);
  }
  if (lower == "pi" || lower.find("pi agent") != std::string::npos) return "pi";
  if (lower.find("openclaw") != std::string::npos) return "openclaw";
  if (lower.find("hermes") != std::string::npos) return "hermes";
  return lower;
}

std::optional<ToolAdvancedConfig> tool_advanced_config(const AllToolConfigs& configs, std::string_view name) {
  auto it = configs.tools.find(canonical_tool_id(name));
  if (it == configs.tools.end()) return std::nullopt;
  return it->second;
}

std::string tool_display_abbreviation(const AllToolConfigs& configs, std::string_view name) {
  auto c = tool_advanced_config(configs, name);
  return c ? c->display.abbreviation : std::string();
}

uint64_t effective_timeout(uint64_t timeout_seconds) {
  return std::min(timeout_seconds, kMaxEffectiveTimeoutSecs);
}

}  // namespace nimbet::tools
