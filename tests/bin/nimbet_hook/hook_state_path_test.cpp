// The built nimbet-hook on the state path and the main flow's input handling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "hook_harness.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

// Replaces each {HOME} in an expected text with the home directory of the run, which is known only
// once the HookRunner exists. The 6 is the length of "{HOME}". Each search starts again at the
// front of the string, so home must not contain "{HOME}" itself or the loop would not end.
std::string with_home(std::string s, const std::string& home) {
  for (std::size_t p = s.find("{HOME}"); p != std::string::npos; p = s.find("{HOME}")) s.replace(p, 6, home);
  return s;
}

// Puts a small JSON file at p, creating missing parent folders first because ofstream does not
// create them. The stream is a temporary, so the file is flushed and closed when the statement
// ends, before the hook is started.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "{}\n";
}

// Matches a whole log entry, not a part of one. A logged value that contains a line break fills
// several entries, so such a value cannot be found with one call.
bool has_line(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// Used where the end of an entry is of no interest, such as a long preview of which only the start
// is checked.
bool has_prefix(const std::vector<std::string>& log, const std::string& prefix) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace

// Runs one payload per case through the built hook and compares the posted body as text, not as
// parsed JSON. That pins the sorted member order, the compact form and the explicit nulls, so
// adding, renaming or dropping a member of the body means changing each expected body here.
TEST(HookStatePath, PostsEachToolsEventAndPrintsItsReply) {
  struct Case {
    // Shown by SCOPED_TRACE when a check fails, since the cases share the same check lines.
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // May hold {HOME}, filled in by with_home just before the comparison.
    std::string body;
    // What the tool reads on stdout. It depends on the tool and event: the cursor prompt expects
    // {"continue":true}, cline {"cancel":false}, and several others nothing at all.
    std::string out;
    // Creates files the hook should find under its home directory, before it runs. The null
    // default lets cases without files leave it out.
    std::function<void(const std::string& home)> setup = nullptr;
  };
  // Several cases pin a conversion as well as a rename. For copilot, toolArgs arrives as the
  // string {"command":"ls"} and is posted as an object, while the number timestamp 1700000000000
  // becomes the text used as tool_use_id. For cline, the commands string is parsed into an array,
  // its two entries are also joined with a line break into "command", and success false turns
  // PostToolUse into Error. The kiro transcript path is expected although no file is created for
  // it, unlike the reasonix and kimi ones.
  const Case cases[] = {
      {"claude PreToolUse is a state event",
       {"--source", "claude"},
       R"({"session_id":"s1","transcript_path":"/t/s1.jsonl","cwd":"/w/app","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"toolu_1","prompt":"run ls"})",
       R"({"cwd":"/w/app","event":"PreToolUse","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":"run ls","nt_tmux_session":null,"pid":0,"session_id":"s1","source":"claude","tool_input":{"command":"ls"},"tool_name":"Bash","tool_use_id":"toolu_1","transcript_path":"/t/s1.jsonl","turn_id":null})",
       ""},
      {"codex Stop",
       {"--source", "codex"},
       R"({"hook_event_name":"Stop","session_id":"c1","turn_id":"t9","cwd":"/w","last_assistant_message":"done","transcript_path":"/t/c.jsonl"})",
       R"({"cwd":"/w","event":"Stop","hook_version":"0.4.2","last_assistant_message":"done","last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"c1","source":"codex","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":"/t/c.jsonl","turn_id":"t9"})",
       ""},
      {"cursor beforeSubmitPrompt",
       {"--source", "cursor"},
       R"({"hook_event_name":"beforeSubmitPrompt","conversation_id":"cv1","generation_id":"g1","prompt":"fix it","workspace_roots":["/w/c"],"cursor_version":"1.7"})",
       R"({"cwd":"/w/c","event":"Start","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":"fix it","nt_tmux_session":null,"pid":0,"session_id":"cv1","source":"cursor","tool_input":null,"tool_name":null,"tool_use_id":"g1","transcript_path":null,"turn_id":null})",
       R"({"continue":true})"},
      {"gemini AfterTool",
       {"--source", "gemini"},
       R"({"hook_event_name":"AfterTool","session_id":"g1","tool_name":"run_shell_command","tool_input":{"command":"ls"},"cwd":"/w/g","transcript_path":"/t/g.json","prompt_response":"ok"})",
       R"({"cwd":"/w/g","event":"AfterTool","hook_version":"0.4.2","last_assistant_message":"ok","last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"g1","source":"gemini","tool_input":{"command":"ls"},"tool_name":"run_shell_command","tool_use_id":null,"transcript_path":"/t/g.json","turn_id":null})",
       R"({"decision":"allow"})"},
      {"copilot names its event on the command line",
       {"--source", "copilot", "--event", "postToolUse"},
       R"({"sessionId":"cp1","toolName":"bash","toolArgs":"{\"command\":\"ls\"}","cwd":"/w/cp","timestamp":1700000000000})",
       R"({"cwd":"/w/cp","event":"PostToolUse","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"cp1","source":"copilot","tool_input":{"command":"ls"},"tool_name":"bash","tool_use_id":"1700000000000","transcript_path":null,"turn_id":null})",
       ""},
      {"cline PostToolUse that failed",
       {"--source", "cline"},
       R"({"hookName":"PostToolUse","taskId":"task1","postToolUse":{"tool":"execute_command","parameters":{"commands":"[\"npm test\",\"npm run lint\"]"},"success":false},"workspaceRoots":["/w/cl"]})",
       R"({"cwd":"/w/cl","event":"Error","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"task1","source":"cline","tool_input":{"command":"npm test\nnpm run lint","commands":["npm test","npm run lint"]},"tool_name":"execute_command","tool_use_id":null,"transcript_path":null,"turn_id":null})",
       R"({"cancel":false})"},
      {"cline tool_call without preToolUse is posted as PreToolUse",
       {"--source", "cline"},
       R"({"hookName":"tool_call","taskId":"t2","tool_call":{"id":"call-1","name":"read_file","input":{"path":"/a"}}})",
       R"({"cwd":null,"event":"PreToolUse","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"t2","source":"cline","tool_input":{"path":"/a"},"tool_name":"read_file","tool_use_id":"call-1","transcript_path":null,"turn_id":null})",
       R"({"cancel":false})"},
      {"kiro stop with its own transcript folder",
       {"--source", "kiro"},
       R"({"hook_event_name":"stop","session_id":"k1","cwd":"/w/k","assistant_response":" all done "})",
       R"({"cwd":"/w/k","event":"Stop","hook_version":"0.4.2","last_assistant_message":" all done ","last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"k1","source":"kiro","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":"{HOME}/.kiro/sessions/cli/k1.jsonl","turn_id":null})",
       ""},
      {"codebuddy idle notification",
       {"--source", "codebuddy"},
       R"({"hook_event_name":"Notification","notification_type":"idle_prompt","session_id":"cb1","message":"waiting"})",
       R"({"cwd":null,"event":"SessionStart","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"cb1","source":"codebuddy","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":null,"turn_id":null})",
       ""},
      {"reasonix prompt with its code- transcript",
       {"--source", "reasonix"},
       R"({"hook_event_name":"UserPromptSubmit","session_id":"r1","cwd":"/w/shop","message":"hi there"})",
       R"({"cwd":"/w/shop","event":"UserPromptSubmit","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":"hi there","nt_tmux_session":null,"pid":0,"session_id":"r1","source":"reasonix","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":"{HOME}/.reasonix/sessions/code-shop.jsonl","turn_id":null})",
       "",
       [](const std::string& home) { touch(home + "/.reasonix/sessions/code-shop.jsonl"); }},
      {"kimi Stop finds wire.jsonl",
       {"--source", "kimi"},
       R"({"hook_event_name":"Stop","session_id":"k2","cwd":"/w/m"})",
       R"({"cwd":"/w/m","event":"Stop","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"k2","source":"kimi","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":"{HOME}/.kimi/sessions/proj/k2/wire.jsonl","turn_id":null})",
       "",
       [](const std::string& home) { touch(home + "/.kimi/sessions/proj/k2/wire.jsonl"); }},
      {"a tool-use id place without text is skipped",
       {"--source", "qoder"},
       R"({"hook_event_name":"PostToolUse","session_id":"q1","tool_use_id":["x"],"generation_id":"gen-2","tool_name":"Read"})",
       R"({"cwd":null,"event":"PostToolUse","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":"q1","source":"qoder","tool_input":null,"tool_name":"Read","tool_use_id":"gen-2","transcript_path":null,"turn_id":null})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner hook;
    // Must come before hook.run, which looks for the transcript files while it builds the body.
    if (c.setup) c.setup(hook.home());
    // A new server per case keeps the request count below at exactly one and makes index 0 this
    // case's request.
    FakeNimbet nimbet;
    auto r = hook.run(c.args, c.input, nimbet.url());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    // ASSERT rather than EXPECT, because the next two checks index the first request. A failure
    // here leaves the whole test, so later cases do not run.
    ASSERT_EQ(nimbet.requests().size(), 1u);
    EXPECT_EQ(nimbet.requests()[0].path, "/state");
    EXPECT_EQ(nimbet.requests()[0].body, with_home(c.body, hook.home()));
  }
}

