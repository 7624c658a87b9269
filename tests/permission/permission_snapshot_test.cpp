/*
 * Checks the functions that turn a permission request into the JSON lines sent to the phone, and
 * the one that finds a choice question in a tool's input. extract_question either yields a trimmed
 * question with its usable options or nothing. The builders cover a waiting approval, a resolved
 * request and an accepted replay, and state_payload_line writes their result as one line ending in
 * a newline. Most payloads are compared as whole texts, with the timestamp masked because these
 * tests run on the system clock.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "permission/permission_snapshot.h"
#include "permission_rig.h"

using namespace nimbet;
using namespace nimbet::permission;
using Json = nlohmann::json;
using test::request;
using test::with_ts_replaced;

namespace {

// Tool input with a single question. The options may be of any JSON type, so the table can also
// pass a string, numbers or nested arrays.
Json ask(Json options, std::string question = "Which one?") {
  return {{"questions", Json::array({{{"question", question}, {"options", std::move(options)}}})}};
}

const Json kAB = Json::array({"A", "B"});

// One row of the table. An empty want means the request is to be treated as an ordinary approval
// without choices.
struct QuestionCase {
  const char* name;
  std::string source;
  std::string tool;
  Json input;
  std::optional<ApprovalQuestion> want;
};

// The tool name is matched over its full length but without regard to case: "AskUserQuestion" has
// 15 bytes, so a trailing blank already makes it another tool. An option is a string or the first
// usable text of an object. In the mixed example " a " gives "a", the empty label falls back to
// value "b", 7 is dropped and the description gives "d". If the question is blank or no option is
// left, there is no result.
TEST(ExtractQuestion, Table) {
  const ApprovalQuestion ab{"Which one?", {"A", "B"}};
  const std::vector<QuestionCase> cases = {
      {"plain", "claude", "AskUserQuestion", ask(kAB), ab},
      {"tool name in another case", "claude", "askuserQUESTION", ask(kAB), ab},
      {"Claude Code maps to claude", "Claude Code", "AskUserQuestion", ask(kAB), ab},
      {"codex is not claude", "codex", "AskUserQuestion", ask(kAB), std::nullopt},
      {"a trailing blank makes 16 bytes", "claude", "AskUserQuestion ", ask(kAB), std::nullopt},
      {"another tool", "claude", "AskUserQuestions", ask(kAB), std::nullopt},
      {"only the first question counts", "claude", "AskUserQuestion",
       {{"questions", Json::array({{{"question", "First?"}, {"options", {"x"}}},
                                   {{"question", "Second?"}, {"options", {"y", "z"}}}})}},
       ApprovalQuestion{"First?", {"x"}}},
      {"question and options trimmed (Unicode blanks)", "claude", "AskUserQuestion",
       ask(Json::array({"\u3000A\u00a0", "\tB\n"}), " \u2003Which one?\n"), ab},
      {"the mixed options of the example", "claude", "AskUserQuestion",
       ask(Json::array({" a ", {{"label", ""}, {"value", "b"}}, 7, {{"description", "d"}}})),
       ApprovalQuestion{"Which one?", {"a", "b", "d"}}},
      {"label wins over value", "claude", "AskUserQuestion", ask(Json::array({{{"label", "L"}, {"value", "V"}}})),
       ApprovalQuestion{"Which one?", {"L"}}},
      {"a label that is no string is passed over", "claude", "AskUserQuestion",
       ask(Json::array({{{"label", 5}, {"text", "T"}}})), ApprovalQuestion{"Which one?", {"T"}}},
      {"blank question", "claude", "AskUserQuestion", ask(kAB, " \t "), std::nullopt},
      {"question not a string", "claude", "AskUserQuestion",
       {{"questions", Json::array({{{"question", 3}, {"options", kAB}}})}}, std::nullopt},
      {"empty options", "claude", "AskUserQuestion", ask(Json::array()), std::nullopt},
      {"only numbers", "claude", "AskUserQuestion", ask(Json::array({1, 2.5})), std::nullopt},
      {"objects without a usable key", "claude", "AskUserQuestion",
       ask(Json::array({{{"description", " "}}, {{"other", "x"}}, Json::array({"nested"}), nullptr, true})),
       std::nullopt},
      {"options not an array", "claude", "AskUserQuestion", ask("A, B"), std::nullopt},
      {"no options", "claude", "AskUserQuestion", {{"questions", Json::array({{{"question", "Q"}}})}},
       std::nullopt},
      {"empty questions", "claude", "AskUserQuestion", {{"questions", Json::array()}}, std::nullopt},
      {"questions an object", "claude", "AskUserQuestion", {{"questions", {{"question", "Q"}}}}, std::nullopt},
      {"input null", "claude", "AskUserQuestion", nullptr, std::nullopt},
      {"input an array", "claude", "AskUserQuestion", Json::array({ask(kAB)}), std::nullopt},
  };
  // The row's name is added to the message, since the expression alone would not tell which of the
  // many similar rows failed.
  for (const auto& c : cases) {
    EXPECT_EQ(extract_question(c.source, c.tool, c.input), c.want) << c.name;
  }
}

// ---- Payload texts -----------------------------------------------------------------------

class PayloadTest : public ::testing::Test {
 protected:
  // The real clock, unlike the manual one of the rig, so a timestamp can only be checked against a
  // range.
  const Clock& clock = SystemClock::instance();
  int64_t before = 0;
  // Taken before a test builds its first payload; it is the lower bound for all timestamps of that
  // test.
  void SetUp() override { before = clock.wall_ms(); }
  // The payload is complete when this is called, so reading the clock here gives a valid upper
  // bound. The timestamp is checked against both bounds and then replaced by T, which makes the
  // rest of the line comparable as fixed text.
  std::string text(const Json& payload) { return with_ts_replaced(state_payload_line(payload), before, clock.wall_ms()); }
};

TEST_F(PayloadTest, ApprovalStateOfTheExample) {
  auto r = request("claude", "S", "Bash", "t1", Json{{"command", "rm -rf build"}});
  // The deadline is handed in ready made and appears unchanged as deadline_ms; the clock passed to
  // the next call has no part in it.
  const int64_t deadline = 1'700'000'010'000;
  const auto prompt = approval_snapshot_payload(r, "rm -rf build", deadline, 10, std::nullopt);
  const auto payload = approval_snapshot_json("CC", prompt, r, "rm -rf build", 1, std::string("/w"), clock);
  const std::string line = state_payload_line(payload);
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so the payload is exactly one line and a reader
  // can split the stream at newlines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Members appear in alphabetical order, inside the prompt too, as nlohmann::json sorts object
  // keys. The summary is written twice, as msg and as the prompt's hint.
  EXPECT_EQ(text(payload),
            R"({"cmd":"Bash","cwd":"/w","event":"PermissionRequest","msg":"rm -rf build","pending_approvals":1,)"
            R"("prompt":{"deadline_ms":1700000010000,"hint":"rm -rf build","id":"t1","timeout_secs":10,"tool":"Bash"},)"
            R"("session_id":"S","src":"claude","src_abbr":"CC","state":"approval","tool_use_id":"t1","ts":T})"
            "\n");
}

TEST_F(PayloadTest, ApprovalStateWithQuestionEmptySummaryAndCwdForms) {
  auto r = request("claude", "S", "AskUserQuestion", "t2");
  const ApprovalQuestion q{"Which one?", {"A", "B"}};
  // A deadline of -5 and a timeout of 0 are written as they are, without being raised to some
  // minimum. The question adds kind, options and question to the prompt; without one, these three
  // members are left out rather than set to null.
  const auto prompt = approval_snapshot_payload(r, "Which one?", -5, 0, q);
  // Both sides are parsed, so this compares values only and not the order of the members.
  EXPECT_EQ(Json::parse(state_payload_line(prompt)),
            Json::parse(R"({"deadline_ms":-5,"hint":"Which one?","id":"t2","kind":"choice","options":["A","B"],)"
                        R"("question":"Which one?","timeout_secs":0,"tool":"AskUserQuestion"})"));

  // An empty summary: "msg" null while the prompt's hint is "".
  const auto bare = approval_snapshot_payload(r, "", 7, 3, std::nullopt);
  const struct {
    std::optional<std::string> cwd;
    const char* written;
  } cwds[] = {{std::nullopt, "null"}, {std::string(""), R"("")"}, {std::string("/p"), R"("/p")"}};
  // An absent directory becomes null and an empty one stays "", so the receiver can tell them
  // apart. The summary is treated differently: there, empty becomes null.
  for (const auto& c : cwds) {
    // The empty first argument is the source abbreviation, which is written as "" and not as null.
    const auto payload = approval_snapshot_json("", bare, r, "", 2, c.cwd, clock);
    EXPECT_EQ(text(payload),
              std::string(R"({"cmd":"AskUserQuestion","cwd":)") + c.written +
                  R"(,"event":"PermissionRequest","msg":null,"pending_approvals":2,)"
                  R"("prompt":{"deadline_ms":7,"hint":"","id":"t2","timeout_secs":3,"tool":"AskUserQuestion"},)"
                  R"("session_id":"S","src":"claude","src_abbr":"","state":"approval","tool_use_id":"t2","ts":T})"
                  "\n");
  }
}

// Only the exact text "passthrough" gives PermissionPassedToClient. Another case, a trailing blank
// or an answer such as "answer:1" counts as resolved, while the decision itself is passed on
// unchanged.
TEST_F(PayloadTest, ResolutionEventAndDecision) {
  auto r = request("codex", "S", "Bash", "t1");
  const struct {
    std::string decision;
    const char* event;
  } cases[] = {{"passthrough", "PermissionPassedToClient"}, {"Passthrough", "PermissionResolved"},
               {"passthrough ", "PermissionResolved"},      {"allow", "PermissionResolved"},
               {"deny", "PermissionResolved"},              {"answer:1", "PermissionResolved"}};
  for (const auto& c : cases) {
    // Only state, message and decision are set here. The remaining facts keep their defaults,
    // whose written form the next test shows.
    const auto p = resolution_snapshot_payload("CX", r, {.state = "working", .message = "m", .decision = c.decision}, clock);
    EXPECT_EQ(p["event"], c.event) << c.decision;
    EXPECT_EQ(p["decision"], c.decision);
  }
}

TEST_F(PayloadTest, ResolutionWholeTextsForMessagesAndOptionalValues) {
  auto r = request("claude", "S", "Bash", "t1");
  // An empty message: "msg" and "msg_kind" null; absent optional values null.
  EXPECT_EQ(text(resolution_snapshot_payload("CC", r, {.state = "working", .message = "", .decision = "allow"}, clock)),
            R"({"cmd":"Bash","cwd":null,"decision":"allow","event":"PermissionResolved","last_user_message":null,)"
            R"("msg":null,"msg_kind":null,"pending_approvals":0,"session_id":"S","src":"claude","src_abbr":"CC",)"
            R"("state":"working","tool_use_id":"t1","transcript_message_id":null,"transcript_message_role":null,)"
            R"("transcript_message_text":null,"ts":T})"
            "\n");
  // A single blank is a message; present but empty values are "".
  const ResolutionFacts blank{.state = "approval",
                              .message = " ",
                              .decision = "passthrough",
                              .pending_approvals = 3,
                              .cwd = std::string(""),
                              .transcript_message_id = std::string(""),
                              .transcript_message_text = std::string(""),
                              .transcript_message_role = std::string("")};
  // The message is not trimmed: " " counts as text and gets the kind "assistant". The empty
  // strings stay "", in contrast to the nulls above, and last_user_message is null in both texts.
  EXPECT_EQ(text(resolution_snapshot_payload("", r, blank, clock)),
            R"({"cmd":"Bash","cwd":"","decision":"passthrough","event":"PermissionPassedToClient",)"
            R"("last_user_message":null,"msg":" ","msg_kind":"assistant","pending_approvals":3,"session_id":"S",)"
            R"("src":"claude","src_abbr":"","state":"approval","tool_use_id":"t1","transcript_message_id":"",)"
            R"("transcript_message_role":"","transcript_message_text":"","ts":T})"
            "\n");
}

// A replay is announced as "working" straight away. It has no prompt, decision or pending count,
// and msg is null although the request has an input that could be summarized.
TEST_F(PayloadTest, ReplayWholeText) {
  auto r = request("claude", "S", "Edit", "t9", Json{{"file_path", "/a"}});
  EXPECT_EQ(text(replay_snapshot_payload(r, "CC", std::string("/w"), clock)),
            R"({"cmd":"Edit","cwd":"/w","event":"PermissionReplayAccepted","msg":null,"session_id":"S",)"
            R"("src":"claude","src_abbr":"CC","state":"working","tool_use_id":"t9","ts":T})"
            "\n");
  // Goes through the written line and back, so it checks that the member is there as null: on a
  // const object nlohmann::json must not be asked for a missing key.
  EXPECT_EQ(Json::parse(state_payload_line(replay_snapshot_payload(r, "", std::nullopt, clock)))["cwd"], nullptr);
}

}  // namespace
