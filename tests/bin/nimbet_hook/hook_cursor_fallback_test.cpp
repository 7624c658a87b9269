// Cursor's damaged standard input, read by the streaming retry or field by field.
#include <gtest/gtest.h>

#include "hook_harness.h"

using namespace nimbet::test;

namespace {

// The log names the way the input was read: by retrying the parser on a stream of objects, or by
// picking out single fields. Each recovered case expects one of these two lines, so a payload
// rescued by the other way fails.
const char* kStreaming = "[cursor] using fallback parser for Cursor JSON payload";
const char* kFields = "[cursor] using field fallback parser for invalid Cursor JSON payload";

// Compares whole lines, which works only because HookRunner has already cut the time from the
// front of each.
bool has_line(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// Gives the first line with this prefix in full, or "" if there is none. The caller's expected
// line is never empty, so a missing line fails there.
std::string line_with(const std::vector<std::string>& log, const std::string& prefix) {
  for (const auto& l : log) {
    if (l.starts_with(prefix)) return l;
  }
  return "";
}

}  // namespace

TEST(HookCursorFallback, RecoveredPayloads) {
  struct Case {
    const char* name;
    std::string source;
    std::string input;
    const char* fallback_line;
    std::string keys;   // the STATE stdin keys line
    std::string body;   // the /state body
  };
  // The first two rows take one object holding cursor_version and ignore what surrounds it; the
  // "}" inside a string must not end the object early. In the third, loop_count -12 survives,
  // while 1-2, a number beyond 64 bits, a lone minus, a list with a non-string and an unfinished
  // string each cost only their own member. In the last, the first workspace root becomes cwd and
  // generation_id becomes tool_use_id.
  const Case cases[] = {
      {"two objects back to back", "cursor",
       R"({"hook_event_name":"stop","cursor_version":"1.7","conversation_id":"c1"}{"extra":1})", kStreaming,
       "conversation_id, cursor_version, hook_event_name",
       R"({"cwd":null,"event":"Stop","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"c1","source":"cursor","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":null,"turn_id":null})"},
      {"an object without cursor_version first", "claude",
       R"({"a":{"b":"}"}} {"hook_event_name":"afterAgentResponse","cursor_version":"1","conversation_id":"c2"} tail)",
       kStreaming, "conversation_id, cursor_version, hook_event_name",
       R"({"cwd":null,"event":"Stop","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"c2","source":"cursor","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":null,"turn_id":null})"},
      {"damaged JSON read field by field", "cursor",
       "{\"hook_event_name\":\"stop\",\"cursor_version\":\"1.7\",\"conversation_id\":\"c\\\"3\\\\x\\ty\",\n"
       "\"loop_count\": -12,\"input_tokens\":1-2,\"output_tokens\":99999999999999999999,\"cache_read_tokens\":-,"
       "\"workspace_roots\":[\"/w/a\",5],\"model\":\"gpt",
       kFields, "conversation_id, cursor_version, hook_event_name, loop_count",
       R"({"cwd":null,"event":"Stop","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"c\"3\\x\ty","source":"cursor","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":null,"turn_id":null})"},
      {"a \\u escape drops only its member", "cursor",
       R"({"hook_event_name":"sessionStart","cursor_version":"2","model":"gpt\u0035","generation_id":"g7","workspace_roots":["/w/r","/w/s"],"status":)",
       kFields, "cursor_version, generation_id, hook_event_name, workspace_roots",
       R"({"cwd":"/w/r","event":"SessionStart","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":null,"source":"cursor","tool_input":null,"tool_name":null,"tool_use_id":"g7","transcript_path":null,"turn_id":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner hook;
    // A new server for each row, since its requests add up and exactly one /state body is expected
    // below.
    FakeNimbet nimbet;
    auto r = hook.run({"--source", c.source}, c.input, nimbet.url());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.log.empty());
    // The fallback line comes before the one with the raw input, which still carries the source
    // from the command line. The keys line further down says cursor even for the row started with
    // "claude", because its payload holds cursor_version.
    EXPECT_EQ(r.log[0], c.fallback_line);
    EXPECT_TRUE(r.log[1].starts_with("[" + c.source + "] hook v0.4.2 RAW STDIN (")) << r.log[1];
    EXPECT_EQ(line_with(r.log, "[cursor] STATE stdin keys: "), "[cursor] STATE stdin keys: " + c.keys);
    ASSERT_EQ(nimbet.bodies("/state").size(), 1u);
    EXPECT_EQ(nimbet.bodies("/state")[0], c.body);
  }
}

TEST(HookCursorFallback, ParseErrorWhenNoFallbackApplies) {
  struct Case {
    const char* name;
    std::string source;
    std::string input;
  };
  // Each row lacks something the fallbacks need. An escape drops its member, so the first two lose
  // the event name or cursor_version. The fourth holds complete objects, but neither has
  // cursor_version, and "--source cursor" does not make up for that. The last has no sign of
  // Cursor at all.
  const Case cases[] = {
      {"\\u escape in the event name", "cursor", R"({"hook_event_name":"st\u006fp","cursor_version":"1",)"},
      {"\\u escape in cursor_version", "claude", R"({"hook_event_name":"stop","cursor_version":"\u0031",)"},
      {"no event name", "cursor", R"({"cursor_version":"1","conversation_id":"c")"},
      {"cursor without cursor_version", "cursor", R"({"hook_event_name":"stop"} {"hook_event_name":"x"})"},
      {"another tool's damaged input", "claude", R"({"hook_event_name":"stop",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner hook;
    FakeNimbet nimbet;
    auto r = hook.run({"--source", c.source}, c.input, nimbet.url());
    // Input that cannot be read still ends with exit code 0 and an empty JSON object; the reason
    // goes to standard error and the log.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{}");
    EXPECT_TRUE(r.err.starts_with("[nimbet-hook] Error: parse error at line 1, column ")) << r.err;
    // The error is the only line, so neither a fallback nor the raw input was logged before it.
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_TRUE(r.log[0].starts_with("[" + c.source + "] ERROR: parse error at line 1")) << r.log[0];
    EXPECT_FALSE(has_line(r.log, kFields));
    EXPECT_TRUE(nimbet.requests().empty());
  }
}
