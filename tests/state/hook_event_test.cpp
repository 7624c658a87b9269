/*
 * Checks how parse_state_body turns a request body into a RawHookEvent or an error text. The
 * accepting tests parse literal JSON and compare the fields, in both the keyed object form and the
 * positional array form. The refusing test walks a table of bodies and compares the start of the
 * error. Each parse stands alone, so the tests share helpers but no state.
 */
#include <gtest/gtest.h>

#include "state/hook_event.h"

using nimbet::state::parse_state_body;
using nimbet::state::RawHookEvent;

namespace {

// With a start position of 0, rfind can match only at index 0, so a prefix found later in the text
// does not count.
bool starts(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Every optional field absent.
void expect_only_required(const RawHookEvent& e) {
  // These are optionals, so each check asks whether a value is present, not whether it is empty or
  // zero. A pid of 0 or a cwd of "" would fail here. The required source and event are left to the
  // caller.
  EXPECT_FALSE(e.hook_version);
  EXPECT_FALSE(e.plugin_version);
  EXPECT_FALSE(e.session_id);
  EXPECT_FALSE(e.tool_name);
  EXPECT_FALSE(e.tool_input);
  EXPECT_FALSE(e.last_assistant_message);
  EXPECT_FALSE(e.last_user_message);
  EXPECT_FALSE(e.turn_id);
  EXPECT_FALSE(e.cwd);
  EXPECT_FALSE(e.tool_use_id);
  EXPECT_FALSE(e.transcript_path);
  EXPECT_FALSE(e.pid);
  EXPECT_FALSE(e.nt_tmux_session);
}

// Builds the positional form, whose order is that of the keys in the object body of
// EveryFieldReadsFromObjectAndArrayForms. Both literals are left open and the bracket is added on
// return. Only 14 selects the shorter body, which lacks the final "nt"; another count gives all 15
// elements.
std::string array_body(int elements) {
  std::string body = R"(["a","h","p","e","s","t",{"k":1},"la","lu","turn","/w","tu","tp",7,"nt")";
  if (elements == 14) body = R"(["a","h","p","e","s","t",{"k":1},"la","lu","turn","/w","tu","tp",7)";
  return body + "]";
}

}  // namespace

TEST(HookEvent, MinimalBodyReadsWithEveryOtherFieldAbsent) {
  auto e = parse_state_body(R"({"source":"codex","event":"Stop"})");
  // ASSERT ends the test here on failure, so the dereferences below run only on a parsed event.
  // The streamed error is evaluated only when the check fails.
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->source, "codex");
  EXPECT_EQ(e->event, "Stop");
  expect_only_required(*e);
}

TEST(HookEvent, NullIsAbsentEmptyTextStaysUnknownKeysIgnored) {
  auto e = parse_state_body(
      R"({"source":"codex","event":"Stop","session_id":null,"tool_input":null,"pid":null,"cwd":"",)"
      R"("x":{"deep":[1,2]},"hook_event_name":"X","turn_id":null})");
  ASSERT_TRUE(e) << e.error();
  // The unknown key hook_event_name holds "X" and must not replace the value read from event.
  EXPECT_EQ(e->event, "Stop");
  EXPECT_FALSE(e->session_id);
  EXPECT_FALSE(e->tool_input);
  EXPECT_FALSE(e->pid);
  EXPECT_FALSE(e->turn_id);
  // An empty string counts as present, unlike null, so cwd must hold a value before it is
  // dereferenced.
  ASSERT_TRUE(e->cwd);
  EXPECT_EQ(*e->cwd, "");
}

TEST(HookEvent, EveryFieldReadsFromObjectAndArrayForms) {
  auto obj = parse_state_body(
      R"({"source":"a","hook_version":"h","plugin_version":"p","event":"e","session_id":"s","tool_name":"t",)"
      R"("tool_input":{"k":1},"last_assistant_message":"la","last_user_message":"lu","turn_id":"turn","cwd":"/w",)"
      R"("tool_use_id":"tu","transcript_path":"tp","pid":7,"nt_tmux_session":"nt"})");
  ASSERT_TRUE(obj) << obj.error();
  auto arr = parse_state_body(array_body(15));
  ASSERT_TRUE(arr) << arr.error();
  // One set of expectations runs over both results, so a position in the array that maps to the
  // wrong field shows up as a mismatch with the named form.
  for (const RawHookEvent* e : {&*obj, &*arr}) {
    EXPECT_EQ(e->source, "a");
    EXPECT_EQ(e->hook_version, "h");
    EXPECT_EQ(e->plugin_version, "p");
    EXPECT_EQ(e->event, "e");
    EXPECT_EQ(e->session_id, "s");
    EXPECT_EQ(e->tool_name, "t");
    EXPECT_EQ(e->tool_input, nlohmann::json({{"k", 1}}));
    EXPECT_EQ(e->last_assistant_message, "la");
    EXPECT_EQ(e->last_user_message, "lu");
    EXPECT_EQ(e->turn_id, "turn");
    EXPECT_EQ(e->cwd, "/w");
    EXPECT_EQ(e->tool_use_id, "tu");
    EXPECT_EQ(e->transcript_path, "tp");
    EXPECT_EQ(e->pid, 7u);
    EXPECT_EQ(e->nt_tmux_session, "nt");
  }
}

