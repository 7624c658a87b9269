/*
 * Checks the per-tool data that the tools module serves: the ordered table of tools, the profile
 * record found by a tool's name, and that tool's slash commands as JSON. The expected values are
 * spelled out in full, so a changed colour, badge, icon, description or order fails here. The
 * lookup test compares addresses, so tool_profile has to return references to shared records and
 * not build a new one per call. The last test takes a command list out to JSON and back, then
 * feeds the reader malformed entries.
 */
#include <gtest/gtest.h>

#include "core/json_write.h"
#include "tools/tool_profiles.h"

using namespace nimbet;
using namespace nimbet::tools;

TEST(ToolTable, IdsNamesAndBadgesInOrder) {
  const std::vector<std::vector<std::string_view>> want = {
      {"claude", "Claude Code", "#d97757", "CC"}, {"codex", "Codex", "#10a37f", "CX"},
      {"cursor", "Cursor", "#7c8aff", "CR"},      {"gemini", "Gemini", "#4285f4", "GM"},
      {"codebuddy", "CodeBuddy", "#00b4d8", "CB"}, {"workbuddy", "WorkBuddy", "#22c55e", "WB"},
      {"qoder", "Qoder", "#7950f2", "QD"},        {"reasonix", "Reasonix", "#2563eb", "RX"},
      {"cline", "Cline", "#3b82f6", "CL"},        {"copilot", "Copilot", "#1f6feb", "CP"},
      {"kiro", "Kiro", "#ff6b35", "KR"},          {"kimi", "Kimi", "#00c9a7", "KM"},
      {"opencode", "OpenCode", "#f59e0b", "OC"},  {"kilo", "Kilo Code", "#6d5efc", "KC"},
      {"pi", "Pi Agent", "#16a34a", "PI"},        {"openclaw", "OpenClaw", "#5b6cff", "OW"},
      {"hermes", "Hermes", "#d4925a", "HM"},
  };
  // Rows are matched by position, so moving a tool within the table fails just as a wrong name
  // does.
  const auto table = tool_table();
  // A fatal check, because the loop indexes the table up to want.size() and would run past the end
  // of a shorter one.
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].id, want[i][0]);
    EXPECT_EQ(table[i].display_name, want[i][1]);
    EXPECT_EQ(table[i].color, want[i][2]);
    EXPECT_EQ(table[i].abbreviation, want[i][3]);
  }
}

TEST(ToolProfile, RecordsAndControlKeys) {
  // Lookup tolerates spelling: "claude-code" and "Claude Code" must give the same record, and
  // "OpenCode" works with its capitals.
  const ToolProfile& claude = tool_profile("claude-code");
  const ToolProfile& codex = tool_profile("Codex");
  const ToolProfile& opencode = tool_profile("OpenCode");
  // cursor has a row in the tool table but no profile of its own; it shares one record with the
  // unlisted "qwen".
  const ToolProfile& other = tool_profile("cursor");
  EXPECT_EQ(&tool_profile("Claude Code"), &claude);
  EXPECT_EQ(&tool_profile("kilo-opencode"), &other);  // kilo, not opencode
  EXPECT_EQ(&tool_profile("qwen"), &other);
  EXPECT_NE(&opencode, &other);
  EXPECT_EQ(claude.slash_commands.size(), 7u);
  EXPECT_EQ(codex.slash_commands.size(), 6u);
  EXPECT_TRUE(opencode.slash_commands.empty());
  EXPECT_TRUE(other.slash_commands.empty());
  for (const ToolProfile* p : {&claude, &codex, &opencode, &other}) {
    // 0x03 is the byte a terminal sends for Ctrl-C and 0x15 the one for Ctrl-U; all four records
    // use the same pair.
    EXPECT_EQ(p->cancel_keys, std::string("\x03"));
    EXPECT_EQ(p->clear_line_keys, std::string("\x15"));
    // The number picks the key string: 0 cancels, 1 clears the line. Number 2 gives an empty
    // optional, so callers must test the result before using it.
    EXPECT_EQ(p->control_keys(0), std::string_view("\x03"));
    EXPECT_EQ(p->control_keys(1), std::string_view("\x15"));
    EXPECT_FALSE(p->control_keys(2));
  }
}

