/*
 * Checks how permission decisions and question answers become the replies a hook prints for its
 * calling tool. The first two tests feed decision strings through build_decision_output and
 * compare the text form made by shown, so the kind of reply and its exact JSON are pinned
 * together. The question tests call answer_ask_user_question, where a zero-based index in the
 * decision picks an option label that is merged into the answers of the tool input. They also pin
 * the inputs for which no answer is returned. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include "bin/nimbet_hook/permission.h"

using namespace nimbet::hook;

namespace {

// Parses a literal into Json. Malformed text throws, so a typing mistake in a table ends the test
// instead of being compared.
Json j(const char* text) { return Json::parse(text); }

// The printed form of a reply: compact JSON, "TEXT:<t>", "SILENT" or "NOTMINE".
std::string shown(const DecisionOutput& d) {
  // The markers keep the kinds apart: an empty JSON object, an empty text and no output at all
  // would otherwise look alike in a failure message. There is no default label, which lets a
  // compiler with switch warnings point at a kind added later.
  switch (d.kind) {
    case DecisionOutput::Kind::Json: return compact_json(d.value);
    case DecisionOutput::Kind::Text: return "TEXT:" + d.text;
    case DecisionOutput::Kind::Silent: return "SILENT";
    case DecisionOutput::Kind::NotMine: return "NOTMINE";
  }
  // Reached only if kind holds a value outside the four handled above. The empty string matches no
  // expected entry in the tables, so such a reply fails the comparison.
  return "";
}

}  // namespace

// Runs each row against five decisions in a fixed order. The fourth, "Deny", shows that decisions
// are matched by exact case: it gives the same reply as no decision, while "passthrough" can
// differ, as in "ask" against "allow" for "qoder".
TEST(DecisionOutput, EveryToolAndDecision) {
  struct Row {
    const char* source;
    const char* event;
    // When set, this name is echoed as hookEventName in place of event. The second "codex" row
    // passes PermissionRequest with PreToolUse here and expects PreToolUse in the reply.
    OptText hook_event;
    // allow, deny, passthrough, "Deny", no decision
    std::array<const char*, 5> out;
  };
  // Shared by "kimi" and "qoder", whose deny replies are identical. They differ elsewhere: on
  // allow, "kimi" stays silent and "qoder" sends JSON.
  const char* kimi_deny =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"}})";
  // Expected JSON has its keys in alphabetical order because compact_json prints them so, and the
  // comparison is on text. For "copilot" the event picks the form: permissionRequest answers with
  // behavior, preToolUse with permissionDecision. "workbuddy" repeats the decision at the top
  // level and inside hookSpecificOutput, and continue turns false on deny alone. "Cline" with a
  // capital is NOTMINE, so source names are case-sensitive here.
  const Row rows[] = {
      {"kiro", "PreToolUse", std::nullopt, {"SILENT", "TEXT:Denied by Nimbet", "SILENT", "SILENT", "SILENT"}},
      {"reasonix", "PreToolUse", std::nullopt, {"SILENT", "TEXT:Denied by Nimbet", "SILENT", "SILENT", "SILENT"}},
      {"kimi", "PreToolUse", std::nullopt, {"SILENT", kimi_deny, "SILENT", "SILENT", "SILENT"}},
      {"codex", "PermissionRequest", std::nullopt,
       {R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})",
        R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied by Nimbet"},"hookEventName":"PermissionRequest"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest"}})"}},
      {"codex", "PermissionRequest", "PreToolUse",
       {R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PreToolUse"}})",
        R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied by Nimbet"},"hookEventName":"PreToolUse"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})", R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})"}},
      {"cline", "tool_call", std::nullopt,
       {R"({"cancel":false})", R"({"cancel":true,"errorMessage":"Denied by Nimbet"})", R"({"cancel":false})",
        R"({"cancel":false})", R"({"cancel":false})"}},
      {"gemini", "BeforeTool", std::nullopt,
       {R"({"decision":"allow"})", R"({"decision":"deny","reason":"Denied by Nimbet"})", R"({"decision":"allow"})",
        R"({"decision":"allow"})", R"({"decision":"allow"})"}},
      {"copilot", "permissionRequest", std::nullopt,
       {R"({"behavior":"allow"})", R"({"behavior":"deny","message":"Denied by Nimbet"})", R"({"behavior":"allow"})",
        R"({"behavior":"allow"})", R"({"behavior":"allow"})"}},
      {"copilot", "preToolUse", std::nullopt,
       {R"({"permissionDecision":"allow"})",
        R"({"permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"})",
        R"({"permissionDecision":"ask"})", R"({"permissionDecision":"allow"})", R"({"permissionDecision":"allow"})"}},
      {"qoder", "PreToolUse", std::nullopt,
       {R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})", kimi_deny,
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"}},
      {"codebuddy", "PreToolUse", "Elicitation",
       {R"({"hookSpecificOutput":{"hookEventName":"Elicitation","permissionDecision":"allow"}})",
        R"({"hookSpecificOutput":{"hookEventName":"Elicitation","permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"}})",
        R"({"hookSpecificOutput":{"hookEventName":"Elicitation","permissionDecision":"ask"}})",
        R"({"hookSpecificOutput":{"hookEventName":"Elicitation","permissionDecision":"allow"}})",
        R"({"hookSpecificOutput":{"hookEventName":"Elicitation","permissionDecision":"allow"}})"}},
      {"workbuddy", "PreToolUse", std::nullopt,
       {R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"},"permissionDecision":"allow"})",
        R"({"continue":false,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"},"permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"})",
        R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"Nimbet: pass to client"},"permissionDecision":"ask","permissionDecisionReason":"Nimbet: pass to client"})",
        R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"},"permissionDecision":"allow"})",
        R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"},"permissionDecision":"allow"})"}},
      {"claude", "PermissionRequest", std::nullopt, {"NOTMINE", "NOTMINE", "NOTMINE", "NOTMINE", "NOTMINE"}},
      {"opencode", "PermissionRequest", std::nullopt, {"NOTMINE", "NOTMINE", "NOTMINE", "NOTMINE", "NOTMINE"}},
      {"Cline", "PreToolUse", std::nullopt, {"NOTMINE", "NOTMINE", "NOTMINE", "NOTMINE", "NOTMINE"}},
  };
  // The order must match the columns of Row::out, since both are read with the same index. A new
  // decision needs a new column in every row and a larger loop bound.
  const OptText decisions[] = {"allow", "deny", "passthrough", "Deny", std::nullopt};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 5; ++i) {
      // Both cursor flags are false, so the source name alone selects the form. shown returns a
      // std::string, which makes this a comparison of contents and not of pointers.
      EXPECT_EQ(shown(build_decision_output(row.source, false, false, decisions[i], row.event, row.hook_event)),
                row.out[i])
          << row.source << " " << decisions[i].value_or("<none>");
    }
  }
}

// Covers the two flags that the table above leaves false. If the first is true, the permission
// form is used whatever the second says; if only the second is true, the PreToolUse form is used.
// The source string is the same in these calls, so the flags alone cause the difference.
TEST(DecisionOutput, CursorFormsComeFirst) {
  const char* cursor_deny = R"({"agent_message":"Denied by Nimbet","permission":"deny","user_message":"Nimbet denied this action"})";
  const char* pre_allow = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})";
  const char* pre_deny =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied by Nimbet"}})";
  // There is no "ask" in either cursor form: "passthrough" at index 2 and the unknown "Deny" at
  // index 3 both come out as allow.
  const OptText decisions[] = {"allow", "deny", "passthrough", "Deny"};
  const char* named_cursor[] = {R"({"permission":"allow"})", cursor_deny, R"({"permission":"allow"})",
                                R"({"permission":"allow"})"};
  const char* run_by_cursor[] = {pre_allow, pre_deny, pre_allow, pre_allow};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shown(build_decision_output("cursor", true, false, decisions[i], "preToolUse", std::nullopt)),
              named_cursor[i]);
    // Setting both flags must give the same result as the first alone, which fixes the order in
    // which they are tested.
    EXPECT_EQ(shown(build_decision_output("cursor", true, true, decisions[i], "preToolUse", std::nullopt)),
              named_cursor[i]);
    // A Claude Code hook run by Cursor: always the PreToolUse form, whatever hook_event_name says.
    EXPECT_EQ(shown(build_decision_output("cursor", false, true, decisions[i], "PermissionRequest",
                                          std::string("PermissionRequest"))),
              run_by_cursor[i]);
  }
}

// Starts with one full reply compared as text, then goes through decision strings that do or do
// not select an option, looking at the chosen label.
TEST(AskUserQuestion, AnswersTheChosenOption) {
  const Json payload = j(R"({"hook_event_name":"PermissionRequest"})");
  // The question text has blanks around it and an older answer exists under the trimmed text.
  // "answer:1" selects "B", stored under "Pick?" over "old", while "Earlier?" survives. The
  // questions array goes back untouched, blanks included, and the second question receives no
  // answer.
  const Json input = j(R"({"questions":[{"question":" Pick? ","options":[{"label":"A"},{"label":"B"}]},
                                      {"question":"Other?","options":["x"]}],
                         "answers":{"Earlier?":"yes","Pick?":"old"}})");
  auto r = answer_ask_user_question("claude", "AskUserQuestion", input, std::string("answer:1"), payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(compact_json(*r),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"answers":{"Earlier?":"yes","Pick?":"B"},)"
            R"("questions":[{"options":[{"label":"A"},{"label":"B"}],"question":" Pick? "},{"options":["x"],"question":"Other?"}]}},)"
            R"("hookEventName":"PermissionRequest"}})");

  // Two options, so the valid indexes are 0 and 1.
  const Json two = j(R"({"questions":[{"question":"Q","options":["a","b"]}]})");
  struct Case {
    const char* source;
    const char* tool;
    OptText decision;
    OptText label;
  };
  // The prefix may be "answer:" or "choice:" in lower case, followed by a number that may carry a
  // plus sign. Index 2 is one past the end, and 99999999999999999999 does not fit in 64 bits; both
  // give no answer rather than a clamped or wrapped index. Source and tool names ignore case, yet
  // "claude code" with a blank is not accepted where "CLAUDE-CODE" is.
  const Case cases[] = {
      {"claude", "AskUserQuestion", "answer:1", "b"},
      {"claude", "AskUserQuestion", "choice:+0", "a"},
      {"Claude", "askuserquestion", "answer:0", "a"},
      {"CLAUDE-CODE", "AskUserQuestion", "answer:0", "a"},
      {"claude", "AskUserQuestion", "answer:2", std::nullopt},
      {"claude", "AskUserQuestion", "answer:", std::nullopt},
      {"claude", "AskUserQuestion", "answer:-1", std::nullopt},
      {"claude", "AskUserQuestion", "answer:x", std::nullopt},
      {"claude", "AskUserQuestion", "answer:+", std::nullopt},
      {"claude", "AskUserQuestion", "answer:99999999999999999999", std::nullopt},
      {"claude", "AskUserQuestion", "Answer:0", std::nullopt},
      {"claude", "AskUserQuestion", "allow", std::nullopt},
      {"claude", "AskUserQuestion", std::nullopt, std::nullopt},
      {"codex", "AskUserQuestion", "answer:0", std::nullopt},
      {"claude code", "AskUserQuestion", "answer:0", std::nullopt},
      {"claude", "Ask", "answer:0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = answer_ask_user_question(c.source, c.tool, two, c.decision, Json::object());
    // An empty label means that no reply is expected. The continue is needed because the checks
    // below dereference out.
    if (!c.label) {
      EXPECT_FALSE(out) << c.source << " " << c.decision.value_or("<none>");
      continue;
    }
    ASSERT_TRUE(out) << c.source << " " << *c.decision;
    EXPECT_EQ((*out)["hookSpecificOutput"]["decision"]["updatedInput"]["answers"]["Q"], *c.label);
    // The payload passed in is an empty object, so this is the default event name and not an
    // echoed one.
    EXPECT_EQ((*out)["hookSpecificOutput"]["hookEventName"], "PermissionRequest");
  }
}

// The index refers to the filtered label list, not to the raw options array. Counting raw
// positions would make 2 land on the number 7.
TEST(AskUserQuestion, IndexCountsOnlyTheOptionsShown) {
  // The phone lists " a ", "b" and "d"; position 2 is "d", position 3 does not exist.
  const Json input = j(R"({"questions":[{"question":"Q","options":[" a ",{"label":" ","value":"b"},7,{"description":"d"}]}]})");
  // " a " is trimmed, the blank label gives way to value "b", the number 7 is dropped, and
  // description supplies "d" when nothing better is there. Four raw entries leave three labels.
  EXPECT_EQ(question_option_labels(input["questions"][0]["options"]), (std::vector<std::string>{"a", "b", "d"}));
  auto two = answer_ask_user_question("claude", "AskUserQuestion", input, std::string("answer:2"), Json::object());
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["hookSpecificOutput"]["decision"]["updatedInput"]["answers"]["Q"], "d");
  EXPECT_FALSE(answer_ask_user_question("claude", "AskUserQuestion", input, std::string("answer:3"), Json::object()));
}

// An index of 0 is used throughout, so a missing answer comes from the shape of the input and not
// from an index out of range.
TEST(AskUserQuestion, ShapesThatGiveNoAnswer) {
  // In order: no question, a blank question, a question that is not a string, options that are not
  // an array, options that yield no label, questions given as an object, and an input that is
  // null.
  const char* inputs[] = {
      R"({"questions":[]})",
      R"({"questions":[{"question":"  ","options":["a"]}]})",
      R"({"questions":[{"question":5,"options":["a"]}]})",
      R"({"questions":[{"question":"Q","options":"a"}]})",
      R"({"questions":[{"question":"Q","options":[3,{"label":"  "},[]]}]})",
      R"({"questions":{"question":"Q","options":["a"]}})",
      "null",
  };
  for (const char* input : inputs)
    EXPECT_FALSE(answer_ask_user_question("claude", "AskUserQuestion", j(input), std::string("answer:0"), Json::object()))
        << input;
  // The answers object is rebuilt when the old one is not an object; hook_event_name is echoed.
  auto r = answer_ask_user_question("claude", "AskUserQuestion",
                                    j(R"({"answers":"x","questions":[{"question":"Q","options":[{"text":" t "}]}]})"),
                                    std::string("answer:0"), j(R"({"hook_event_name":"PreToolUse"})"));
  ASSERT_TRUE(r);
  // The old value "x" is gone, and the label came from the text member, trimmed from " t " to "t".
  EXPECT_EQ((*r)["hookSpecificOutput"]["decision"]["updatedInput"]["answers"], j(R"({"Q":"t"})"));
  EXPECT_EQ((*r)["hookSpecificOutput"]["hookEventName"], "PreToolUse");
}
