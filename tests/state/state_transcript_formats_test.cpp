// The transcript formats, on in-memory texts: one table per format.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "transcript_test_util.h"

using namespace nimbet::state;
using nimbet::test::jsonl;
using nimbet::test::msg;
using nimbet::test::reply;
using Json = nlohmann::json;

namespace {

// Runs the transcript readers on texts held in memory, so no file or source name is involved. A
// first-pass reader turns a text into an optional message of role, id and text; a second-pass
// reader gives an optional reply of id and text, and has its own rules for where to stop. The
// readers look from the newest line, which is the last, back towards the oldest, so the order of
// lines in a row decides its result. Rows with no wanted value matter as much as the others: they
// pin down where a reader gives up instead of taking an older line. The shared helpers for lines,
// content and message building are checked first, since the formats show the same trimming and
// skipping.
struct MessageCase {
  std::string name;
  std::string text;
  std::optional<TranscriptMessage> want;
};

// A reply carries no role, because a second pass looks for assistant output only; its id may be
// empty.
struct ReplyCase {
  std::string name;
  std::string text;
  std::optional<TranscriptReply> want;
};

// The reader is a std::function of one argument, so a plain function fits as it is and a reader
// with a role filter fits through a lambda. The element type of the table picks between the two
// overloads.
void run(const std::vector<MessageCase>& cases,
         const std::function<std::optional<TranscriptMessage>(std::string_view)>& reader) {
  for (const auto& c : cases) {
    // The trace adds the row's name to a failure, and EXPECT_EQ lets the rows after it still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader(c.text), c.want);
  }
}

void run(const std::vector<ReplyCase>& cases,
         const std::function<std::optional<TranscriptReply>(std::string_view)>& reader) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader(c.text), c.want);
  }
}

}  // namespace