TEST(HookEvent, ToolInputKeepsStringsArraysAndNumbers) {
  // Each input is spliced in as raw JSON, so the first one carries its own quotes. The expected
  // value is the same text parsed alone: false must stay a present value, and a string must not be
  // split or unwrapped.
  for (const char* input : {R"("ls -la")", R"([1,"a",{}])", "12.5", "7", "false"}) {
    auto e = parse_state_body(std::string(R"({"source":"a","event":"b","tool_input":)") + input + "}");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->tool_input, nlohmann::json::parse(input)) << input;
  }
}

TEST(HookEvent, BodiesThatReadAndTheirPid) {
  struct Case {
    std::string body;
    std::optional<uint32_t> pid;
  };
  // 4294967295 is the largest uint32_t, and a pid of 0 is a present value rather than an absent
  // one. The last two bodies use ordinary literals because they need real newline, tab and
  // carriage return characters around the object.
  const std::vector<Case> cases = {
      {R"({"source":"a","event":"b","pid":4294967295})", 4294967295u},
      {R"({"source":"a","event":"b","pid":0})", 0u},
      {"{\"source\":\"a\",\"event\":\"b\"}\n", std::nullopt},
      {" \t{\"source\":\"a\",\"event\":\"b\"}\r\n ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = parse_state_body(c.body);
    ASSERT_TRUE(e) << c.body << ": " << e.error();
    EXPECT_EQ(e->pid, c.pid) << c.body;
  }
}

TEST(HookEvent, RefusedBodiesNameTheirReason) {
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  // Keys are case-sensitive, so "Source" leaves `source` missing, and a repeated key is refused
  // even when both values agree. For pid, 4294967296 is one past the uint32_t limit, while 12.0
  // and 1e3 are refused for being written as floating point, although both are whole numbers. An
  // array must have exactly 15 elements, so 14 fails on length before a missing last field could
  // pass as absent.
  const std::vector<Case> cases = {
      {"{}", "missing field `source`"},
      {R"({"event":"x"})", "missing field `source`"},
      {R"({"Source":"a","event":"x"})", "missing field `source`"},
      {R"({"source":"a"})", "missing field `event`"},
      {R"({"source":"a","source":"a","event":"x"})", "duplicate field `source`"},
      {R"({"source":"a","event":"x","pid":1,"pid":1})", "duplicate field `pid`"},
      {R"({"source":"a","event":"x","pid":4294967296})", "invalid value: integer `4294967296`"},
      {R"({"source":"a","event":"x","pid":-1})", "invalid value: integer `-1`"},
      {R"({"source":"a","event":"x","pid":12.0})", "invalid type: floating point"},
      {R"({"source":"a","event":"x","pid":1e3})", "invalid type: floating point"},
      {R"({"source":"a","event":"x","pid":"12"})", "invalid type: string \"12\""},
      {R"({"source":"a","event":null})", "invalid type: null"},
      {R"({"source":"a","event":"x","cwd":5})", "invalid type: integer `5`"},
      {R"({"source":"a","event":"x"}{})", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"("x")", "invalid type: string \"x\", expected struct RawHookEvent"},
      {array_body(14), "invalid length 14, expected struct RawHookEvent with 15 elements"},
  };
  for (const auto& c : cases) {
    auto e = parse_state_body(c.body);
    ASSERT_FALSE(e) << c.body;
    // Only the start is compared, because the message goes on to give a position; the next check
    // requires that part without fixing its numbers.
    EXPECT_TRUE(starts(e.error(), c.error_prefix)) << c.body << "\n got: " << e.error();
    EXPECT_NE(e.error().find(" at line "), std::string::npos) << e.error();
  }
}
