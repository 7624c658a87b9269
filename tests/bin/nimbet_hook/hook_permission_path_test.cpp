// The built nimbet-hook on the permission path against scripted answers of nimbet.
#include <gtest/gtest.h>

#include "bin/nimbet_hook/util.h"
#include "hook_harness.h"

using namespace nimbet::test;

namespace {

// The keys are not in sorted order here, while the request body and the log line with the keys
// list them sorted.
const char* kClaudeAsk =
    R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"rm -rf build"},"cwd":"/w/app","transcript_path":"/t/s1.jsonl","tool_use_id":"toolu_9"})";
// What Claude gets when nimbet answers "passthrough". The event name becomes PreToolUse although
// kClaudeAsk is a PermissionRequest.
const char* kAskReply =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"Nimbet: pass to client"}})";

// Matches a complete line without its time, so prefix, spacing and quotes all have to agree.
bool has_line(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

TEST(HookPermissionPath, RequestBodyAndLogLines) {
  HookRunner hook;
  FakeNimbet nimbet(http_reply(200, hook_response("allow")));
  auto r = hook.run({"--source", "claude"}, kClaudeAsk, nimbet.url());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Tools without a rule of their own get the answer itself, keys sorted.
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
  ASSERT_EQ(nimbet.requests().size(), 1u);
  EXPECT_EQ(nimbet.requests()[0].path, "/permission");
  // The body is built anew rather than passed on: hook_event_name is gone, and hook_version, pid
  // and source are added. pid is 0 here, while the hook's own process id appears only in the log.
  EXPECT_EQ(nimbet.requests()[0].body,
            R"({"cwd":"/w/app","hook_version":"0.4.2","pid":0,"session_id":"s1","source":"claude","tool_input":{"command":"rm -rf build"},"tool_name":"Bash","tool_use_id":"toolu_9","transcript_path":"/t/s1.jsonl"})");
  // The expected log after its first line, which holds the raw input and is left out of the
  // comparison.
  const std::vector<std::string> after_raw = {
      "[claude] event=PermissionRequest tool=Bash pid=" + r.pid + " ppid=0",
      "[claude] PERMISSION stdin keys: cwd, hook_event_name, session_id, tool_input, tool_name, tool_use_id, transcript_path",
      "[claude] PERMISSION transcript_path=/t/s1.jsonl",
      R"([claude] PERMISSION response: {"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})",
  };
  // Has to be fatal: on an empty log, begin() + 1 below would point past the end.
  ASSERT_EQ(r.log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(r.log.begin() + 1, r.log.end()), after_raw);
}

TEST(HookPermissionPath, MissingValuesAndDerivedIds) {
  HookRunner hook;
  FakeNimbet nimbet(http_reply(200, hook_response("deny")));
  // No session, no tool name, tool_use_id null: "default", "" and the derived id.
  const std::string input = R"({"hook_event_name":"PermissionRequest","tool_use_id":null,"toolArgs":"ls -la"})";
  auto r = hook.run({"--source", "claude"}, input, nimbet.url());
  // The expected id is computed with the hook's own function from the same input and an empty tool
  // name. This ties the body and the log to that function, while the prefix check below pins how
  // the id begins.
  const std::string id = nimbet::hook::derived_tool_use_id(nimbet::hook::Json::parse(input), "");
  ASSERT_EQ(nimbet.bodies("/permission").size(), 1u);
  EXPECT_EQ(nimbet.bodies("/permission")[0],
            R"({"cwd":null,"hook_version":"0.4.2","pid":0,"session_id":"default","source":"claude","tool_input":{"raw":"ls -la"},"tool_name":"","tool_use_id":")" +
                id + R"(","transcript_path":null})");
  EXPECT_TRUE(id.starts_with("default:-::"));
  // The empty tool name leaves "tool=" with nothing after it, and the id stands in quotes.
  EXPECT_TRUE(has_line(r.log, "[NT_TRACE][approval:hook_deny_output] source=claude event=PermissionRequest session=default tool= id=\"" +
                                  id + "\""));
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})");
}

