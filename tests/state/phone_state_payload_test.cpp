/*
 * Checks the JSON that the primary and secondary builders make from a hook event, transcript facts
 * and values given per call, and how profile keys are merged into a finished payload. The golden
 * tests compare the whole compact text, so an added, renamed or dropped key fails, as does a null
 * that turns into an empty string. Keys appear in alphabetical order because nlohmann::json sorts
 * them, not because of the order in which the builders set them. The prompt-hiding test runs both
 * builders over the same cases, since they must agree.
 */
#include <gtest/gtest.h>

#include "core/json_write.h"
#include "state/phone_state_payload.h"

using namespace nimbet;
using namespace nimbet::state;
using Json = nlohmann::json;

namespace {

// The event name is fixed to "Stop" because it has no key in the payloads; the state is passed in
// separately. A caller that wants no session must pass nullopt, as the default is "s1".
RawHookEvent event(std::string source, std::optional<std::string> session_id = "s1",
                   std::optional<std::string> turn_id = std::nullopt) {
  RawHookEvent e;
  e.source = std::move(source);
  e.event = "Stop";
  e.session_id = std::move(session_id);
  e.turn_id = std::move(turn_id);
  return e;
}

TranscriptFacts facts() {
  TranscriptFacts t;
  t.last_user_message_id = "u1";
  t.last_user_message = "fix it";
  t.transcript_message_id = "a1";
  // The spaces around the text show that it is passed on untrimmed. turn_start is not set here,
  // and the goldens expect it as false.
  t.transcript_message_text = " done ";
  t.transcript_message_role = "assistant";
  return t;
}

}  // namespace

TEST(PhoneStatePayload, PrimaryGolden) {
  const auto ev = event("claude", "s1", "t7");
  // Designated initializers must follow the order in which the members are declared, and omitted
  // members keep their defaults. The tool name comes out under the key "cmd", while tool_command
  // has a key of its own that is null here.
  auto p = build_state_payload(PhoneStateInput{.src_abbr = "CC",
                                               .event = ev,
                                               .state = "working",
                                               .tool = "Bash",
                                               .src = "claude",
                                               .transcript = facts(),
                                               .msg = "ls -la",
                                               .msg_kind = "tool",
                                               .tool_command = std::nullopt,
                                               .pending_approvals = 2,
                                               .cwd = "/w/app",
                                               .ts = 1'700'000'000'000});
  EXPECT_EQ(json::compact(p),
            R"({"cmd":"Bash","cwd":"/w/app","last_user_message":"fix it","last_user_message_id":"u1",)"
            R"("msg":"ls -la","msg_kind":"tool","pending_approvals":2,"session_id":"s1","src":"claude",)"
            R"("src_abbr":"CC","state":"working","tool_command":null,"transcript_message_id":"a1",)"
            R"("transcript_message_role":"assistant","transcript_message_text":" done ","ts":1700000000000,)"
            R"("turn_id":"t7","turn_start":false})");

  // Nothing known: nulls everywhere a text may be absent, "" for the abbreviation, an empty
  // reply kept as "".
  const auto bare = event("codex", std::nullopt);
  TranscriptFacts t;
  // An empty reply differs from an absent one and stays "", whereas the empty tool passed below
  // becomes a null cmd.
  t.transcript_message_text = "";
  t.turn_start = true;
  // The members left out here, such as msg and cwd, must come out as null rather than vanish, and
  // the pending count as 0. The negative ts passes through unchanged.
  auto q = build_state_payload(PhoneStateInput{.src_abbr = "", .event = bare, .state = "idle", .tool = "",
                                               .src = "codex", .transcript = t, .ts = -5});
  EXPECT_EQ(json::compact(q),
            R"({"cmd":null,"cwd":null,"last_user_message":null,"last_user_message_id":null,"msg":null,)"
            R"("msg_kind":null,"pending_approvals":0,"session_id":null,"src":"codex","src_abbr":"",)"
            R"("state":"idle","tool_command":null,"transcript_message_id":null,)"
            R"("transcript_message_role":null,"transcript_message_text":"","ts":-5,"turn_id":null,"turn_start":true})");
}

