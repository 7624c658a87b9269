/*
 * Checks how an incoming hook event is sorted, renamed and stripped down before it is reported.
 * is_permission_event decides between asking for permission and reporting state, and
 * normalize_event turns a tool's own event name into a common one. extract_cline_tool takes that
 * common name and may change it to Error, while parse_tool_args and normalize_tool_input bring
 * tool arguments into one shape. state_reply gives the answer for the state road. The tests are
 * tables of JSON literals and touch no files or shared state.
 */
#include <gtest/gtest.h>

#include "bin/nimbet_hook/state.h"

using namespace nimbet::hook;

namespace {
Json j(const char* text) { return Json::parse(text); }
}  // namespace

// The event names are compared by exact case: "permissionrequest" in lower case is not a
// permission event.
TEST(Roads, PermissionOrState) {
  struct Case {
    const char* source;
    const char* event;
    const char* payload;
    bool permission;
  };
  // Some names decide alone, such as Elicitation from an unknown source. PreToolUse depends on the
  // source: "claude", "codex" and "cursor" treat it as state, while the others listed with it ask
  // for permission. For "cline", tool_call depends on the payload: a preToolUse key counts even
  // when its value is null, and the same key does nothing for "kimi".
  const Case cases[] = {
      {"claude", "PermissionRequest", "{}", true},
      {"copilot", "permissionRequest", "{}", true},
      {"unknown", "Elicitation", "{}", true},
      {"copilot", "preToolUse", "{}", true},
      {"gemini", "BeforeTool", "{}", true},
      {"claude", "PreToolUse", "{}", false},
      {"codex", "PreToolUse", "{}", false},
      {"cursor", "PreToolUse", "{}", false},
      {"kimi", "PreToolUse", "{}", true},
      {"qoder", "PreToolUse", "{}", true},
      {"reasonix", "PreToolUse", "{}", true},
      {"codebuddy", "PreToolUse", "{}", true},
      {"workbuddy", "PreToolUse", "{}", true},
      {"cline", "PreToolUse", "{}", true},
      {"cline", "tool_call", R"({"preToolUse":null})", true},
      {"cline", "tool_call", R"({"postToolUse":{}})", false},
      {"kimi", "tool_call", R"({"preToolUse":{}})", false},
      {"claude", "permissionrequest", "{}", false},
      {"claude", "Stop", "{}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_permission_event(c.source, c.event, j(c.payload)), c.permission) << c.source << " " << c.event;
}

// The mapping belongs to the source, so the same name can end differently: "stop" becomes "Stop"
// for "kiro" and stays as it is for "claude". Names without a rule pass through unchanged.
TEST(Roads, CanonicalEvents) {
  struct Case {
    const char* source;
    const char* event;
    const char* payload;
    const char* canonical;
  };
  // For "copilot", notification_type wins over notificationType, so agent_idle beats
  // agent_completed and gives SessionStart. A null falls back to the second key, and a value that
  // leads nowhere leaves "Notification". "codebuddy" maps the capitalised event alone. For
  // "cline", success must be the boolean false to give Error; the string "false" does not.
  const Case cases[] = {
      {"claude", "PreToolUse", "{}", "PreToolUse"},
      {"claude", "stop", "{}", "stop"},
      {"kiro", "stop", "{}", "Stop"},
      {"kiro", "agentSpawn", "{}", "SessionStart"},
      {"cursor", "beforeSubmitPrompt", "{}", "Start"},
      {"cursor", "postToolUseFailure", "{}", "PostToolUse"},
      {"cursor", "afterAgentResponse", "{}", "Stop"},
      {"cursor", "Stop", "{}", "Stop"},
      {"copilot", "notification", R"({"notificationType":"agent_completed"})", "Stop"},
      {"copilot", "notification", R"({"notificationType":"agent_completed","notification_type":"agent_idle"})",
       "SessionStart"},
      {"copilot", "Notification", R"({"notification_type":3})", "Notification"},
      {"copilot", "notification", R"({"notification_type":null,"notificationType":"permission_prompt"})",
       "PermissionRequest"},
      {"copilot", "notification", "{}", "Notification"},
      {"copilot", "errorOccurred", "{}", "Error"},
      {"copilot", "agentStart", "{}", "Start"},
      {"codebuddy", "notification", R"({"notification_type":"idle_prompt"})", "notification"},
      {"codebuddy", "Notification", R"({"notification_type":"idle_prompt"})", "SessionStart"},
      {"workbuddy", "Notification", R"({"notification_type":"elicitation_dialog"})", "Elicitation"},
      {"workbuddy", "Notification", R"({"notification_type":"other"})", "Notification"},
      {"gemini", "Notification", R"({"notification_type":"ToolPermission"})", "PermissionRequest"},
      {"gemini", "Notification", R"({"notification_type":"x"})", "Notification"},
      {"gemini", "AfterTool", "{}", "AfterTool"},
      {"cline", "PostToolUse", R"({"postToolUse":{"success":false}})", "Error"},
      {"cline", "PostToolUse", R"({"postToolUse":{"success":"false"}})", "PostToolUse"},
      {"cline", "TaskResume", "{}", "SessionStart"},
      {"cline", "tool_call", "{}", "PreToolUse"},
      {"cline", "agent_end", "{}", "TaskComplete"},
      {"cline", "PreCompact", "{}", "PreCompact"},
      {"qoder", "Notification", R"({"notification_type":"idle_prompt"})", "Notification"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_event(c.source, c.event, j(c.payload)), c.canonical) << c.source << " " << c.event;
}

// Top-level values are the fallback: the name "Top" and the input {"top":true} survive wherever
// the payload offers nothing usable. The expected columns therefore show which parts were
// replaced.
TEST(Cline, ToolFieldsAndOutcome) {
  struct Case {
    const char* payload;
    const char* event;
    OptText name;
    const char* input;
    const char* canonical;
  };
  // A key that is present blocks the ones after it, even when its value is of no use. A null
  // preToolUse hides the postToolUse tool "X", and a postToolUse with success true hides a failed
  // tool_result. A null parameters member still replaces the input, with null.
  const Case cases[] = {
      // toolName holding a number wins over tool and changes nothing.
      {R"({"preToolUse":{"toolName":5,"tool":"Edit","parameters":null}})", "tool_call", "Top", "null", "PreToolUse"},
      {R"({"preToolUse":{"tool":"Edit","parameters":{"p":1}}})", "tool_call", "Edit", R"({"p":1})", "PreToolUse"},
      {R"({"preToolUse":null,"postToolUse":{"tool":"X"}})", "tool_call", "Top", R"({"top":true})", "PreToolUse"},
      {R"({"postToolUse":{"toolName":"Bash","success":true}})", "PostToolUse", "Bash", R"({"top":true})", "PostToolUse"},
      {R"({"tool_result":{"output":{"success":false}},"postToolUse":{"success":true}})", "tool_result", "Top",
       R"({"top":true})", "PostToolUse"},
      {R"({"tool_result":{"output":{"success":false}}})", "tool_result", "Top", R"({"top":true})", "Error"},
      {R"({"tool_result":{"output":{"success":"no"}}})", "tool_result", "Top", R"({"top":true})", "PostToolUse"},
  };
  for (const auto& c : cases) {
    // The common event name is computed first and passed in, because the function may return it
    // unchanged or turn it into Error once it has seen the outcome in tool_result.
    auto r = extract_cline_tool(j(c.payload), c.event, normalize_event("cline", c.event, j(c.payload)),
                                std::string("Top"), j(R"({"top":true})"));
    EXPECT_EQ(r.tool_name, c.name) << c.payload;
    EXPECT_EQ(r.tool_input, j(c.input)) << c.payload;
    EXPECT_EQ(r.event, c.canonical) << c.payload;
  }
  // Without a name from the payload, tool_call and then tool_result supply it.
  auto r = extract_cline_tool(j(R"({"tool_call":{"name":3,"input":{"a":1}},"tool_result":{"name":"R"}})"),
                              "tool_call", "PreToolUse", std::nullopt, Json());
  // The number 3 is no usable name, so the search moves on to tool_result for "R", while the input
  // still comes from tool_call.
  EXPECT_EQ(r.tool_name, "R");
  EXPECT_EQ(r.tool_input, j(R"({"a":1})"));
  r = extract_cline_tool(j(R"({"tool_call":{"name":"C"},"tool_result":{"name":"R","input":2}})"), "tool_call",
                         "PreToolUse", std::nullopt, Json());
  // With a name found in tool_call, the input 2 of tool_result is not picked up and the input
  // stays null.
  EXPECT_EQ(r.tool_name, "C");
  EXPECT_EQ(r.tool_input, Json());
}

// Arguments may arrive as JSON packed inside a string. Such a string is unpacked when the whole of
// it parses, blanks around it allowed; otherwise it is kept unchanged under "raw", so "{} x" is
// not cut down to {}. Values that are not strings pass through.
TEST(ToolInput, ToolArgs) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("ls -la")", R"({"raw":"ls -la"})"},
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"("   ")", R"({"raw":"   "})"},
      {R"(" [1] ")", "[1]"},
      {R"("{} x")", R"({"raw":"{} x"})"},
      {"null", "null"},
      {"7", "7"},
      {R"({"b":[]})", R"({"b":[]})"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(parse_tool_args(j(args)), j(expected)) << args;
}

// Lists packed into strings are unpacked first, then a single command or path is derived from the
// list. The comparison is between Json objects, so the order of keys in the expected text does not
// matter.
TEST(ToolInput, CleanUp) {
  // commands are joined with newlines: blank entries are skipped, and other types are written as
  // JSON, so ["s",3,null] gives "s\n3\nnull". An existing command or path is kept. For files, an
  // entry without a string path is passed over, but a blank string ends the search, so ["  ","x"]
  // yields no path. Text that fails to parse, like "[bad", stays as it was.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"commands":"[\"a\",\"b\"]"})", R"({"commands":["a","b"],"command":"a\nb"})"},
      {R"({"commands":["ls","  ","pwd"]})", R"({"commands":["ls","  ","pwd"],"command":"ls\npwd"})"},
      {R"({"commands":["s",3,null]})", R"({"commands":["s",3,null],"command":"s\n3\nnull"})"},
      {R"({"commands":[]})", R"({"commands":[]})"},
      {R"({"commands":" run "})", R"({"commands":" run ","command":" run "})"},
      {R"({"commands":"  "})", R"({"commands":"  "})"},
      {R"({"commands":["x"],"command":"keep"})", R"({"commands":["x"],"command":"keep"})"},
      {R"({"files":[{"path":1},"x"]})", R"({"files":[{"path":1},"x"],"path":"x"})"},
      {R"({"files":["  ","x"]})", R"({"files":["  ","x"]})"},
      {R"({"files":[{"file_path":"/f"}]})", R"({"files":[{"file_path":"/f"}],"path":"/f"})"},
      {R"({"files":[7,{"filePath":" /g "}]})", R"({"files":[7,{"filePath":" /g "}],"path":" /g "})"},
      {R"({"files":"[\"/a\",\"/b\"]"})", R"({"files":["/a","/b"],"path":"/a"})"},
      {R"({"files":["x"],"path":"keep"})", R"({"files":["x"],"path":"keep"})"},
      {R"({"urls":"[bad"})", R"({"urls":"[bad"})"},
      {R"({"edits":" {\"a\":1} "})", R"({"edits":{"a":1}})"},
      {R"({"patches":"plain"})", R"({"patches":"plain"})"},
      {R"("string")", R"("string")"},
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_tool_input(j(input)), j(expected)) << input;
}

// An empty result means that there is nothing to answer. The event must be the tool's own name and
// not the normalized one: "beforeSubmitPrompt" gets a reply for "cursor", while "Start", which
// normalize_event makes of it, does not.
TEST(Roads, StateReplies) {
  EXPECT_EQ(state_reply("anything", "cline"), j(R"({"cancel":false})"));
  EXPECT_EQ(state_reply("AfterTool", "gemini"), j(R"({"decision":"allow"})"));
  EXPECT_EQ(state_reply("BeforeModel", "gemini"), std::nullopt);
  EXPECT_EQ(state_reply("beforeSubmitPrompt", "cursor"), j(R"({"continue":true})"));
  EXPECT_EQ(state_reply("Start", "cursor"), std::nullopt);
  EXPECT_EQ(state_reply("beforeSubmitPrompt", "claude"), std::nullopt);
}