// A line feed ends a line rather than opening a new one, so "a\n" is one line while "a\n\n" is "a"
// and an empty line. Just one carriage return goes, and only before a line feed: "a\r\r\nb\n"
// keeps "a\r", and a final "a\r" without a line feed stays whole.
TEST(TranscriptLines, CutAtLineFeedsNewestLast) {
  struct Case {
    std::string text;
    // The wanted views point at string literals, and the lines are compared while the row's text
    // is still alive.
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r", {"a\r"}},
      {"a\r\r\nb\n", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    // PrintToString shows control characters as escapes, so rows that differ only in \r or \n can
    // be told apart in a failure.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(transcript_lines(c.text), c.want);
  }
}

// Blanks around the value are allowed, but anything else after it makes the whole line void. That
// is what keeps a half-written last line, or two records run together, from being taken as a
// message.
TEST(TranscriptLines, EachLineIsOneCompleteValue) {
  // The nested braces build the object {"a":1}: nlohmann::json makes an object of a list whose
  // elements are all pairs that start with a string.
  EXPECT_EQ(parse_transcript_line(" \t{\"a\":1}\r"), Json({{"a", 1}}));
  EXPECT_FALSE(parse_transcript_line(R"({"a":1} x)"));
  EXPECT_FALSE(parse_transcript_line(R"({"a":1}{"b":2})"));
  // The shape of a line caught while it is being written: the string and both objects are still
  // open.
  EXPECT_FALSE(parse_transcript_line(R"({"type":"assistant","message":{"content":"cut mid-wri)"));
  EXPECT_FALSE(parse_transcript_line(""));
}

// The first piece with text left after trimming wins; pieces are not joined. A piece counts when
// its type is a known text type, missing, or not a string, so {"text":"x"} and type 7 pass while
// tool_use does not.
TEST(TranscriptContent, ContentTextTakesOneTrimmedPiece) {
  struct Case {
    std::string json;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"([{"type":"thinking","thinking":"x"},{"type":"text","text":"  hi  "}])", "hi"},
      {R"([{"text":"x"}])", "x"},
      {R"([{"type":"tool_use","text":"x"}])", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"(" \u3000 a b\u00a0")", "a b"},
      {R"([{"type":"text","text":" "},{"type":"output_text","text":"second"}])", "second"},
      {R"([{"type":7,"text":"odd type"}])", "odd type"},
      {R"([{"type":"input_text","text":"in"},{"type":"message","text":"later"}])", "in"},
      {R"(["bare string"])", std::nullopt},
      {R"({"text":" obj "})", "obj"},
      {R"({"text":5})", std::nullopt},
      {R"(42)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(content_text(Json::parse(c.json)), c.want);
  }
}

// The role must be exactly "user" or "assistant", case included, and the text must not be blank
// once trimmed. The id sets no condition: an empty one is passed on.
TEST(TranscriptContent, MakeMessageNeedsARoleAndText) {
  EXPECT_EQ(make_transcript_message("user", "", " hi "), msg("user", "", "hi"));
  EXPECT_EQ(make_transcript_message("assistant", "a1", "x\n"), msg("assistant", "a1", "x"));
  EXPECT_FALSE(make_transcript_message("system", "", "hi"));
  EXPECT_FALSE(make_transcript_message("User", "", "hi"));
  EXPECT_FALSE(make_transcript_message("user", "id", " \n "));
}

// Tool results are stored under type "user", so the reader has to tell them from typed prompts by
// their content. The id is the first string among message id, uuid and timestamp.
TEST(TranscriptFormats, ClaudeLike) {
  // With no id inside the message, this line is known by its uuid, "u1".
  const std::string prompt = R"({"type":"user","message":{"role":"user","content":"real prompt"},"uuid":"u1"})";
  // Two things are tested at once: the thinking piece comes before the text and must be passed
  // over, and message id "msg_1" must win over uuid "u2".
  const std::string answer =
      R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"thinking","thinking":"hmm"},)"
      R"({"type":"text","text":" answer "}]},"uuid":"u2"})";
  const std::string tool_result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]},"uuid":"u3"})";
  // The tool result is newest on purpose: taking the last user line blindly would give nothing
  // here instead of the answer before it.
  const std::string chat = jsonl({prompt, answer, tool_result});
  // A number as id is passed over, so id 7 gives way to "u9", but an empty string is a string and
  // counts, so uuid "u" stays unused. The row with broken lines ends without a line feed inside a
  // JSON string, and the search still gets back to "msg_1".
  const std::vector<MessageCase> any_role = {
      {"tool result skipped, assistant before it wins", chat, msg("assistant", "msg_1", "answer")},
      {"tool result mixed with an untyped element is taken",
       jsonl({answer, R"({"type":"user","message":{"content":[{"type":"tool_result"},{"text":"typed"}]}})"}),
       msg("user", "", "typed")},
      {"id falls back to uuid", jsonl({R"({"type":"user","message":{"id":7,"content":"q"},"uuid":"u9"})"}),
       msg("user", "u9", "q")},
      {"id falls back to timestamp",
       jsonl({R"({"type":"assistant","message":{"content":"a"},"timestamp":"2025-01-01T00:00:00Z"})"}),
       msg("assistant", "2025-01-01T00:00:00Z", "a")},
      {"an empty message id counts", jsonl({R"({"type":"assistant","message":{"id":"","content":"a"},"uuid":"u"})"}),
       msg("assistant", "", "a")},
      {"no id at all", jsonl({R"({"type":"assistant","message":{"content":"a"}})"}), msg("assistant", "", "a")},
      {"malformed, partial, other types and text-less lines are passed over",
       chat + R"({"type":"summary","summary":"s"})" + "\n" + R"({"type":"assistant"})" + "\n" +
           R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})" + "\n" +
           R"(not json)" + "\n" + R"({"type":"assistant","message":{"content":"half wri)",
       msg("assistant", "msg_1", "answer")},
      {"nothing usable", jsonl({tool_result, R"({"type":"system","message":{"content":"x"}})"}), std::nullopt},
  };
  // An empty role accepts both user and assistant lines.
  run(any_role, [](std::string_view t) { return latest_message_claude(t, ""); });

  // With the filter set, assistant lines are passed over like unusable ones. In the chat, the
  // search goes back past the tool result and the answer to reach "real prompt".
  const std::vector<MessageCase> user_only = {
      {"older real prompt found", chat, msg("user", "u1", "real prompt")},
      {"only assistant lines", jsonl({answer}), std::nullopt},
  };
  run(user_only, [](std::string_view t) { return latest_message_claude(t, "user"); });
}