// Pins the full log of one state event, including its order, then the values that are logged
// differently from how they are posted.
TEST(HookStatePath, LogLinesOfAStateEvent) {
  HookRunner hook;
  FakeNimbet nimbet;
  // Two leading spaces and one trailing newline surround the JSON, to show that the logged text
  // and its byte count are those of the trimmed input. Both messages contain an escaped line
  // break, to show how each kind of log line treats it.
  const std::string input =
      "  {\"session_id\":\"s1\",\"transcript_path\":\"/t/s1.jsonl\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\","
      "\"last_assistant_message\":\"ok\\nnext\",\"prompt\":\"run\\n ls\"}\n";
  auto r = hook.run({"--source", "claude"}, input, nimbet.url(), {{"NT_TMUX_SESSION", "nt-1234abcd"}});
  // Drops the 2 spaces in front and the 1 newline at the end, hence size minus 3.
  const std::string trimmed = input.substr(2, input.size() - 3);
  // One entry per physical line of the log. The prompt "run\n ls" shows both treatments: the
  // source=direct preview squeezes the break and the space into one space, giving "run ls", while
  // the "first 200" line keeps them, so its value continues in the next entry as " ls". The last
  // assistant message splits into "ok" and "next" the same way. The stdin keys are listed in
  // sorted order, not in payload order.
  const std::vector<std::string> expected = {
      "[claude] hook v0.4.2 RAW STDIN (" + std::to_string(trimmed.size()) + " bytes): " + trimmed,
      "[claude] event=PreToolUse tool=Bash pid=" + r.pid + " ppid=0",
      R"([claude] last_user_message source=direct key=prompt event=PreToolUse preview="run ls")",
      "[claude] STATE stdin keys: hook_event_name, last_assistant_message, prompt, session_id, tool_name, transcript_path",
      "[claude] STATE session_id=s1",
      "[claude] last_assistant_message (first 200): ok",
      "next",
      "[claude] last_user_message (first 200): run",
      " ls",
      "[claude] STATE transcript_path=/t/s1.jsonl",
  };
  // Comparing the whole vector also proves that a successful post adds no line of its own.
  EXPECT_EQ(r.log, expected);
  ASSERT_EQ(nimbet.bodies("/state").size(), 1u);
  // Only this member is checked, as the full body is covered by the table in the first test.
  EXPECT_NE(nimbet.bodies("/state")[0].find(R"("nt_tmux_session":"nt-1234abcd")"), std::string::npos);

  // An empty NT_TMUX_SESSION is sent as it is; no session id is "MISSING"; taskId is not read there.
  r = hook.run({"--source", "cline"}, R"({"taskId":"t","hookName":"TaskStart"})", nimbet.url(), {{"NT_TMUX_SESSION", ""}});
  // The log line looks at fewer places than the body does: here it reports MISSING while the body
  // checked below carries "t", taken from taskId.
  EXPECT_TRUE(has_line(r.log, "[cline] STATE session_id=MISSING"));
  EXPECT_TRUE(has_line(r.log, "[cline] STATE transcript_path=null"));
  // The searched text spans three neighbouring members, which works because the body's keys are
  // sorted. back() picks the second run's request, as both runs post to the same server.
  EXPECT_NE(nimbet.bodies("/state").back().find(R"("nt_tmux_session":"","pid":0,"session_id":"t")"), std::string::npos);
}