TEST(PhoneStatePayload, SecondaryGolden) {
  const auto ev = event("gemini", "g1");
  // No src is passed, so "gemini" in the result comes from the event itself. Compared with the
  // primary form, the payload gains "secondary":true, has no tool_command key, and carries msg and
  // msg_kind as null.
  auto p = build_secondary_state_payload(SecondaryStateInput{.src_abbr = "GE",
                                                             .event = ev,
                                                             .state = "thinking",
                                                             .tool = "",
                                                             .transcript = facts(),
                                                             .pending_approvals = 0,
                                                             .cwd = std::nullopt,
                                                             .ts = 42});
  EXPECT_EQ(json::compact(p),
            R"({"cmd":null,"cwd":null,"last_user_message":"fix it","last_user_message_id":"u1","msg":null,)"
            R"("msg_kind":null,"pending_approvals":0,"secondary":true,"session_id":"g1","src":"gemini",)"
            R"("src_abbr":"GE","state":"thinking","transcript_message_id":"a1",)"
            R"("transcript_message_role":"assistant","transcript_message_text":" done ","ts":42,)"
            R"("turn_id":null,"turn_start":false})");
}

TEST(PhoneStatePayload, CursorHookPromptsAreHidden) {
  // A prompt is hidden only when the source is exactly "cursor" and the id, after leading spaces,
  // begins with "hook-user:". So "hook-user" without the colon stays visible, as does
  // "u-hook-user:1", where the mark is not at the start.
  struct Case {
    const char* source;
    const char* id;
    bool hidden;
  } cases[] = {
      {"cursor", " hook-user:123", true},
      {"cursor", "hook-user:t1", true},
      {"claude-code", " hook-user:123", false},
      {"cursor", "hook-user", false},
      {"Cursor", "hook-user:1", false},
      {"cursor", "u-hook-user:1", false},
  };
  for (const auto& c : cases) {
    const auto ev = event(c.source);
    TranscriptFacts t;
    t.last_user_message_id = c.id;
    t.last_user_message = "prompt";
    auto primary = build_state_payload(
        PhoneStateInput{.src_abbr = "", .event = ev, .state = "thinking", .tool = "", .src = c.source, .transcript = t});
    auto secondary = build_secondary_state_payload(
        SecondaryStateInput{.src_abbr = "", .event = ev, .state = "thinking", .tool = "", .transcript = t});
    // p is const here, and the const operator[] of nlohmann::json requires the key to exist.
    // Hiding therefore has to write null for both keys, not leave them out.
    for (const auto& p : {primary, secondary}) {
      if (c.hidden) {
        EXPECT_TRUE(p["last_user_message"].is_null()) << c.source << c.id;
        EXPECT_TRUE(p["last_user_message_id"].is_null()) << c.source << c.id;
      } else {
        EXPECT_EQ(p["last_user_message"], "prompt") << c.source << c.id;
        EXPECT_EQ(p["last_user_message_id"], c.id) << c.source << c.id;
      }
    }
  }
  // Without an id the rule does not apply.
  const auto ev = event("cursor");
  // The id stays unset, so there is nothing to match and the text is kept even for cursor.
  TranscriptFacts t;
  t.last_user_message = "prompt";
  auto p = build_state_payload(
      PhoneStateInput{.src_abbr = "", .event = ev, .state = "thinking", .tool = "", .src = "cursor", .transcript = t});
  EXPECT_EQ(p["last_user_message"], "prompt");
}

TEST(PhoneStatePayload, ProfileKeys) {
  const Json slash = Json::array({Json{{"name", "/clear"}}});
  // The rows fix these rules: an object payload ends with controllable true, even over an existing
  // false. terminal_controllable is not copied. slash_commands is added only when the flag is set.
  // superseded_session_id is copied whenever the profile has it, null included, and is not
  // invented when missing. A profile that is not an object adds only controllable, and a payload
  // that is not an object stays untouched.
  struct Case {
    Json payload;
    Json profile;
    bool with_slash;
    std::string expected;
  } cases[] = {
      {Json{{"a", 1}}, Json{{"slash_commands", slash}, {"superseded_session_id", "old"}, {"terminal_controllable", true}},
       true, R"({"a":1,"controllable":true,"slash_commands":[{"name":"/clear"}],"superseded_session_id":"old"})"},
      {Json{{"a", 1}}, Json{{"slash_commands", slash}, {"superseded_session_id", nullptr}}, false,
       R"({"a":1,"controllable":true,"superseded_session_id":null})"},
      {Json{{"controllable", false}}, Json{{"slash_commands", slash}}, true,
       R"({"controllable":true,"slash_commands":[{"name":"/clear"}]})"},
      {Json{{"a", 1}}, Json::array({1}), true, R"({"a":1,"controllable":true})"},
      {Json::array({1}), Json{{"slash_commands", slash}}, true, R"([1])"},
      {Json("text"), Json::object(), true, R"("text")"},
  };
  // Taken by non-const reference because add_profile_keys changes the payload in place.
  for (auto& c : cases) {
    add_profile_keys(c.payload, c.profile, c.with_slash);
    EXPECT_EQ(json::compact(c.payload), c.expected);
  }
}