TEST(HookPermissionPath, RepliesPerToolAndBehavior) {
  // One row gives the hook's arguments and input, the behavior nimbet answers with, and what the
  // agent then sees on both outputs and as exit code.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // Pasted into the JSON answer as it is, so it must not contain characters that need escaping.
    std::string behavior;
    std::string out;
    std::string err;
    // 2 for the denials of kiro and reasonix, which leave standard output empty and write their
    // text to standard error; the other rows end with 0.
    int exit_code;
  };
  // The same behavior turns into a different reply for each source and event. "passthrough"
  // becomes "ask" for copilot's preToolUse but "allow" for its permissionRequest. The comparison
  // with "deny" minds case, so gemini's "Deny" ends as an allow. A payload with cursor_version
  // sent to the claude hook gets a PreToolUse reply, unlike Cursor's own hook, whose reply has a
  // plain "permission" member.
  const Case cases[] = {
      {"claude passthrough asks the client", {"--source", "claude"}, kClaudeAsk, "passthrough", kAskReply, "", 0},
      {"claude other text reprinted", {"--source", "claude"}, kClaudeAsk, "answer:7",
       R"({"hookSpecificOutput":{"decision":{"behavior":"answer:7"},"hookEventName":"PermissionRequest"}})", "", 0},
      {"kiro deny is a text on standard error", {"--source", "kiro"},
       R"({"hook_event_name":"preToolUse","session_id":"k","tool_name":"shell"})", "deny", "", "Denied by Nimbet\n", 2},
      {"kiro allow says nothing", {"--source", "kiro"}, R"({"hook_event_name":"preToolUse","tool_name":"shell"})", "allow",
       "", "", 0},
      {"reasonix deny", {"--source", "reasonix"}, R"({"hook_event_name":"PreToolUse","tool_name":"bash"})", "deny", "",
       "Denied by Nimbet\n", 2},
      {"kimi deny is JSON with exit 0", {"--source", "kimi"}, R"({"hook_event_name":"PreToolUse","tool_name":"Shell"})",
       "deny",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"}})",
       "", 0},
      {"codex allow", {"--source", "codex"}, R"({"hook_event_name":"PermissionRequest","tool_name":"shell"})", "allow",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})", "", 0},
      {"gemini deny", {"--source", "gemini"}, R"({"hook_event_name":"BeforeTool","tool_name":"run_shell_command"})",
       "deny", R"({"decision":"deny","reason":"Denied by Nimbet"})", "", 0},
      {"gemini capital Deny is no deny", {"--source", "gemini"}, R"({"hook_event_name":"BeforeTool","tool_name":"x"})",
       "Deny", R"({"decision":"allow"})", "", 0},
      {"copilot preToolUse passthrough", {"--source", "copilot", "--event", "preToolUse"}, R"({"toolName":"bash"})",
       "passthrough", R"({"permissionDecision":"ask"})", "", 0},
      {"copilot permissionRequest passthrough", {"--source", "copilot", "--event", "permissionRequest"},
       R"({"toolName":"bash"})", "passthrough", R"({"behavior":"allow"})", "", 0},
      {"workbuddy passthrough", {"--source", "workbuddy"}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})",
       "passthrough",
       R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"Nimbet: pass to client"},"permissionDecision":"ask","permissionDecisionReason":"Nimbet: pass to client"})",
       "", 0},
      {"qoder deny", {"--source", "qoder"}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", "deny",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"}})",
       "", 0},
      {"cursor's own hook, deny", {"--source", "cursor"}, R"({"hook_event_name":"preToolUse","cursor_version":"1.7"})",
       "deny", R"({"agent_message":"Denied by Nimbet","permission":"deny","user_message":"Nimbet denied this action"})", "",
       0},
      {"cursor's own hook, passthrough", {"--source", "cursor"}, R"({"hook_event_name":"preToolUse"})", "passthrough",
       R"({"permission":"allow"})", "", 0},
      {"a claude hook run by cursor", {"--source", "claude"},
       R"({"hook_event_name":"PermissionRequest","cursor_version":"1.7","tool_name":"Shell"})", "allow",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})", "", 0},
      {"cline deny", {"--source", "cline"}, R"({"hookName":"PreToolUse","taskId":"t","preToolUse":{"tool":"write"}})",
       "deny", R"({"cancel":true,"errorMessage":"Denied by Nimbet"})", "", 0},
      {"opencode allow is the answer itself", {"--source", "opencode"}, R"({"hook_event_name":"PermissionRequest"})",
       "allow", R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner hook;
    // A server of its own for each row: the behavior differs, and the request counts below must
    // start from zero.
    FakeNimbet nimbet(http_reply(200, hook_response(c.behavior)));
    auto r = hook.run(c.args, c.input, nimbet.url());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Exactly one question and no state report, whichever spelling of the event the agent uses and
    // whether it comes from the input or from "--event".
    ASSERT_EQ(nimbet.bodies("/permission").size(), 1u);
    EXPECT_TRUE(nimbet.bodies("/state").empty());
    // The answer is logged compact with its keys sorted.
    const std::string logged = R"( PERMISSION response: {"hookSpecificOutput":{"decision":{"behavior":")" + c.behavior +
                               R"("},"hookEventName":"PermissionRequest"}})";
    // Only the end of the line is compared, which leaves the source in front open; it need not be
    // the one given on the command line.
    EXPECT_TRUE(std::any_of(r.log.begin(), r.log.end(), [&](const std::string& l) { return l.ends_with(logged); }));
  }
}