// Two wrappings are removed from the text: the user_query tag around a prompt and a [REDACTED]
// that stands alone on the last line. If that leaves nothing, the pass ends with no message and
// does not go on to an older line.
TEST(TranscriptFormats, Cursor) {
  // In a raw string \n stays as two characters, a JSON escape, so the record is still one
  // transcript line. The line feeds appear only after parsing and are then trimmed inside the tag.
  const std::string wrapped =
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>\n  fix the build  \n</user_query>"}]}})";
  const std::string redacted =
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"reply\n[REDACTED]"}]}})";
  const std::string only_redacted =
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"[REDACTED]"}]}})";
  // Without an id the reader makes one from the role and the line number, counted from 1 over
  // every line, usable or not: "x", an empty line and then the prompt give "cursor:user:3". When
  // ids are present, messageId "m" is taken before parentId "p". In the [REDACTED] row the older
  // prompt is there to show that it is not returned in place of the emptied reply.
  const std::vector<MessageCase> any_role = {
      {"redacted suffix dropped, line-number id", jsonl({wrapped, redacted}), msg("assistant", "cursor:assistant:2", "reply")},
      {"only [REDACTED] ends the pass", jsonl({wrapped, only_redacted}), std::nullopt},
      {"[REDACTED] not on a line of its own stays",
       jsonl({R"({"role":"assistant","message":{"content":"see [REDACTED]"}})"}),
       msg("assistant", "cursor:assistant:1", "see [REDACTED]")},
      {"id chain id, messageId, parentId",
       jsonl({R"({"role":"assistant","parentId":"p","messageId":"m","message":{"content":"a"}})"}),
       msg("assistant", "m", "a")},
      {"parentId last", jsonl({R"({"role":"assistant","parentId":"p","message":{"content":"a"}})"}),
       msg("assistant", "p", "a")},
      {"line numbers count empty and malformed lines", "x\n\n" + jsonl({wrapped}) + "{bad\n",
       msg("user", "cursor:user:3", "fix the build")},
      {"message object required", jsonl({wrapped, R"({"role":"assistant","content":"x"})"}),
       msg("user", "cursor:user:1", "fix the build")},
  };
  run(any_role, [](std::string_view t) { return latest_message_cursor(t, ""); });

  // The tag comes off only when it is closed; otherwise the prompt is kept with the tag as typed
  // and just trimmed. An empty wrap ends the pass although a good prompt stands before it.
  const std::vector<MessageCase> user_only = {
      {"wrapped prompt unwrapped", jsonl({wrapped, redacted}), msg("user", "cursor:user:1", "fix the build")},
      {"unclosed tag kept, whole text trimmed",
       jsonl({R"({"role":"user","message":{"content":"  <user_query> still typing here  "}})"}),
       msg("user", "cursor:user:1", "<user_query> still typing here")},
      {"shortest wrap is unwrapped", jsonl({R"({"role":"user","message":{"content":"<user_query>a</user_query>"}})"}),
       msg("user", "cursor:user:1", "a")},
      {"an empty wrap ends the pass",
       jsonl({wrapped, R"({"role":"user","message":{"content":"<user_query> </user_query>"}})"}), std::nullopt},
  };
  run(user_only, [](std::string_view t) { return latest_message_cursor(t, "user"); });

  // The second pass is stricter than the first: content must be an array, a user line newer than
  // any reply stops it, and a missing id stays empty instead of becoming a line-number id.
  const std::vector<ReplyCase> second = {
      {"no line-number fallback", jsonl({wrapped, redacted}), reply("", "reply")},
      {"only [REDACTED] gives none", jsonl({wrapped, only_redacted}), std::nullopt},
      {"id kept", jsonl({R"({"role":"assistant","id":"c1","message":{"content":[{"type":"text","text":"x"}]}})"}),
       reply("c1", "x")},
      {"a user line stops", jsonl({redacted, wrapped}), std::nullopt},
      {"content must be an array", jsonl({R"({"role":"assistant","message":{"content":"plain"}})"}), std::nullopt},
  };
  run(second, latest_reply_cursor);
}