// Covers what is stripped from stdin before parsing, and which event name is posted when the
// payload offers none. Odd but readable input must still end in one posted event with exit code 0
// and nothing on stderr.
TEST(HookStatePath, InputCleaning) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    // "Unknown" is expected when neither the payload nor --event gives a name. In the last case
    // the null hook_event_name is passed over and the number 7 from "event" is posted as the text
    // "7".
    std::string event;     // posted
    // Counted after white space is trimmed from the ends but before marks and junk are removed.
    // The leading BOM case has 3 bytes of BOM and 26 of JSON, giving 29. White space alone gives
    // 0, even with the wide space U+3000 in it.
    std::size_t raw_bytes;  // in the RAW STDIN line
  };
  // Both are written as their UTF-8 bytes, three each. In the third case that makes 1 for the NUL,
  // 3 for the BOM, 1 for the space and 3 for U+FFFD, so 8; the final newline is trimmed.
  const std::string bom = "\xEF\xBB\xBF", fffd = "\xEF\xBF\xBD";
  // Built by count, since a string made from the literal "\0" would end at the NUL and be empty.
  const std::string nul(1, '\0');
  // The array and string payloads are valid JSON without any keys, so they behave like an empty
  // object instead of being an error.
  const Case cases[] = {
      {"empty", "", {"--source", "claude"}, "Unknown", 0},
      {"white space only", " \n\t\u3000", {"--source", "claude", "--event", "Stop"}, "Stop", 0},
      {"NUL, BOM and U+FFFD only", nul + bom + " " + fffd + "\n", {"--source", "claude", "--event", "Stop"}, "Stop", 8},
      {"leading BOM", bom + R"({"hook_event_name":"Stop"})", {"--source", "claude"}, "Stop", 29},
      {"question mark before the brace", R"(? {"hook_event_name":"Stop"})", {"--source", "claude"}, "Stop", 28},
      {"junk and question marks before the brace", nul + "? ?" + R"({"hook_event_name":"Stop"})", {"--source", "claude"},
       "Stop", 30},
      {"an array payload", "[1,2]", {"--source", "claude", "--event", "Stop"}, "Stop", 5},
      {"a string payload", R"("text")", {"--source", "claude"}, "Unknown", 6},
      {"a number event name", R"({"hook_event_name":null,"event":7,"type":"x"})", {"--source", "claude"}, "7", 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner hook;
    FakeNimbet nimbet;
    auto r = hook.run(c.args, c.input, nimbet.url());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(nimbet.bodies("/state").size(), 1u);
    // The quotes around the name are part of the search, so a name posted as a bare number would
    // not match.
    EXPECT_NE(nimbet.bodies("/state")[0].find("\"event\":\"" + c.event + "\""), std::string::npos)
        << nimbet.bodies("/state")[0];
    // Guards the index into the log on the next line.
    ASSERT_FALSE(r.log.empty());
    EXPECT_TRUE(r.log[0].starts_with("[claude] hook v0.4.2 RAW STDIN (" + std::to_string(c.raw_bytes) + " bytes): "))
        << r.log[0];
  }
  // Nothing but a payload with no keys: every optional member null.
  HookRunner hook;
  FakeNimbet nimbet;
  hook.run({"--source", "claude"}, "", nimbet.url());
  // at() throws if nothing was posted, so the test fails cleanly instead of reading past the end
  // of the vector.
  EXPECT_EQ(nimbet.bodies("/state").at(0),
            R"({"cwd":null,"event":"Unknown","hook_version":"0.4.2","last_assistant_message":null,"last_user_message":null,"nt_tmux_session":null,"pid":0,"session_id":null,"source":"claude","tool_input":null,"tool_name":null,"tool_use_id":null,"transcript_path":null,"turn_id":null})");
}

