// What a hook event reports: the hook's texts against the transcript's, ids, and the
// "[CHAIN]" trace of the main path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_wsl_facts.h"
#include "transcript_test_util.h"

using namespace nimbet;
using namespace nimbet::state;
using nimbet::test::jsonl;
using nimbet::test::TempDir;
namespace fs = std::filesystem;

namespace nimbet::state {
// gtest finds these printers by argument-dependent lookup, so they have to sit in the namespace of
// the types they print. Moved into the anonymous namespace below, they would no longer be found
// that way, and a failed comparison would lose this field-by-field output.
inline void PrintTo(const TranscriptFacts& f, std::ostream* os) {
  auto o = [](const std::optional<std::string>& v) { return text::debug_opt(v); };
  *os << "{user_id=" << o(f.last_user_message_id) << " user=" << o(f.last_user_message)
      << " t_id=" << o(f.transcript_message_id) << " t_text=" << o(f.transcript_message_text)
      << " t_role=" << o(f.transcript_message_role) << " turn_start=" << f.turn_start << "}";
}
inline void PrintTo(const TranscriptTail& t, std::ostream* os) {
  *os << "{msg=" << text::debug_quoted(t.msg) << " id=" << text::debug_opt(t.assistant_message_id) << " facts=";
  PrintTo(t.facts, os);
  *os << "}";
}
}  // namespace nimbet::state

namespace {

// Milliseconds, held still by ManualClock so that ids built from the time can be written as
// literals, for example "hook-user:s1:1700000000000".
constexpr int64_t kNow = 1'700'000'000'000;

// Transcripts the cases point at, written once per test into a temporary folder.
struct Transcripts {
  TempDir dir;
  std::string claude_reply;     // user "q" (u1), then assistant "other" (a1)
  std::string claude_prompt;    // assistant "old" (a0), then user "q" (u1)
  std::string cursor_reply;     // user "<user_query>…cursor q…</user_query>", then assistant "other"
  std::string cursor_prompt;    // assistant "old", then user "second question"
  // Only the path is set and no file is written there, so a read of it finds no message.
  std::string missing;