// The first pass takes prompts from event_msg lines and replies from response_item lines of type
// "message", with the line's timestamp as id. The second pass reads response items alone and also
// accepts reasoning.
TEST(TranscriptFormats, Codex) {
  // The same prompt can appear as a response item. The first pass skips this form, while the
  // second treats it as the border of the turn and stops there.
  const std::string user_item =
      R"({"timestamp":"t1","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"q"}]}})";
  const std::string assistant_item =
      R"({"timestamp":"t2","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a1"}]}})";
  // Role and content look like a normal reply, so only the payload type lets the first pass skip
  // it.
  const std::string reasoning =
      R"({"timestamp":"t3","type":"response_item","payload":{"type":"reasoning","role":"assistant","content":[{"type":"text","text":"thinking"}]}})";
  // A blank prompt ends the first pass with nothing, yet is no border for the second pass, which
  // goes on to the items before it.
  const std::string blank_prompt = R"({"timestamp":"t4","type":"event_msg","payload":{"type":"user_message","message":"   "}})";
  const std::string prompt = R"({"timestamp":"t5","type":"event_msg","payload":{"type":"user_message","message":" go "}})";
  // In the skipping row, the reasoning and then the user item are passed over before the item of
  // "t2" is reached. In the last row the newest line has no payload object, so it is ignored
  // rather than ending the pass.
  const std::vector<MessageCase> first = {
      {"user event", jsonl({assistant_item, prompt}), msg("user", "t5", "go")},
      {"assistant response item", jsonl({prompt, assistant_item}), msg("assistant", "t2", "a1")},
      {"blank newest prompt ends the pass", jsonl({assistant_item, blank_prompt}), std::nullopt},
      {"reasoning and user items skipped", jsonl({assistant_item, user_item, reasoning}), msg("assistant", "t2", "a1")},
      {"no timestamp, empty id",
       jsonl({R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})"}), msg("user", "", "hi")},
      {"payload required", jsonl({assistant_item, R"({"type":"event_msg","message":"x"})"}), msg("assistant", "t2", "a1")},
  };
  run(first, latest_message_codex);

  // The newest usable item wins whatever its kind: with a blank prompt last, the reasoning of "t3"
  // beats the older answer of "t2". An item holding only summary_text has no usable text and does
  // not stop the search.
  const std::vector<ReplyCase> second = {
      {"reasoning item newer than the user item", jsonl({user_item, assistant_item, reasoning, blank_prompt}),
       reply("t3", "thinking")},
      {"a user item stops", jsonl({assistant_item, user_item, blank_prompt}), std::nullopt},
      {"text-less assistant items passed over",
       jsonl({user_item, assistant_item,
              R"({"type":"response_item","payload":{"role":"assistant","content":[{"type":"summary_text","text":"s"}]}})"}),
       reply("t2", "a1")},
  };
  run(second, latest_reply_codex);
}

// Each row carries its own reader, so formats with only a few rules of their own share one table.
TEST(TranscriptFormats, LineFormatsFirstPass) {
  struct Case {
    std::string name;
    std::function<std::optional<TranscriptMessage>(std::string_view)> reader;
    std::string text;
    std::optional<TranscriptMessage> want;
  };
  // Several rows want nothing although the line does hold text, because that shape is left to the
  // second pass. Where two ids are present, the one nested in data or providerData wins over the
  // top-level id. Reasonix ids count from 0, unlike the cursor ones: a prompt, an empty line and
  // the reply give "reasonix:2", and the blank line at the end changes nothing. A no-break space
  // before a reasonix record does not spoil it.
  const std::vector<Case> cases = {
      {"pi: other top-level types skipped", latest_message_pi,
       jsonl({R"({"type":"message","id":"p1","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})",
              R"({"type":"model_change","id":"p2","message":{"role":"assistant","content":"x"}})"}),
       msg("user", "p1", "hi")},
      {"pi: message object required", latest_message_pi, jsonl({R"({"type":"message","role":"user","content":"x"})"}),
       std::nullopt},
      {"kiro: prompt with data message_id", latest_message_kiro,
       jsonl({R"({"kind":"Prompt","id":"k0","data":{"message_id":"m1","prompt":"do it"}})"}), msg("user", "m1", "do it")},
      {"kiro: assistant text, top-level id", latest_message_kiro,
       jsonl({R"({"kind":"AssistantMessage","id":"k2","data":{"content":"done"}})"}), msg("assistant", "k2", "done")},
      {"kiro: kind-text content gives the first pass nothing", latest_message_kiro,
       jsonl({R"({"kind":"AssistantMessage","data":{"content":[{"kind":"text","data":" x "}]}})"}), std::nullopt},
      {"gemini", latest_message_gemini,
       jsonl({R"({"type":"user","id":"g1","content":"q"})", R"({"type":"gemini","id":"g2","content":"a"})"}),
       msg("assistant", "g2", "a")},
      {"gemini: thought pieces not taken", latest_message_gemini,
       jsonl({R"({"type":"user","id":"g1","content":"q"})",
              R"({"type":"gemini","content":[{"type":"thought","text":"a"}]})"}),
       msg("user", "g1", "q")},
      {"copilot: data messageId", latest_message_copilot,
       jsonl({R"({"type":"user.message","id":"c0","data":{"messageId":"c1","content":"q"}})"}), msg("user", "c1", "q")},
      {"copilot: top-level id", latest_message_copilot,
       jsonl({R"({"type":"assistant.message","id":"c2","data":{"content":"a"}})"}), msg("assistant", "c2", "a")},
      {"copilot: bare string pieces give the first pass nothing", latest_message_copilot,
       jsonl({R"({"type":"assistant.message","data":{"content":["p1","p2"]}})"}), std::nullopt},
      {"reasonix: index of the text read, reasoning_content", latest_message_reasonix,
       jsonl({R"({"role":"user","content":"q","id":"r0"})", "",
              R"({"role":"assistant","content":"","reasoning_content":"thinking"})", "   "}),
       msg("assistant", "reasonix:2", "thinking")},
      {"reasonix: content wins, id kept", latest_message_reasonix,
       jsonl({"\u00a0" R"({"role":"assistant","id":"r1","content":"a","reasoning_content":"r"})"}),
       msg("assistant", "r1", "a")},
      {"codebuddy: providerData messageId", latest_message_codebuddy,
       jsonl({R"({"role":"assistant","id":"i","providerData":{"messageId":"pm"},"content":[{"type":"text","text":"hi"}]})"}),
       msg("assistant", "pm", "hi")},
      {"codebuddy: timestamp last", latest_message_codebuddy,
       jsonl({R"({"role":"user","timestamp":"ts","content":"q"})"}), msg("user", "ts", "q")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reader(c.text), c.want);
  }
}