TEST(SlashCommands, GoldenJson) {
  const std::string claude =
      R"({"slash_commands":[)"
      R"({"name":"/clear","description":"清空上下文，开始新对话","send_immediately":true,"opens_picker":false,"icon":"trash"},)"
      R"({"name":"/compact","description":"压缩上下文以释放空间","send_immediately":true,"opens_picker":false,"icon":"rectangle.compress.vertical"},)"
      R"({"name":"/model","description":"切换模型","send_immediately":false,"opens_picker":true,"icon":"cube"},)"
      R"({"name":"/plan","description":"进入计划模式（在后面补要规划的任务）","send_immediately":false,"opens_picker":false,"icon":"list.bullet.clipboard"},)"
      R"({"name":"/init","description":"生成/更新 CLAUDE.md 项目说明","send_immediately":true,"opens_picker":false,"icon":"doc.badge.plus"},)"
      R"({"name":"/review","description":"审查 PR（在后面补 PR 号，或留空审查当前）","send_immediately":false,"opens_picker":false,"icon":"checklist"},)"
      R"({"name":"/btw","description":"问个不进主上下文的快速侧问（在后面补问题）","send_immediately":false,"opens_picker":false,"icon":"questionmark.bubble"}]})";
  const std::string codex =
      R"({"slash_commands":[)"
      R"({"name":"/new","description":"开始新对话","send_immediately":true,"opens_picker":false,"icon":"square.and.pencil"},)"
      R"({"name":"/compact","description":"压缩上下文以释放空间","send_immediately":true,"opens_picker":false,"icon":"rectangle.compress.vertical"},)"
      R"({"name":"/model","description":"切换模型与推理强度","send_immediately":false,"opens_picker":true,"icon":"cube"},)"
      R"({"name":"/plan","description":"切换到 Plan 模式","send_immediately":true,"opens_picker":false,"icon":"list.bullet.clipboard"},)"
      R"({"name":"/init","description":"生成 AGENTS.md 项目说明","send_immediately":true,"opens_picker":false,"icon":"doc.badge.plus"},)"
      R"({"name":"/review","description":"审查代码改动（选预设）","send_immediately":false,"opens_picker":true,"icon":"checklist"}]})";
  EXPECT_EQ(json::compact(slash_commands_json("claude-code")), claude);
  EXPECT_EQ(json::compact(slash_commands_json("codex")), codex);
  // A profile without commands still writes the member with an empty array; it is not left out.
  EXPECT_EQ(json::compact(slash_commands_json("OpenCode")), R"({"slash_commands":[]})");
  EXPECT_EQ(json::compact(slash_commands_json("cursor")), R"({"slash_commands":[]})");
}

TEST(SlashCommands, ReadingIsLenientAndRoundTrips) {
  const auto entries = tool_profile("codex").slash_commands;
  auto written = write_slash_command_entries(entries);
  // The ordered text is parsed into plain json, which sorts members by name, so the reader must
  // find them by key and not by position.
  EXPECT_EQ(read_slash_command_entries(nlohmann::json::parse(nlohmann::ordered_json(written).dump())), entries);

  const auto read = read_slash_command_entries(nlohmann::json::parse(R"([
      {"name":"/a","description":"d","send_immediately":true,"opens_picker":true},
      {"name":"/b","icon":7,"send_immediately":"true","opens_picker":1,"description":null},
      5, "x", null, [1]
  ])"));
  // Six elements give six entries: those that are not objects become default entries instead of
  // being dropped. In "/b" the wrongly typed 7, "true", 1 and null each fall back to the default
  // of their field.
  const std::vector<SlashCommandEntry> want = {
      {"/a", "d", "", true, true}, {"/b", "", "", false, false}, {}, {}, {}, {},
  };
  EXPECT_EQ(read, want);
  EXPECT_TRUE(read_slash_command_entries(nlohmann::json::object()).empty());
}