  // The last line of a file is its newest message, so the *_reply files end with the assistant and
  // the *_prompt files with the user. Swapping the lines would change which message the cases
  // expect to be reported.
  Transcripts() {
    // The user id is the record's own "uuid", while the assistant id lies inside "message".
    // Expected values use both: u1 and a1.
    claude_reply = write("claude_reply.jsonl",
                         jsonl({R"({"type":"user","message":{"content":"q"},"uuid":"u1"})",
                                R"({"type":"assistant","message":{"id":"a1","content":"other"}})"}));
    claude_prompt = write("claude_prompt.jsonl",
                          jsonl({R"({"type":"assistant","message":{"id":"a0","content":"old"}})",
                                 R"({"type":"user","message":{"content":"q"},"uuid":"u1"})"}));
    // Cursor records carry no id, so the expected ones are built from role and one-based position:
    // cursor:user:1 and cursor:assistant:2. The user_query tags must be gone from the reported
    // prompt, and the reply text comes from a content array instead of a plain string.
    cursor_reply = write("cursor_reply.jsonl",
                         jsonl({R"({"role":"user","message":{"content":"<user_query>cursor question</user_query>"}})",
                                R"({"role":"assistant","message":{"content":[{"type":"text","text":"other"}]}})"}));
    cursor_prompt = write("cursor_prompt.jsonl",
                          jsonl({R"({"role":"assistant","message":{"content":"old"}})",
                                 R"({"role":"user","message":{"content":"second question"}})"}));
    missing = (dir.path() / "missing.jsonl").string();
  }
  // Binary mode keeps the newlines as given on Windows too. The stream is a temporary that closes
  // at the end of its statement, so the file is complete before its path is returned.
  std::string write(const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
};

// Fills only what the cases share and leaves the other fields at their defaults, so each case
// shows just the fields it is about. The session "s1" turns up in the ids made without a turn id.
RawHookEvent event(std::string source, std::string name) {
  RawHookEvent e;
  e.source = std::move(source);
  e.event = std::move(name);
  e.session_id = "s1";
  return e;
}

// The arguments follow the member order of TranscriptFacts, which is filled by position. The first
// five are all optional strings, so reordering those members would still compile and silently mix
// up the expectations. A {} argument means an absent value, not an empty text.
TranscriptFacts facts(std::optional<std::string> user_id, std::optional<std::string> user,
                      std::optional<std::string> t_id = {}, std::optional<std::string> t_text = {},
                      std::optional<std::string> t_role = {}, bool turn_start = false) {
  return TranscriptFacts{user_id, user, t_id, t_text, t_role, turn_start};
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` can't
// loop. `from` must not be empty.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(TranscriptEvent, MessageIds) {
  ManualClock clock(kNow);
  struct Case {
    std::optional<std::string> turn_id, session_id;
    std::string want;
  };
  // The trimmed turn id wins, and a blank one counts as absent. After that the id is made of
  // session and time: an absent session becomes the word "session", while an empty one stays empty
  // and leaves two colons in a row.
  const std::vector<Case> cases = {
      {" t1 ", "s", "hook-user:t1"},
      {"  ", "s", "hook-user:s:1700000000000"},
      {std::nullopt, std::nullopt, "hook-user:session:1700000000000"},
      {std::nullopt, "", "hook-user::1700000000000"},
  };
  for (const auto& c : cases) {
    RawHookEvent e = event("claude", "Stop");
    e.turn_id = c.turn_id;
    // Assigned even when it is nullopt, because event() has already set "s1".
    e.session_id = c.session_id;
    EXPECT_EQ(hook_user_message_id(e, clock), c.want);
  }
  // The id depends on the text alone, with no clock or session involved, so the same reply gets
  // the same id from whatever event reports it. Empty text has an id as well.
  EXPECT_EQ(reply_message_id("done"), "text:dc51fb6761fd6e91");
  EXPECT_EQ(reply_message_id(""), "text:cbf29ce484222325");
}

TEST(TranscriptEvent, CursorMojibakeTest) {
  struct Case {
    std::string source;
    bool turn_start;
    std::string text;
    bool want;
  };
  const std::string fragment = "\u6D63\u72B2\u30BD";  // 3 characters
  // True needs three things at once: the source exactly "cursor" in lower case, a turn start, and
  // enough suspicious characters. The two cases built on the same three characters enclose the
  // limit: 4 of 12 is one third and passes, 4 of 13 falls below it and fails. The last three cases
  // reuse the fragment that passes above and fail only on turn start or source.
  const std::vector<Case> cases = {
      {"cursor", true, fragment, true},
      {"cursor", true, " \u3000" + fragment + "\n", true},
      {"cursor", true, "\u20AC", false},
      {"cursor", true, std::string(27, 'a') + fragment, false},
      {"cursor", true, "\u951B\u20AC", true},
      // Entry 8 repeats the last character of entry 3 and is counted again: S = 4, N = 12.
      {"cursor", true, "\u6FC2\u754C\u6B91" + std::string(9, 'a'), true},
      {"cursor", true, "\u6FC2\u754C\u6B91" + std::string(10, 'a'), false},
      {"cursor", true, "\uE21A\u5B2B ok", true},
      {"cursor", true, "   ", false},
      {"cursor", false, fragment, false},
      {"claude", true, fragment, false},
      {"Cursor", true, fragment, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.text);
    EXPECT_EQ(cursor_text_is_mojibake(c.source, c.turn_start, c.text), c.want);
  }
}

TEST(TranscriptEvent, TailTable) {
  Transcripts t;
  ManualClock clock(kNow);
  platform::FakeWslFacts wsl;
  const TranscriptEnv env{clock, wsl};
  // The double braces make a JSON object with the key "command"; a single pair would make an array
  // of two strings. The cases expect its summary to be "ls".
  const nlohmann::json ls = {{"command", "ls"}};
  // Written as literals instead of calls to reply_message_id, so a change of the id scheme shows
  // up here too.
  const std::string done_id = "text:dc51fb6761fd6e91";
  const std::string other_id = "text:0a24ad61c2562a55";

  struct Case {
    std::string name;
    RawHookEvent event;
    TranscriptTail want;
    std::vector<std::string> log_after_first;  // "{path}" stands for the event's transcript path
  };
  std::vector<Case> cases;
  {
    // The path is set but a tool event doesn't use it, which the skip line records. The blank
    // prompt counts as none, and the message falls back to the tool summary, which gets no
    // assistant id.
    RawHookEvent e = event("claude", "PostToolUse");
    e.tool_name = "Bash";
    e.tool_input = ls;
    e.transcript_path = t.claude_reply;
    e.last_user_message = "  ";
    cases.push_back({"tool event: not read", e, {"ls", std::nullopt, facts({}, {})},
                     {"[CHAIN] post_state: skip transcript read for source=claude (unsupported format)"}});
  }
  {
    // A reply from the hook ranks above the tool summary: "hook says" is reported, not "ls".
    RawHookEvent e = event("claude", "PermissionRequest");
    e.tool_name = "Bash";
    e.tool_input = ls;
    e.last_assistant_message = "hook says";
    e.transcript_path = t.claude_reply;
    cases.push_back({"permission event keeps the hook reply", e,
                     {"hook says", reply_message_id("hook says"), facts({}, {})},
                     {"[CHAIN] post_state: skip transcript read for source=claude (unsupported format)"}});
  }
  {
    // The capital letter is the point: sources are compared by case, so "Claude" isn't read
    // although its file is in the claude format.
    RawHookEvent e = event("Claude", "Stop");
    e.transcript_path = t.claude_reply;
    cases.push_back({"source without transcript", e, {"", std::nullopt, facts({}, {})},
                     {"[CHAIN] post_state: skip transcript read for source=Claude (unsupported format)"}});
  }
  {
    // The hook's reply is trimmed and wins. The transcript's "other" is then only logged, and the
    // facts leave its id, text and role empty. The hook brought no prompt, so the latest user
    // message is looked up, which adds the third log line.
    RawHookEvent e = event("claude", "Stop");
    e.last_assistant_message = " done ";
    e.transcript_path = t.claude_reply;
    cases.push_back({"hook reply stands alone", e, {"done", done_id, facts("u1", "q")},
                     {"[CHAIN] post_state: reading transcript source=claude path={path}",
                      "[CHAIN] post_state: transcript message role=assistant id=a1 text=other",
                      "[CHAIN] post_state: latest user transcript id=u1 text=q"}});
  }
  {
    // The tail's id is made from the reply text, while the transcript's own id a1 goes into the
    // facts. As the hook has a prompt, the transcript isn't searched for one and the "latest user"
    // line is absent.
    RawHookEvent e = event("claude", "Stop");
    e.transcript_path = t.claude_reply;
    e.last_user_message = " typed ";
    e.turn_id = "t7";
    cases.push_back({"transcript reply taken, hook prompt kept", e,
                     {"other", other_id, facts("hook-user:t7", "typed", "a1", "other", "assistant")},
                     {"[CHAIN] post_state: reading transcript source=claude path={path}",
                      "[CHAIN] post_state: transcript message role=assistant id=a1 text=other"}});
  }
  {
    // For cursor the order of trust is reversed: both the reply and the prompt found in the
    // transcript replace those of the hook.
    RawHookEvent e = event("cursor", "Stop");
    e.last_assistant_message = "done";
    e.last_user_message = "hook prompt";
    e.transcript_path = t.cursor_reply;
    cases.push_back({"cursor: transcript reply replaces the hook's", e,
                     {"other", other_id,
                      facts("cursor:user:1", "cursor question", "cursor:assistant:2", "other", "assistant")},
                     {"[CHAIN] post_state: reading transcript source=cursor path={path}",
                      "[CHAIN] post_state: transcript message role=assistant id=cursor:assistant:2 text=other",
                      "[CHAIN] post_state: latest user transcript id=cursor:user:1 text=cursor question"}});
  }
  {
    // When a turn starts, the newest transcript message is still the answer to the previous
    // prompt. It is logged but must not appear as the reply of the new turn.
    RawHookEvent e = event("claude", "UserPromptSubmit");
    e.last_user_message = "hello";
    e.transcript_path = t.claude_reply;
    cases.push_back({"turn start: previous reply not reported", e,
                     {"", std::nullopt, facts("hook-user:s1:1700000000000", "hello", {}, {}, {}, true)},
                     {"[CHAIN] post_state: reading transcript source=claude path={path}",
                      "[CHAIN] post_state: transcript message role=assistant id=a1 text=other"}});
  }
  {
    RawHookEvent e = event("claude", "UserPromptSubmit");
    e.transcript_path = t.claude_prompt;
    cases.push_back({"turn start: the new prompt is reported, not taken as the prompt", e,
                     {"", std::nullopt, facts({}, {}, "u1", "q", "user", true)},
                     {"[CHAIN] post_state: reading transcript source=claude path={path}",
                      "[CHAIN] post_state: transcript message role=user id=u1 text=q"}});
  }
  {
    // The same fragment that CursorMojibakeTest accepts as garbled. The prompt is dropped, and the
    // transcript's user message goes only into the transcript fields, not into the prompt fields.
    RawHookEvent e = event("cursor", "UserPromptSubmit");
    e.last_user_message = "\u6D63\u72B2\u30BD";
    e.transcript_path = t.cursor_prompt;
    cases.push_back({"cursor turn start: garbled prompt dropped", e,
                     {"", std::nullopt, facts({}, {}, "cursor:user:2", "second question", "user", true)},
                     {"[CHAIN] post_state: reading transcript source=cursor path={path}",
                      "[CHAIN] post_state: transcript message role=user id=cursor:user:2 text=second question"}});
  }
  {
    // The newest message is the user's, so it fills both the prompt fields and the transcript
    // fields. The hook's "r" appears nowhere.
    RawHookEvent e = event("claude", "SubagentStop");
    e.last_assistant_message = "r";
    e.transcript_path = t.claude_prompt;
    cases.push_back({"subagent: hook reply ignored, user message reported", e,
                     {"", std::nullopt, facts("u1", "q", "u1", "q", "user")},
                     {"[CHAIN] post_state: reading transcript source=claude path={path}",
                      "[CHAIN] post_state: transcript message role=user id=u1 text=q",
                      "[CHAIN] post_state: latest user transcript id=u1 text=q"}});
  }
  {
    RawHookEvent e = event("claude", "SubagentStop");
    e.transcript_path = t.claude_reply;
    cases.push_back({"subagent: assistant message not reported", e, {"", std::nullopt, facts("u1", "q")},
                     {"[CHAIN] post_state: reading transcript source=claude path={path}",
                      "[CHAIN] post_state: transcript message role=assistant id=a1 text=other",
                      "[CHAIN] post_state: latest user transcript id=u1 text=q"}});
  }
  {
    // Unlike the tool event above, there is no path, so not even a skip line is written. The reply
    // "\n" counts as absent, which lets the summary stand in.
    RawHookEvent e = event("claude", "Stop");
    e.tool_name = "Bash";
    e.tool_input = ls;
    e.last_user_message = " ";
    e.last_assistant_message = "\n";
    cases.push_back({"no path: no read, no skip line", e, {"ls", std::nullopt, facts({}, {})}, {}});
  }
  {
    // codex is a source that gets read, so the attempt is logged first and then the failure. No
    // "latest user" line follows, even though the hook had no prompt.
    RawHookEvent e = event("codex", "Stop");
    e.tool_name = "Bash";
    e.tool_input = ls;
    e.transcript_path = t.missing;
    cases.push_back({"transcript unreadable: the summary stands in", e,
                     {"ls", std::nullopt, facts({}, {})},
                     {"[CHAIN] post_state: reading transcript source=codex path={path}",
                      "[CHAIN] post_state: transcript message not found source=codex path={path}"}});
  }
  {
    // The expected id is the one the "transcript reply taken" case gets for the same text read
    // from a file.
    RawHookEvent e = event("claude", "Stop");
    e.last_assistant_message = "other";
    cases.push_back({"equal texts, equal ids from hook and transcript", e, {"other", other_id, facts({}, {})}, {}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    const TranscriptTail got = read_transcript_tail(c.event, c.event.tool_name.value_or(""), env);
    EXPECT_EQ(got, c.want);
    auto lines = cap.texts("state_transcript");
    // Comparing the total with the count for this target catches a line logged under another name.
    EXPECT_EQ(cap.entries().size(), lines.size()) << "only the state_transcript target logs";
    ASSERT_FALSE(lines.empty());
    // Only the start is checked here; FirstTraceLine checks the whole line. The line is then
    // removed so that the rest can be compared exactly, where a missing, extra or reordered line
    // fails.
    EXPECT_TRUE(lines[0].starts_with("[CHAIN] post_state: event=" + c.event.event + " src=" + c.event.source + " "))
        << lines[0];
    lines.erase(lines.begin());
    std::vector<std::string> want;
    // The temporary folder is known only at run time, so the path is filled in here.
    for (const auto& l : c.log_after_first) want.push_back(replace_all(l, "{path}", c.event.transcript_path.value_or("")));
    EXPECT_EQ(lines, want);
    for (const auto& e : cap.entries()) EXPECT_EQ(e.level, spdlog::level::info);
  }
}

TEST(TranscriptEvent, FirstTraceLine) {
  ManualClock clock(kNow);
  platform::FakeWslFacts wsl;
  const TranscriptEnv env{clock, wsl};
  std::string long_reply;
  // Each character takes two bytes in UTF-8. The expected length of 250 and the cut after 200
  // therefore show that characters are counted, not the 500 bytes.
  for (int i = 0; i < 250; ++i) long_reply += "\u00e9";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\u00e9";

  RawHookEvent bare = event("gemini", "Notification");
  bare.session_id.reset();
  RawHookEvent full = event("claude", "PreToolUse");
  // Present but empty, so the trace shows "tool=" and not the "-" of an absent value.
  full.tool_name = "";
  full.cwd = "C:\\w";
  full.turn_id = "t";
  // The trace reports the raw text: the length 10 includes the leading space and the newline,
  // which the ids and facts would trim away.
  full.last_user_message = " say \"hi\"\n";
  full.last_assistant_message = long_reply;

  struct Case {
    RawHookEvent e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {bare,
       "[CHAIN] post_state: event=Notification src=gemini session=- tool=- cwd=- transcript=- turn_id=- "
       "last_user_len=0 last_user_message=None last_assistant_len=0 last_assistant_message=None"},
      {full,
       "[CHAIN] post_state: event=PreToolUse src=claude session=s1 tool= cwd=C:\\w transcript=- turn_id=t "
       "last_user_len=10 last_user_message=Some(\" say \\\"hi\\\"\\n\") last_assistant_len=250 "
       "last_assistant_message=Some(\"" + cut + "\")"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    read_transcript_tail(c.e, "", env);
    const auto lines = cap.texts("state_transcript");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.want);
  }
}

// read_prompt_from_transcript returns facts only and logs nothing. It reads the transcript just
// for cursor and not at a turn start; elsewhere the facts come from the hook's own texts.
TEST(TranscriptEvent, SecondaryPathFacts) {
  Transcripts t;
  ManualClock clock(kNow);
  platform::FakeWslFacts wsl;
  const TranscriptEnv env{clock, wsl};

  struct Case {
    std::string name;
    RawHookEvent event;
    TranscriptFacts want;
    bool reads;
  };
  std::vector<Case> cases;
  {
    // Here the hook's trimmed reply fills the transcript text with the role assistant and no id.
    // The main path in TailTable leaves those fields empty when the hook's reply wins.
    RawHookEvent e = event("claude", "Stop");
    e.last_assistant_message = " r ";
    e.last_user_message = "p";
    e.turn_id = "t1";
    e.transcript_path = t.claude_reply;
    cases.push_back({"other sources never read", e, facts("hook-user:t1", "p", {}, "r", "assistant"), false});
  }
  {
    RawHookEvent e = event("cursor", "Stop");
    e.last_assistant_message = "r";
    e.last_user_message = "hook prompt";
    e.transcript_path = t.cursor_prompt;
    cases.push_back({"cursor: newest message replaces the hook reply, even a user one", e,
                     facts("cursor:user:2", "second question", "cursor:user:2", "second question", "user"), true});
  }
  {
    RawHookEvent e = event("cursor", "Stop");
    e.transcript_path = t.cursor_reply;
    cases.push_back({"cursor: reply and prompt from the transcript", e,
                     facts("cursor:user:1", "cursor question", "cursor:assistant:2", "other", "assistant"), true});
  }
  {
    // The path is still mapped for both reads although the file doesn't exist, so this case
    // expects lookups too.
    RawHookEvent e = event("cursor", "Stop");
    e.last_assistant_message = "r";
    e.transcript_path = t.missing;
    cases.push_back({"cursor: nothing found keeps the hook's texts", e, facts({}, {}, {}, "r", "assistant"), true});
  }
  {
    RawHookEvent e = event("cursor", "UserPromptSubmit");
    e.last_user_message = "new";
    e.turn_id = "t2";
    e.transcript_path = t.cursor_reply;
    cases.push_back({"cursor turn start: not read", e, facts("hook-user:t2", "new", {}, {}, {}, true), false});
  }
  {
    // With the reply ignored, the role must stay empty as well, not "assistant".
    RawHookEvent e = event("codex", "SubagentStop");
    e.last_assistant_message = "sub";
    cases.push_back({"subagent reply ignored", e, facts({}, {}), false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    // One fake serves all cases and its counter keeps running, so each case is judged by the
    // difference.
    const int before = wsl.lookups();
    EXPECT_EQ(read_prompt_from_transcript(c.event, env), c.want);
    // Each read maps the path once; the Cursor path reads twice.
    EXPECT_EQ(wsl.lookups() - before, c.reads ? 2 : 0);
    EXPECT_TRUE(cap.entries().empty());
  }
}