TEST(HookPermissionPath, ClineBlockAndToolInput) {
  // Both runs share one server. Each run waits for the hook to exit, so the bodies are in the
  // order of the calls.
  HookRunner hook;
  FakeNimbet nimbet(http_reply(200, hook_response("allow")));
  // toolName holding a number keeps the top-level name; parameters null makes the input null.
  hook.run({"--source", "cline"},
           R"({"hookName":"tool_call","taskId":"t1","toolName":"top","tool_input":{"x":1},"preToolUse":{"toolName":7,"tool":"write_to_file","parameters":null}})",
           nimbet.url());
  // The commands are joined with line breaks and the blank one is skipped: ["ls","  ","pwd"] gives
  // the command "ls\npwd", with the list kept beside it.
  hook.run({"--source", "cline"},
           R"({"hookName":"tool_call","taskId":"t1","preToolUse":{"tool":"execute_command","parameters":{"commands":["ls","  ","pwd"]}}})",
           nimbet.url());
  const auto bodies = nimbet.bodies("/permission");
  ASSERT_EQ(bodies.size(), 2u);
  // The top-level tool_input {"x":1} does not step in for the null parameters, and the block's
  // "tool" does not replace the name "top" either.
  EXPECT_NE(bodies[0].find(R"("tool_input":null,"tool_name":"top")"), std::string::npos) << bodies[0];
  // In this raw string "\n" is two characters, just as JSON writes a line break in the body.
  EXPECT_NE(bodies[1].find(R"("tool_input":{"command":"ls\npwd","commands":["ls","  ","pwd"]},"tool_name":"execute_command")"),
            std::string::npos)
      << bodies[1];
}

TEST(HookPermissionPath, CopilotNarrativeToolIsAllowedWithoutAsking) {
  HookRunner hook;
  // The server would deny, so an "allow" below can only come from the hook itself.
  FakeNimbet nimbet(http_reply(200, hook_response("deny")));
  auto r = hook.run({"--source", "copilot", "--event", "permissionRequest"}, R"({"toolName":"report_intent"})", nimbet.url());
  EXPECT_EQ(r.out, R"({"behavior":"allow"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has_line(r.log, "[copilot] auto-allow report_intent (narrative tool) event=permissionRequest"));
  // The same tool under the other event: still allowed, but in that event's own reply form.
  r = hook.run({"--source", "copilot", "--event", "preToolUse"}, R"({"toolName":"report_intent"})", nimbet.url());
  EXPECT_EQ(r.out, R"({"permissionDecision":"allow"})");
  // Covers both runs, since they were given the same server.
  EXPECT_TRUE(nimbet.requests().empty());
}

TEST(HookPermissionPath, AskUserQuestionAnswer) {
  HookRunner hook;
  // The number counts from zero over the options that have a label. In A, 7, B the bare 7 is
  // passed over, so A is 0, B is 1 and "answer:1" picks B.
  FakeNimbet nimbet(http_reply(200, hook_response("answer:1")));
  auto r = hook.run({"--source", "claude"},
                    R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which?","options":[{"label":"A"},7,{"label":"B"}]}]}})",
                    nimbet.url());
  EXPECT_EQ(r.exit_code, 0);
  // The choice comes back as an allow with updatedInput: the questions as they were, the 7
  // included, plus an answer stored under the question's text.
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"answers":{"Which?":"B"},"questions":[{"options":[{"label":"A"},7,{"label":"B"}],"question":"Which?"}]}},"hookEventName":"PermissionRequest"}})");
}