// These readers take content that the first pass refuses, such as kind-text elements, bare strings
// and thoughts. A user line marks the start of the turn, and nothing older than it may be used.
TEST(TranscriptFormats, LineFormatsSecondPass) {
  struct Case {
    std::string name;
    std::function<std::optional<TranscriptReply>(std::string_view)> reader;
    std::string text;
    std::optional<TranscriptReply> want;
  };
  // Gemini pieces are joined with line feeds: "", "a", "", "b" and a piece without text give
  // "a\n\nb", as the first empty piece adds nothing and the later one leaves an empty line. A
  // blank join counts as no text, so the search goes on until the user line stops it. Codebuddy
  // differs in taking the oldest reasoning after the user line: "r1" wins over the newer "r2",
  // "r3" has no usable piece, and "r0" belongs to the turn before.
  const std::vector<Case> cases = {
      {"kiro: first kind-text element", latest_reply_kiro,
       jsonl({R"({"kind":"Prompt","data":{"prompt":" "}})",
              R"({"kind":"AssistantMessage","data":{"message_id":"m2","content":[{"kind":"tool","data":"t"},{"kind":"text","data":" "},{"kind":"text","data":" x "}]}})"}),
       reply("m2", "x")},
      {"kiro: a prompt stops", latest_reply_kiro,
       jsonl({R"({"kind":"AssistantMessage","data":{"content":[{"kind":"text","data":"old"}]}})",
              R"({"kind":"Prompt","data":{}})"}),
       std::nullopt},
      {"gemini: pieces joined", latest_reply_gemini,
       jsonl({R"({"type":"user","content":"q"})",
              R"({"type":"gemini","id":"g","content":[{"type":"thought","text":"a"},{"type":"x","text":"b"}]})"}),
       reply("g", "a\nb")},
      {"gemini: empty first piece adds no line feed, later empty piece does", latest_reply_gemini,
       jsonl({R"({"type":"gemini","content":[{"type":"t","text":""},{"type":"t","text":"a"},{"type":"t","text":""},{"type":"t","text":"b"},{"type":"t"}]})"}),
       reply("", "a\n\nb")},
      {"gemini: blank join is no text, then a user line stops", latest_reply_gemini,
       jsonl({R"({"type":"gemini","content":[{"type":"x","text":"older"}]})", R"({"type":"user","content":"q"})",
              R"({"type":"gemini","content":[{"type":"x","text":" "},{"type":"y","text":""}]})"}),
       std::nullopt},
      {"gemini: string content trimmed", latest_reply_gemini, jsonl({R"({"type":"gemini","content":" s "})"}),
       reply("", "s")},
      {"copilot: bare strings and text members joined", latest_reply_copilot,
       jsonl({R"({"type":"assistant.message","id":"c","data":{"content":["p1",{"text":"p2"},3]}})"}),
       reply("c", "p1\np2")},
      {"copilot: a user message stops", latest_reply_copilot,
       jsonl({R"({"type":"assistant.message","data":{"content":["old"]}})", R"({"type":"user.message","data":{}})"}),
       std::nullopt},
      {"codebuddy: the older reasoning after the user line", latest_reply_codebuddy,
       jsonl({R"({"type":"reasoning","id":"r0","rawContent":[{"type":"text","text":"before the prompt"}]})",
              R"({"role":"user","content":[]})",
              R"({"type":"reasoning","id":"r1","providerData":{"messageId":"pm1"},"rawContent":[{"type":"reasoning_text","text":" first "}]})",
              R"({"role":"assistant","content":[]})",
              R"({"type":"reasoning","id":"r2","rawContent":[{"type":"text","text":"second"}]})",
              R"({"type":"reasoning","id":"r3","rawContent":[{"type":"image","text":"no"}]})"}),
       reply("pm1", "first")},
      {"codebuddy: no reasoning", latest_reply_codebuddy, jsonl({R"({"role":"user","content":[]})"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reader(c.text), c.want);
  }
}

// This format is one JSON value rather than lines, so the reader needs the complete text. Blanks
// around the value are fine, but a second value after it or a missing beginning gives nothing.
// Within the messages array the newest usable entry wins, and system entries and tool results are
// passed over.
TEST(TranscriptFormats, Document) {
  const std::vector<MessageCase> cases = {
      {"tool result passed over",
       R"({"messages":[{"role":"user","content":"q","id":"1"},)"
       R"({"role":"assistant","id":"2","content":[{"type":"text","text":" a "}]},)"
       R"({"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
       msg("assistant", "2", "a")},
      {"no id", R"({"messages":[{"role":"assistant","content":"a"},{"role":"system","content":"s"}]})",
       msg("assistant", "", "a")},
      {"user text", " \n" R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"q","id":"u"}]})" "\n",
       msg("user", "u", "q")},
      {"messages not an array", R"({"messages":{"role":"user","content":"q"}})", std::nullopt},
      {"not one value", R"({"messages":[]} {"messages":[]})", std::nullopt},
      {"a tail window does not parse", R"("role":"user","content":"q"}]})", std::nullopt},
  };
  run(cases, latest_message_document);
}

