/*
 * Holds the fixed table of tools and, for some of them, a profile with control keys and slash
 * commands. A tool name is first reduced to its id by canonical_tool_id, and the id picks the
 * profile; names without one of their own share a default that has no commands. Slash commands are
 * written as JSON and read back leniently, with blanks in place of missing or wrongly typed
 * members.
 */
#include "tools/tool_profiles.h"

#include <array>

#include "tools/tool_config.h"

namespace nimbet::tools {

namespace {

// The ids must equal what canonical_tool_id returns, since default_tool_display uses them as map
// keys. The size is part of the type: a row too many does not compile, and a row too few leaves a
// blank tool at the end.
constexpr std::array<ToolInfo, 17> kTools = {{
    {"claude", "Claude Code", "#d97757", "CC"},
    {"codex", "Codex", "#10a37f", "CX"},
    {"cursor", "Cursor", "#7c8aff", "CR"},
    {"gemini", "Gemini", "#4285f4", "GM"},
    {"codebuddy", "CodeBuddy", "#00b4d8", "CB"},
    {"workbuddy", "WorkBuddy", "#22c55e", "WB"},
    {"qoder", "Qoder", "#7950f2", "QD"},
    {"reasonix", "Reasonix", "#2563eb", "RX"},
    {"cline", "Cline", "#3b82f6", "CL"},
    {"copilot", "Copilot", "#1f6feb", "CP"},
    {"kiro", "Kiro", "#ff6b35", "KR"},
    {"kimi", "Kimi", "#00c9a7", "KM"},
    {"opencode", "OpenCode", "#f59e0b", "OC"},
    {"kilo", "Kilo Code", "#6d5efc", "KC"},
    {"pi", "Pi Agent", "#16a34a", "PI"},
    {"openclaw", "OpenClaw", "#5b6cff", "OW"},
    {"hermes", "Hermes", "#d4925a", "HM"},
}};

// Control bytes follow the letter's place in the alphabet: C is third, so 0x03, and U is 21st, so
// 0x15.
constexpr char kCtrlC[] = "\x03";
constexpr char kCtrlU[] = "\x15";

ToolProfile make_profile(std::vector<SlashCommandEntry> commands) {
  return ToolProfile{.cancel_keys = kCtrlC, .clear_line_keys = kCtrlU, .slash_commands = std::move(commands)};
}

const ToolProfile& claude_profile() {
  // The three entries with both flags false, /plan, /review and /btw, invite the user to add text
  // after the command.
  static const ToolProfile p = make_profile({
      {"/clear", "清空上下文，开始新对话", "trash", true, false},
      {"/compact", "压缩上下文以释放空间", "rectangle.compress.vertical", true, false},
      {"/model", "切换模型", "cube", false, true},
      {"/plan", "进入计划模式（在后面补要规划的任务）", "list.bullet.clipboard", false, false},
      {"/init", "生成/更新 CLAUDE.md 项目说明", "doc.badge.plus", true, false},
      {"/review", "审查 PR（在后面补 PR 号，或留空审查当前）", "checklist", false, false},
      {"/btw", "问个不进主上下文的快速侧问（在后面补问题）", "questionmark.bubble", false, false},
  });
  return p;
}

const ToolProfile& codex_profile() {
  static const ToolProfile p = make_profile({
      {"/new", "开始新对话", "square.and.pencil", true, false},
      {"/compact", "压缩上下文以释放空间", "rectangle.compress.vertical", true, false},
      {"/model", "切换模型与推理强度", "cube", false, true},
      {"/plan", "切换到 Plan 模式", "list.bullet.clipboard", true, false},
      {"/init", "生成 AGENTS.md 项目说明", "doc.badge.plus", true, false},
      {"/review", "审查代码改动（选预设）", "checklist", false, true},
  });
  return p;
}

const ToolProfile& opencode_profile() {
  static const ToolProfile p = make_profile({});
  return p;
}

const ToolProfile& default_profile() {
  static const ToolProfile p = make_profile({});
  return p;
}

std::string text_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A member of another type reads as false: 1 and "true" do not count as true.
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::span<const ToolInfo> tool_table() { return kTools; }

std::optional<std::string_view> ToolProfile::control_keys(std::size_t position) const {
  switch (position) {
    case 0: return cancel_keys;
    case 1: return clear_line_keys;
    default: return std::nullopt;
  }
}

const ToolProfile& tool_profile(std::string_view name) {
  const std::string id = canonical_tool_id(name);
  if (id == "claude") return claude_profile();
  if (id == "codex") return codex_profile();
  if (id == "opencode") return opencode_profile();
  // Each profile is a function-local static, so the returned reference stays valid until the
  // program ends.
  return default_profile();
}

std::vector<nlohmann::ordered_json> write_slash_command_entries(std::span<const SlashCommandEntry> entries) {
  std::vector<nlohmann::ordered_json> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = e.name;
    j["description"] = e.description;
    j["send_immediately"] = e.send_immediately;
    j["opens_picker"] = e.opens_picker;
    j["icon"] = e.icon;
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::ordered_json slash_commands_json(std::string_view name) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set before the loop so that a tool without commands yields an empty array rather than no
  // member.
  out["slash_commands"] = nlohmann::ordered_json::array();
  for (auto& e : write_slash_command_entries(tool_profile(name).slash_commands)) {
    out["slash_commands"].push_back(std::move(e));
  }
  return out;
}

std::vector<SlashCommandEntry> read_slash_command_entries(const nlohmann::json& array) {
  std::vector<SlashCommandEntry> out;
  if (!array.is_array()) return out;
  out.reserve(array.size());
  for (const auto& el : array) {
    // An element that is not an object still gives a blank entry, so positions and count match the
    // input: [5, {"name":"/x"}] gives two entries, the second named "/x".
    SlashCommandEntry e;
    if (el.is_object()) {
      e.name = text_member(el, "name");
      e.description = text_member(el, "description");
      e.icon = text_member(el, "icon");
      e.send_immediately = bool_member(el, "send_immediately");
      e.opens_picker = bool_member(el, "opens_picker");
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace nimbet::tools
