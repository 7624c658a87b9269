/*
 * Checks the helpers that reduce tool input to short labels, the lookup that finds a working
 * directory for a session, and the trace line written for a device event. The label tests are
 * tables of inputs and expected texts, and their rows can be read independently. The directory
 * test is one sequence instead: its clock and engine carry state from step to step, so the order
 * of posts and time jumps decides each answer. The trace test compares whole captured log lines.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "fakes/fake_session_probe.h"
#include "state/http_payload.h"
#include "state/state_engine.h"

using namespace nimbet;
using namespace nimbet::state;
using Json = nlohmann::json;

namespace {

// Takes a string rather than a char, so that a character of several UTF-8 bytes can be repeated
// whole.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Three UTF-8 bytes that form one character. It is added after the kept text, so a cut at 80 gives
// 81 characters.
const std::string kEllipsis = "\xE2\x80\xA6";

}  // namespace

TEST(HttpPayload, ShortPath) {
  // The rows fit a split at each '/', empty pieces included: up to three pieces stay as they are,
  // and more are cut to the last two. "/a/b" splits into "", "a" and "b" and is kept, whereas
  // "a/b/c/" has a fourth, empty piece and becomes "c/". Backslashes do not separate.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/home/u/proj/src/main.rs", "src/main.rs"}, {"a/b/c", "a/b/c"},
      {"/a/b", "/a/b"},                           {"a/b/c/", "c/"},
      {"C:\\a\\b\\c\\d", "C:\\a\\b\\c\\d"},       {"a//b/c", "b/c"},
      {"", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(short_path(in), out) << in;
}

TEST(HttpPayload, FirstLineTruncated) {
  // 80 characters of three bytes make 240 bytes and still pass uncut, so the limit counts
  // characters, not bytes, and a cut cannot split one.
  const std::string cjk80 = repeat("\xE4\xB8\xAD", 80);
  // A carriage return is dropped only as part of a "\r\n" ending, and only one of them: "abc\r"
  // keeps its own, and "abc\r\r\n" keeps the first.
  const std::vector<std::pair<std::string, std::string>> table = {
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::string(80, 'x') + kEllipsis},
      {cjk80, cjk80},
      {cjk80 + "\xE4\xB8\xAD", cjk80 + kEllipsis},
      {"\nabc", ""},
      {"abc\r\ndef", "abc"},
      {"abc\r", "abc\r"},
      {"abc\r\r\n", "abc\r"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(first_line_truncated(in, 80), out) << in;
}

TEST(HttpPayload, ToolInputPath) {
  // Json(...) around a text makes a JSON string, while Json::parse makes the structure itself. A
  // string is tried as JSON first: a list inside it is searched, and text that does not parse is
  // returned unchanged as the path. Within an object, blank or non-string values are passed over
  // for the next key. A list is searched element by element, but a nested object is not entered.
  const std::vector<std::pair<Json, std::string>> table = {
      {Json(R"(["/a/b/c/d"])"), "/a/b/c/d"},
      {Json("  []  "), ""},
      {Json("{not json"), "{not json"},
      {Json("  "), "  "},
      {Json(R"( {"path":"/p"} )"), "/p"},
      {Json::parse(R"({"file_path":"  ","path":"/x"})"), "/x"},
      {Json::parse(R"({"file_path":7,"filePath":"/f"})"), "/f"},
      {Json::parse(R"([{},{"file_path":"/y"}])"), "/y"},
      {Json::parse(R"({"nested":{"path":"/n"}})"), ""},
      {Json(5), ""},
      {Json(), ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(tool_input_path(in), out) << in.dump();
}

TEST(HttpPayload, ToolInputCommand) {
  // A blank command gives way to cmd, and a list under command is not accepted; only commands may
  // hold one. Its elements are joined with newlines, with non-strings written as compact JSON. A
  // commands string that holds a JSON list is expanded the same way, and otherwise is returned as
  // it stands.
  const std::vector<std::pair<std::string, std::string>> table = {
      {R"({"command":" ","cmd":"ls"})", "ls"},
      {R"({"command":"git status","cmd":"ls"})", "git status"},
      {R"({"commands":["a",1,{"k":"v"}]})", "a\n1\n{\"k\":\"v\"}"},
      {R"({"command":["ls"]})", ""},
      {R"({"commands":" [\"x\", [1, 2]] "})", "x\n[1,2]"},
      {R"({"commands":"[oops"})", "[oops"},
      {R"({"commands":"  "})", "  "},
      {R"({"commands":5})", ""},
      {R"("ls")", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(tool_input_command(Json::parse(in)), out) << in;
}

TEST(HttpPayload, SummarizeToolInput) {
  struct Case {
    std::string tool;
    // nullopt stands for an event with no tool input at all, which differs from an empty object.
    std::optional<std::string> input;
    std::string summary;
  };
  // The tool name picks the rule. Bash takes a description of two spaces as given, but an unlisted
  // tool skips a blank one and moves on to message. Read, Edit and write shorten their path, so
  // "/x/y/z/w" becomes "z/w", while Grep returns it whole. Task keeps both lines of its
  // description. For an unlisted tool, description wins over query and commands over url; a files
  // entry is shortened but file_path is not. Input that is a bare string yields nothing under any
  // name tried here.
  const std::vector<Case> cases = {
      {"Bash", R"({"description":"","command":"ls\nrm"})", "ls"},
      {"Bash", R"({"description":"  "})", "  "},
      {"bash", R"({"description":"list\nfiles","command":"ls"})", "list"},
      {"Shell", R"({"commands":["make","make test"]})", "make"},
      {"Read", R"({"file_path":"/a/b/c/d.txt"})", "c/d.txt"},
      {"read", "{}", ""},
      {"Edit", R"({"file_path":" ","files":["/x/y/z/w"]})", "z/w"},
      {"write", R"({"paths":"[\"a/b/c/d\"]"})", "c/d"},
      {"Grep", R"({"path":"/a/b/c/d"})", "/a/b/c/d"},
      {"Glob", R"({"pattern":"*"})", ""},
      {"Task", R"({"description":"two\nlines"})", "two\nlines"},
      {"task", R"({"prompt":"p"})", ""},
      {"WebFetch", R"({"url":" https://x "})", " https://x "},
      {"web_search", R"({"query":"q"})", "q"},
      {"Other", R"({"intent":"  do it  \nmore"})", "do it  "},  // trimmed whole, then the first line
      {"Other", R"({"files":["/a/b/c/d"]})", "c/d"},
      {"Other", R"({"commands":["x","y"],"url":"u"})", "x"},
      {"Other", R"({"description":" ","message":"m"})", "m"},
      {"Other", R"({"query":"q","description":"d"})", "d"},
      {"Other", R"({"file_path":"/a/b/c/d/e"})", "/a/b/c/d/e"},
      {"Other", "{\"prompt\":\"" + std::string(90, 'p') + "\"}", std::string(80, 'p') + kEllipsis},
      {"Other", R"({"unrelated":1})", ""},
      {"Bash", R"("ls -la")", ""},
      {"Read", R"("/a/b/c/d")", ""},
      {"Anything", R"("text")", ""},
      {"Bash", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::optional<Json> input;
    if (c.input) input = Json::parse(*c.input);
    EXPECT_EQ(summarize_tool_input(c.tool, input), c.summary) << c.tool << " " << c.input.value_or("<none>");
  }
}

TEST(HttpPayload, ShellCommandPreview) {
  // The doubled backslash leaves a JSON escape, so the parsed command has a real line break. The
  // preview takes the first line, 210 characters, and cuts it to 200 plus the ellipsis.
  const auto cmd = Json::parse("{\"command\":\"" + std::string(210, 'c') + "\\nsecond\"}");
  EXPECT_EQ(shell_command_preview("PowerShell", cmd), "");
  EXPECT_EQ(shell_command_preview("cmd", cmd), "");
  // Tool names match regardless of case, but by a fixed set: "PowerShell" and "cmd" above yield
  // nothing for the same input.
  EXPECT_EQ(shell_command_preview("EXECUTE_COMMAND", cmd), std::string(200, 'c') + kEllipsis);
  EXPECT_EQ(shell_command_preview("Bash", Json::parse(R"({"command":"ls\nrm"})")), "ls");
  EXPECT_EQ(shell_command_preview("Bash", std::nullopt), "");
}

TEST(HttpPayload, SourceHasTranscript) {
  for (const char* s : {"pi", "kiro", "kimi", "kilo", "codex", "qoder", "cline", "claude", "cursor", "gemini", "hermes",
                        "copilot", "openclaw", "opencode", "reasonix", "codebuddy", "workbuddy", "claude-code"}) {
    EXPECT_TRUE(source_has_transcript(s)) << s;
  }
  // The match is exact: a capital letter or a leading space is enough to miss.
  for (const char* s : {"Claude", "Claude-code", "unknown", "", " claude"}) EXPECT_FALSE(source_has_transcript(s)) << s;
}

TEST(HttpPayload, ResolveSessionCwdFallsBackThroughTheTable) {
  // The engine works from this clock, so the jumps between posts set which session is newest.
  // Declared first, it is destroyed after the engine.
  ManualClock clock{1'000'000};
  StateEngine engine(clock, std::make_unique<test::FakeSessionProbe>());
  auto post = [&](std::string source, std::optional<std::string> sid, std::optional<std::string> cwd,
                  std::string event = "PreToolUse") {
    RawHookEvent e;
    e.source = std::move(source);
    e.event = std::move(event);
    e.session_id = std::move(sid);
    e.cwd = std::move(cwd);
    engine.ingest(e);
  };
  EXPECT_EQ(resolve_session_cwd(engine, "codex", std::string("s"), std::nullopt), std::nullopt);  // empty table
  // A directory passed by the caller is trimmed and wins before any session is looked up, so it
  // works on an empty table.
  EXPECT_EQ(resolve_session_cwd(engine, "codex", std::nullopt, std::string("  /w  ")), "/w");

  post("codex", "empty", "");
  post("codex", "nocwd", std::nullopt);
  clock.advance_ms(10);
  post("codex", "a", "/a");
  post("codex", "b", "/b");  // same last_event_at as "a": the later one wins
  clock.advance_ms(10);
  // The latest event of all comes from another source, and this session is the primary that the
  // later fallbacks reach.
  post("claude", "c", "/c", "PermissionRequest");

  // The passed " " is blank after trimming and is ignored. The session's own stored "" counts as
  // an answer, so the search stops there instead of going on to "/b".
  EXPECT_EQ(resolve_session_cwd(engine, "codex", std::string("empty"), std::string(" ")), "");
  EXPECT_EQ(resolve_session_cwd(engine, "codex", std::string("a"), std::nullopt), "/a");
  // An unknown session id falls back to the newest session of the same source, as having no id
  // does.
  EXPECT_EQ(resolve_session_cwd(engine, "codex", std::string("zz"), std::nullopt), "/b");
  EXPECT_EQ(resolve_session_cwd(engine, "codex", std::nullopt, std::nullopt), "/b");
  // The newest session of the source has no cwd: the primary (another source) answers.
  EXPECT_EQ(resolve_session_cwd(engine, "gemini", std::nullopt, std::nullopt), "/c");
  clock.advance_ms(10);
  // Posting again makes "nocwd" the newest codex session. Neither the id nor the source step then
  // gives a directory, and the older "/b" is not tried, so the answer comes from the primary.
  post("codex", "nocwd", std::nullopt);
  EXPECT_EQ(resolve_session_cwd(engine, "codex", std::string("nocwd"), std::nullopt), "/c");
  // No primary any more.
  clock.advance_ms(300'000);
  // gemini has no session of its own, so once the primary has gone after 300,000 ms nothing is
  // left to answer.
  EXPECT_EQ(resolve_session_cwd(engine, "gemini", std::nullopt, std::nullopt), std::nullopt);
}

TEST(HttpPayload, TraceDeviceEvent) {
  // Must exist before the calls below, since it collects the lines they log.
  log::Capture capture;
  trace_device_event("state", Json::object());
  // "héllo secret" is 12 characters but 13 bytes, and the expected msg_len of 12 shows that
  // characters are counted. An empty decision prints as nothing, while a missing one prints "-".
  trace_device_event("approval", Json::parse(R"({
      "state":"working","event":"PreToolUse","session_id":"s1","ts":1700000000123,"src":"claude",
      "src_abbr":"CC","cmd":"ls","prompt":{"id":"p9"},"tool_use_id":"t1","pending_approvals":2,
      "decision":"","msg_kind":"reply","msg":"héllo secret","transcript_message_role":"assistant",
      "last_user_message":"do the thing","cwd":"/w","transcript_path":"/t.jsonl"})"));
  // The ts is the largest unsigned 64-bit value, too big for a signed one, and falls back to -1
  // like a missing ts. The pending count of -1 is a real value and is printed, since its own
  // fallback is "-". Values of the wrong type count as missing.
  trace_device_event("done_auto_idle", Json::parse(R"({"ts":18446744073709551615,"pending_approvals":-1,
      "state":5,"prompt":"p","msg":7})"));
  EXPECT_EQ(
      capture.texts("app_lib::http_payload"),
      (std::vector<std::string>{
          "[NT_TRACE][desktop_ble:state] state=- event=- session=- ts=-1 src=- src_abbr=- cmd=- prompt_id=- "
          "tool_use_id=- pending_approvals=- decision=- msg_kind=- msg_len=0 transcript_role=- last_user_len=0 "
          "path=- transcript=-",
          "[NT_TRACE][desktop_ble:approval] state=working event=PreToolUse session=s1 ts=1700000000123 src=claude "
          "src_abbr=CC cmd=ls prompt_id=p9 tool_use_id=t1 pending_approvals=2 decision= msg_kind=reply msg_len=12 "
          "transcript_role=assistant last_user_len=12 path=/w transcript=/t.jsonl",
          "[NT_TRACE][desktop_ble:done_auto_idle] state=- event=- session=- ts=-1 src=- src_abbr=- cmd=- "
          "prompt_id=- tool_use_id=- pending_approvals=-1 decision=- msg_kind=- msg_len=0 transcript_role=- "
          "last_user_len=0 path=- transcript=-"}));
  // Message texts may reach the log only as lengths. These checks cover all three calls, whereas
  // commands and paths do appear in the lines.
  EXPECT_FALSE(capture.contains("secret"));
  EXPECT_FALSE(capture.contains("do the thing"));
}