// When stdin cannot be used the hook still exits with 0 and prints "{}", so the calling tool is
// not held up. The error goes to both the log and stderr, and nothing is posted.
TEST(HookStatePath, InputThatCannotBeReadOrParsed) {
  struct Case {
    const char* name;
    std::string input;
    std::string log_line;
    // Only a prefix, because the wording that follows the column number belongs to the parser. The
    // UTF-8 message is known in full, so that case includes its line end.
    std::string err_prefix;
  };
  const Case cases[] = {
      {"letters before the brace", R"(data: {"hook_event_name":"Stop"})", "[claude] ERROR: parse error at line 1, column ",
       "[nimbet-hook] Error: parse error at line 1, column "},
      {"two values", "{}\n{}", "[claude] ERROR: parse error at line 2, column ", "[nimbet-hook] Error: parse error at line 2"},
      {"not UTF-8", "{\"a\":\"\xff\"}", "[claude] ERROR: stdin read failed: stream did not contain valid UTF-8",
       "[nimbet-hook] Error: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner hook;
    FakeNimbet nimbet;
    auto r = hook.run({"--source", "claude"}, c.input, nimbet.url());
    EXPECT_EQ(r.exit_code, 0);
    // The plain "{}" is used here because the event, which decides a tool's usual reply, was never
    // read.
    EXPECT_EQ(r.out, "{}");
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    // A single line means the RAW STDIN line is not written on this path, although it opens the
    // log of a run whose input parses.
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_TRUE(r.log[0].starts_with(c.log_line)) << r.log[0];
    EXPECT_TRUE(nimbet.requests().empty());
  }
}

// A failed post must affect neither the exit code nor the reply the tool waits for; it shows up
// only as the last log line.
TEST(HookStatePath, ServerAddressAndFailures) {
  HookRunner hook;
  {
    // The base is joined as it is: a trailing "/" gives "//state".
    FakeNimbet nimbet;
    hook.run({"--source", "claude"}, R"({"hook_event_name":"Stop"})", nimbet.url() + "/");
    ASSERT_EQ(nimbet.requests().size(), 1u);
    EXPECT_EQ(nimbet.requests()[0].path, "//state");
  }
  {
    // nimbet down: logged, the tool still gets its reply.
    auto r = hook.run({"--source", "cline"}, R"({"hookName":"TaskStart","taskId":"t"})", nimbet_down());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, R"({"cancel":false})");
    EXPECT_EQ(r.err, "");
    // back() is enough because posting comes after the other log lines of the event.
    EXPECT_EQ(r.log.back(), "[cline] POST /state failed: Connection refused");
  }
  {
    // The second reply is the one a post to /state receives, as the log line below shows. Its text
    // becomes part of the logged error.
    FakeNimbet nimbet(http_reply(200, ""), http_reply(400, "Json deserialize error: missing field `event`", "text/plain"));
    auto r = hook.run({"--source", "gemini"}, R"({"hook_event_name":"AfterTool"})", nimbet.url());
    EXPECT_EQ(r.out, R"({"decision":"allow"})");
    EXPECT_EQ(r.log.back(), "[gemini] POST /state failed: HTTP 400: Json deserialize error: missing field `event`");
  }
  {
    FakeNimbet nimbet;
    // The address is turned down for its scheme.
    auto r = hook.run({"--source", "claude"}, R"({"hook_event_name":"Stop"})", "https://127.0.0.1:7337");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.log.back(), "[claude] POST /state failed: only http:// URLs are supported");
  }
}