// A line may have a top-level role or a typed message with a payload, and the role is looked at
// first. An unknown role such as "system" rules the line out completely, while a known role
// without text lets the typed shape inside be tried.
TEST(TranscriptFormats, KimiMessages) {
  // In the row with empty content, the role shape yields no text, so "t" and id "p9" come from the
  // payload. In the row with message content, the payload has only an id, so "x" is joined with
  // the text "c" from the message itself. A ContentPart is not a message for this pass, even with
  // text in it.
  const std::vector<MessageCase> cases = {
      {"other role skipped even with an assistant message inside",
       jsonl({R"({"role":"user","content":"q","id":"k1"})",
              R"({"role":"system","content":"s","message":{"type":"AssistantMessage","payload":{"text":"no"}}})"}),
       msg("user", "k1", "q")},
      {"role without text falls back to the typed shape",
       jsonl({R"({"role":"assistant","content":[],"message":{"type":"AssistantMessage","payload":{"text":"t","id":"p9"}}})"}),
       msg("assistant", "p9", "t")},
      {"role shape: message_id, then text key",
       jsonl({R"({"role":"assistant","message_id":"mm","text":"said"})"}), msg("assistant", "mm", "said")},
      {"typed prompt, timestamp id",
       jsonl({R"({"timestamp":"ts","message":{"type":"UserPrompt","payload":{"prompt":"p"}}})"}), msg("user", "ts", "p")},
      {"typed: message content after the payload keys",
       jsonl({R"({"message":{"type":"UserMessage","content":"c","payload":{"message_id":"x"}}})"}), msg("user", "x", "c")},
      {"other typed kinds skipped",
       jsonl({R"({"message":{"type":"Prompt","payload":{"content":"q"}}})",
              R"({"message":{"type":"ContentPart","payload":{"type":"text","text":"part"}}})"}),
       msg("user", "", "q")},
  };
  run(cases, latest_message_kimi);
}

