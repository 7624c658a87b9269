#include <gtest/gtest.h>

#include "tools/tool_config.h"

using namespace nimbet::tools;

TEST(CanonicalToolId, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-code", "claude"}, {"Claude Code", "claude"}, {"CLAUDE", "claude"}, {"my claude wrapper", "claude"},
      {"Kilo Code", "kilo"}, {"kilocode", "kilo"}, {"kilo-opencode", "kilo"}, {"OpenCode", "opencode"},
      {"Pi Agent", "pi"}, {"PI", "pi"}, {"pi", "pi"}, {"copilot", "copilot"}, {"Cursor Agent", "cursor"},
      {"pipeline", "pipeline"}, {"qwen", "qwen"}, {"", ""}, {"\u212Airo", "kiro"}, {"\u0130X", "i\u0307x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical_tool_id(in), want) << in;
}

TEST(ToolConfig, TimeoutActionsAndEffectiveTimeout) {
  EXPECT_EQ(parse_timeout_action("pass_to_client"), TimeoutAction::PassToClient);
  for (const char* bad : {"passthrough", "Deny", ""}) EXPECT_FALSE(parse_timeout_action(bad)) << bad;
  EXPECT_EQ(timeout_action_behavior(TimeoutAction::PassToClient), "passthrough");
  for (auto [in, want] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 0}, {10, 10}, {600, 600}, {601, 600}, {18446744073709551615ULL, 600}})
    EXPECT_EQ(effective_timeout(in), want);
  AllToolConfigs c;
  c.tools["claude"].display.abbreviation = "CC";
  EXPECT_EQ(tool_display_abbreviation(c, "Claude Code"), "CC");
  EXPECT_EQ(tool_display_abbreviation(c, "qwen"), "");
}