// Looks at how the source name is chosen and at the one event that is dropped. The four runs share
// one server, so the order of the runs decides the indexes used below.
TEST(HookStatePath, SourcesAndGeminiStreamingChunks) {
  HookRunner hook;
  FakeNimbet nimbet;
  // Gemini AfterModel: nothing posted, nothing printed, no event line.
  auto r = hook.run({"--source", "gemini"}, R"({"hook_event_name":"AfterModel","session_id":"g"})", nimbet.url());
  EXPECT_EQ(r.exit_code, 0);
  // Other Gemini events, such as AfterTool, get {"decision":"allow"} on stdout; a streaming chunk
  // gets no reply.
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_TRUE(r.log[0].starts_with("[gemini] hook v0.4.2 RAW STDIN ("));
  EXPECT_EQ(r.log[1], "[gemini] AfterModel suppressed (streaming chunk)");
  EXPECT_TRUE(nimbet.requests().empty());

  // --source as the last argument gives "true"; no --source gives "unknown".
  hook.run({"--event", "Stop", "--source"}, "", nimbet.url());
  hook.run({"--event", "Stop"}, "", nimbet.url());
  // The suppressed AfterModel run added no request, so these two runs are at index 0 and 1.
  ASSERT_EQ(nimbet.bodies("/state").size(), 2u);
  EXPECT_NE(nimbet.bodies("/state")[0].find(R"("source":"true")"), std::string::npos);
  EXPECT_NE(nimbet.bodies("/state")[1].find(R"("source":"unknown")"), std::string::npos);

  // A Claude hook run by Cursor: the first line names claude, every later one cursor.
  r = hook.run({"--source", "claude"}, R"({"hook_event_name":"beforeSubmitPrompt","cursor_version":"1.7","conversation_id":"c"})",
               nimbet.url());
  // This is Cursor's reply, although the command line said claude: the payload's cursor_version
  // decides before the reply is chosen.
  EXPECT_EQ(r.out, R"({"continue":true})");
  EXPECT_TRUE(r.log[0].starts_with("[claude] hook v0.4.2 RAW STDIN"));
  // The notice itself still carries the claude tag, as the source changes only after it is
  // written.
  EXPECT_EQ(r.log[1], R"([claude] cursor_version detected in payload -> overriding source to "cursor")");
  // With no tool_name in the payload, "tool=" is followed by nothing rather than by null.
  EXPECT_EQ(r.log[2], "[cursor] event=beforeSubmitPrompt tool= pid=" + r.pid + " ppid=0");
  // Starts at 2 to pass over the two lines tagged claude. The check on each entry works because
  // this payload holds no line breaks; a value with one would continue in an entry without a tag.
  for (std::size_t i = 2; i < r.log.size(); ++i) EXPECT_TRUE(r.log[i].starts_with("[cursor] ")) << r.log[i];
  // The event name follows the new source as well: Cursor's beforeSubmitPrompt is posted as Start.
  EXPECT_NE(nimbet.bodies("/state").back().find(R"("event":"Start")"), std::string::npos);
  EXPECT_NE(nimbet.bodies("/state").back().find(R"("source":"cursor")"), std::string::npos);
}

