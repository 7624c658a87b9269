#include <gtest/gtest.h>

#include "state/hook_event.h"

using nimbet::state::parse_state_body;

TEST(HookEvent, ParsesFieldsAndKeepsEmptyTexts) {
  auto e = parse_state_body(
      R"({"source":"codex","event":"Stop","session_id":null,"tool_input":null,"pid":null,"cwd":"","x":1,)"
      R"("hook_event_name":"X","tool_name":"Bash","turn_id":null})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->source, "codex");
  EXPECT_EQ(e->event, "Stop");
  EXPECT_FALSE(e->session_id);
  EXPECT_FALSE(e->tool_input);
  EXPECT_FALSE(e->pid);
  EXPECT_FALSE(e->turn_id);
  EXPECT_EQ(e->cwd, "");
  EXPECT_EQ(e->tool_name, "Bash");
  auto p = parse_state_body(R"({"source":"a","event":"b","pid":4294967295,"tool_input":"s"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->pid, 4294967295u);
  EXPECT_EQ(*p->tool_input, "s");
  EXPECT_EQ(parse_state_body(R"({"source":"a"})").error(), "missing field `event` at line 1 column 14");
}