TEST(HookPermissionPath, FailuresTakeTheErrorRoad) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // Tells a server that answers badly from no server at all, two failures with different error
    // texts.
    std::optional<Script> answer;  // none: nothing listening
    std::string error;
  };
  const std::string gemini = R"({"hook_event_name":"BeforeTool","session_id":"g","tool_name":"run_shell_command"})";
  const std::string cline = R"({"hookName":"PreToolUse","taskId":"t","preToolUse":{"tool":"write"}})";
  const std::string cursor = R"({"hook_event_name":"preToolUse","conversation_id":"c","cursor_version":"1"})";
  const std::string no_decision = "permission response has no decision";
  // Only the row without a server reports a connection error. A connection closed without a byte,
  // or a reply that promises 80 bytes and sends 10, counts as an answer without a decision. A
  // refused request is reported with its status and body, so the server's own words reach the
  // agent's error output.
  const Case cases[] = {
      {"nimbet down", {"--source", "claude"}, kClaudeAsk, std::nullopt, "Connection refused"},
      {"refused body", {"--source", "claude"}, kClaudeAsk,
       http_reply(400, "Json deserialize error: missing field `tool_use_id` at line 1 column 9", "text/plain"),
       "HTTP 400: Json deserialize error: missing field `tool_use_id` at line 1 column 9"},
      // Answers without a decision are no approval, for tools that would otherwise allow.
      {"claude, empty 200", {"--source", "claude"}, kClaudeAsk, http_reply(200, ""), no_decision},
      {"gemini, empty 200", {"--source", "gemini"}, gemini, http_reply(200, ""), no_decision},
      {"gemini, not JSON", {"--source", "gemini"}, gemini, http_reply(200, "<html>", "text/html"), no_decision},
      {"cline, closed without a byte", {"--source", "cline"}, cline, Script{ScriptStep::close()}, no_decision},
      {"cline, no behavior", {"--source", "cline"}, cline,
       http_reply(200, R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{}}})"), no_decision},
      {"cursor, behavior not a string", {"--source", "cursor"}, cursor,
       http_reply(200, R"({"hookSpecificOutput":{"decision":{"behavior":1}}})"), no_decision},
      {"cursor, cut-off reply", {"--source", "cursor"}, cursor, raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"hookSpec"),
       no_decision},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner hook;
    std::optional<FakeNimbet> nimbet;
    // Built only when the row has an answer; otherwise the hook is sent to a port where nothing
    // listens.
    if (c.answer) nimbet.emplace(*c.answer);
    auto r = hook.run(c.args, c.input, nimbet ? nimbet->url() : nimbet_down());
    // The reply is the same for all rows, whatever form the tool's normal answer has: exit code 0
    // and an empty object, which neither allows nor denies. Only the error text tells the rows
    // apart.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{}");
    EXPECT_EQ(r.err, "[nimbet-hook] Error: " + c.error + "\n");
    const std::string source = c.input == cursor ? "cursor" : c.args[1];
    // The error has to be the last thing logged, after whatever the run wrote before it failed.
    EXPECT_EQ(r.log.back(), "[" + source + "] ERROR: " + c.error);
  }
}