// Cutting by bytes could split a multi-byte character and leave invalid UTF-8 in the log, so both
// previews are checked with text made of three-byte characters.
TEST(HookStatePath, RawInputPreviewIsCutByCharacters) {
  HookRunner hook;
  FakeNimbet nimbet;
  std::string long_prompt;
  // 3500 characters take 10500 bytes, well past both the 3000 and the 200 character limits.
  for (int i = 0; i < 3500; ++i) long_prompt += "字";
  const std::string input = R"({"hook_event_name":"UserPromptSubmit","prompt":")" + long_prompt + "\"}";
  auto r = hook.run({"--source", "codex"}, input, nimbet.url());
  std::string first3000;
  {
    // 3000 characters: the 45 ASCII characters before the prompt and 2955 of it.
    const std::string head = R"({"hook_event_name":"UserPromptSubmit","prompt":")";
    first3000 = head;
    // head is pure ASCII, so its byte size equals its character count. It is 48 long, so 2952
    // characters of the prompt are added.
    for (std::size_t i = 0; i < 3000 - head.size(); ++i) first3000 += "字";
  }
  // The byte count is that of the full input, 48 + 10500 + 2 = 10550, even though the text after
  // it is cut.
  EXPECT_EQ(r.log[0], "[codex] hook v0.4.2 RAW STDIN (" + std::to_string(input.size()) + " bytes): " + first3000);
  // 200 characters of three bytes each are the first 600 bytes of the prompt.
  EXPECT_TRUE(has_prefix(r.log, "[codex] last_user_message (first 200): " + long_prompt.substr(0, 600)));
}