// The reply is put together from several lines of the last turn, searched from the end back to
// TurnBegin. Text is preferred over a tool call even when the call is newer; the call's summary is
// used only when the turn has no text.
TEST(TranscriptFormats, KimiTurnReply) {
  const std::string turn = R"({"message":{"type":"TurnBegin","payload":{}}})";
  const std::string part_a = R"({"message":{"type":"ContentPart","payload":{"type":"text","text":"a"}}})";
  // The arguments are a string that itself holds JSON, hence the escaped quotes. The summary keeps
  // the command and leaves the timeout out.
  const std::string tool =
      R"({"message":{"type":"ToolCall","payload":{"id":"call1","function":{"name":"Shell","arguments":"{\"command\":\"ls\",\"timeout\":5}"}}}})";
  // The text parts have no id of their own, so a status line in the same turn supplies it. A reply
  // made from a tool call keeps the call's own id, "call1".
  const std::string status = R"({"message":{"type":"StatusUpdate","payload":{"message_id":"m1"}}})";
  const std::string part_b = R"({"message":{"type":"ContentPart","payload":{"type":"text","text":" b "}}})";
  // In the first row " b " beats the older "a" and takes "m1" from the status line before it. With
  // TurnBegin between them, the older text and status are out of reach, so the tool call answers.
  // Without any TurnBegin the search runs to the first line and finds "a", with an empty id
  // because no status was seen.
  const std::vector<ReplyCase> cases = {
      {"newest text with the status id", jsonl({turn, part_a, tool, status, part_b}), reply("m1", "b")},
      {"no text: the tool call", jsonl({turn, tool, status}), reply("call1", "Shell: ls")},
      {"earlier turns unused", jsonl({part_a, status, turn, tool}), reply("call1", "Shell: ls")},
      {"no TurnBegin: scanned to the first line", jsonl({part_a, tool}), reply("", "a")},
      {"nothing in the final turn", jsonl({part_a, turn}), std::nullopt},
      {"think parts and nameless tools ignored",
       jsonl({turn, R"({"message":{"type":"ContentPart","payload":{"type":"think","think":"x"}}})",
              R"({"message":{"type":"ToolCall","payload":{"id":"c","function":{"arguments":"{}"}}}})"}),
       std::nullopt},
  };
  run(cases, latest_reply_kimi);
}

// The name is required and the argument is a bonus: arguments that are an object instead of a
// string, do not parse, hold an array or have only blank values reduce the summary to the name
// alone.
TEST(TranscriptFormats, ToolCallSummary) {
  struct Case {
    std::string payload;
    std::optional<std::string> want;
  };
  // Fixed preference decides which argument is shown, not the order in the text: with pattern,
  // path and command given in that order, the result is "X: c". A blank command is passed over, so
  // file_path "f" gives "X: f".
  const std::vector<Case> cases = {
      {R"({"function":{"name":"Shell","arguments":"{\"command\":\" ls -la \",\"timeout\":5}"}})", "Shell: ls -la"},
      {R"({"function":{"name":"Shell","arguments":{"command":"ls"}}})", "Shell"},
      {R"({"function":{"name":"Read","arguments":"{\"path\":\"  \"}"}})", "Read"},
      {R"({"function":{"name":"Read","arguments":"{}"}})", "Read"},
      {R"({"function":{"name":"Read","arguments":"{not json"}})", "Read"},
      {R"({"function":{"name":"Read","arguments":"[\"a\"]"}})", "Read"},
      {R"({"function":{"name":"X","arguments":"{\"pattern\":\"p\",\"path\":\"f\",\"command\":\"c\"}"}})", "X: c"},
      {R"({"function":{"name":"X","arguments":"{\"command\":\" \",\"file_path\":\"f\"}"}})", "X: f"},
      {R"({"function":{"name":"","arguments":"{\"command\":\"ls\"}"}})", std::nullopt},
      {R"({"function":{"name":3}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // This parse removes only the outer level of escapes; the arguments are still a string
    // afterwards and are left for the function to parse.
    EXPECT_EQ(tool_call_summary(Json::parse(c.payload)), c.want);
  }
}
