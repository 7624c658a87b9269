/*
 * Checks what push_next_approval tells the phone and the windows for a given state of the queue
 * and the sessions. A test fills the rig, runs one push to its end and then reads the line sent,
 * the events and the log. While entries wait, the oldest goes out as a PermissionRequest with a
 * prompt and no event is emitted. Once the queue is empty, an ApprovalResolved line goes to the
 * phone first and a state:change event follows. The tests advance the rig's clock by hand, so
 * times are compared exactly.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/run_awaitable.h"
#include "permission/approval_commands.h"
#include "permission_rig.h"

using namespace nimbet;
using namespace nimbet::permission;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class PushTest : public ::testing::Test {
 protected:
  test::PermissionRig rig;
  log::Capture capture;

  // Expects the push to send exactly one line and returns it parsed. If nothing was ever sent it
  // returns a null Json, as back() on an empty vector is undefined.
  Json push() {
    const auto before = rig.sent().size();
    test::run_awaitable(push_next_approval(rig.app, rig.ble, rig.engine, rig.queue));
    const auto sent = rig.sent();
    EXPECT_EQ(sent.size(), before + 1);
    return sent.empty() ? Json() : Json::parse(sent.back().line);
  }
  // Cuts each trace down to its two tags. "[NT_TRACE]" takes up indexes 0 to 9, so the search for
  // the closing bracket starts at 12, inside the second tag.
  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    for (const auto& e : capture.entries())
      if (e.text.starts_with("[NT_TRACE][desktop_ble:")) out.push_back(e.text.substr(0, e.text.find(']', 12) + 1));
    return out;
  }
  // Every line but the trace of the payload.
  std::vector<std::string> other_lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture.entries())
      if (!e.text.starts_with("[NT_TRACE][desktop_ble:")) out.push_back(e.target + ": " + e.text);
    return out;
  }
};

TEST_F(PushTest, OldestPendingOfTwoSessions) {
  rig.enqueue("a1", "A", "claude", "Bash", Json{{"command", "rm -rf build"}}, std::string("/a"));
  rig.clock.advance(1s);
  // Shares session A with a1, which makes pending_approvals 2; b1 is in another session and is
  // left out.
  rig.enqueue("a2", "A");
  rig.enqueue("b1", "B", "codex", "Edit");
  // a1 has now waited 1 + 3 = 4 s of its 10 s, so its deadline lies 6000 ms after ts.
  rig.clock.advance(3s);

  const auto p = push();
  const int64_t ts = p["ts"].get<int64_t>();
  EXPECT_EQ(ts, rig.clock.wall_ms());
  EXPECT_EQ(p, Json::parse(R"({"cmd":"Bash","cwd":"/a","event":"PermissionRequest","msg":"approve: Bash",)"
                           R"("pending_approvals":2,"prompt":{"deadline_ms":)" +
                           std::to_string(ts + 6000) +
                           R"(,"hint":"Bash","id":"a1","timeout_secs":10,"tool":"Bash"},"session_id":"A",)"
                           R"("src":"claude","src_abbr":"CC","state":"approval","tool_use_id":"a1","ts":)" +
                           std::to_string(ts) + "}"));
  // Written compact, keys sorted, one line feed.
  EXPECT_EQ(rig.sent().back().line, Json::parse(rig.sent().back().line).dump() + "\n");
  EXPECT_TRUE(rig.events.events().empty());
  EXPECT_EQ(traces(), std::vector<std::string>{"[NT_TRACE][desktop_ble:approval_queue_next]"});
}

TEST_F(PushTest, QuestionOfTheOldestApproval) {
  const Json input = {
      {"questions", Json::array({{{"question", " Deploy now? "}, {"options", Json::array({"yes", {{"label", "no"}}})}}})}};
  // The question is trimmed before it is used, and an option may be plain text or an object with a
  // label; both come out as text.
  rig.enqueue("q1", "S", "Claude Code", "AskUserQuestion", input);
  const auto p = push();
  EXPECT_EQ(p["msg"], "approve: Deploy now?");
  EXPECT_EQ(p["prompt"]["hint"], "Deploy now?");
  EXPECT_EQ(p["prompt"]["kind"], "choice");
  EXPECT_EQ(p["prompt"]["question"], "Deploy now?");
  EXPECT_EQ(p["prompt"]["options"], Json::array({"yes", "no"}));
  EXPECT_EQ(p["src_abbr"], "CC");
}

TEST_F(PushTest, DeadlineCountsFromTheTimeLeft) {
  // The wait is cut to whole seconds before it is taken off: 4900 ms counts as 4 s, and 10 - 4
  // leaves 6000 ms. A wait longer than the timeout, such as 12 s against 10 s, gives 0 and not a
  // negative time.
  const struct {
    uint64_t timeout;
    std::chrono::milliseconds waited;
    int64_t left_ms;
  } cases[] = {{10, 4s, 6000}, {10, 4900ms, 6000}, {10, 10s, 0}, {10, 12s, 0}, {0, 0s, 0}, {600, 0s, 600000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << "s after " << c.waited.count() << "ms");
    // A push does not settle its entry, so the one of the last round must go or it would be pushed
    // again as the oldest.
    rig.queue.with_lock([](ApprovalQueue& q) { q.deny_all(); });
    rig.enqueue("t", "S", "claude", "Bash", nullptr, std::nullopt, c.timeout);
    rig.clock.advance(c.waited);
    const auto p = push();
    EXPECT_EQ(p["prompt"]["timeout_secs"], c.timeout);
    EXPECT_EQ(p["prompt"]["deadline_ms"].get<int64_t>() - p["ts"].get<int64_t>(), c.left_ms);
  }
}

TEST_F(PushTest, WorkingDirectoryFallbacks) {
  // No cwd of its own: the newest session of the source, when it has one.
  rig.event("claude", "P", "PermissionRequest", "/primary");
  rig.event("codex", "old", "PreToolUse", "/old");
  rig.clock.advance(1s);
  rig.event("codex", "new", "PreToolUse", "/new");
  rig.enqueue("t", "X", "codex");
  EXPECT_EQ(push()["cwd"], "/new");

  // The newest one has no cwd: the primary session's, not the older one of the source.
  rig.clock.advance(1s);
  rig.event("codex", "newest", "PreToolUse");
  EXPECT_EQ(push()["cwd"], "/primary");

  // The item's own cwd comes first.
  rig.queue.with_lock([](ApprovalQueue& q) { q.deny_all(); });
  rig.enqueue("t", "X", "codex", "Bash", nullptr, std::string("/own"));
  EXPECT_EQ(push()["cwd"], "/own");

  // Nothing anywhere: null.
  test::PermissionRig bare;
  bare.enqueue("t", "X", "mytool");
  test::run_awaitable(push_next_approval(bare.app, bare.ble, bare.engine, bare.queue));
  EXPECT_EQ(Json::parse(bare.sent().at(0).line)["cwd"], nullptr);
  EXPECT_EQ(Json::parse(bare.sent().at(0).line)["src_abbr"], "");
}

TEST_F(PushTest, EmptyQueueWithAPrimarySession) {
  rig.event("claude", "S", "PermissionRequest", "/w");  // the global state is approval
  // An empty queue makes the state "working" although the session still stands at approval.
  const auto p = push();
  EXPECT_EQ(rig.sent().back().line,
            R"({"cwd":"/w","event":"ApprovalResolved","msg":null,"session_id":null,"src":"claude","src_abbr":"CC",)"
            R"("state":"working","tool":null,"ts":)" +
                std::to_string(rig.clock.wall_ms()) + "}\n");
  // The windows hear after the phone.
  ASSERT_EQ(rig.events.events().size(), 1u);
  // events_before is the number of events already out when the line was sent; 0 puts the phone
  // first.
  EXPECT_EQ(rig.sent().back().events_before, 0u);
  EXPECT_EQ(rig.events.events()[0].name, "state:change");
  EXPECT_EQ(rig.events.events()[0].json(), Json({{"state", "working"},
                                                 {"tool", nullptr},
                                                 {"detail", nullptr},
                                                 {"source", "claude"},
                                                 {"path", "/w"},
                                                 {"cwd", "/w"}}));
  EXPECT_EQ(traces(), std::vector<std::string>{"[NT_TRACE][desktop_ble:approval_queue_empty]"});
}

TEST_F(PushTest, EmptyQueueWithoutSessionsAndWithoutPhone) {
  rig.link.set_state(ble::BleState::Disconnected);  // no link, no relay: the send fails
  test::run_awaitable(push_next_approval(rig.app, rig.ble, rig.engine, rig.queue));
  // sent() records tries and writes() what the link really passed on, so one holds a line and the
  // other is empty.
  EXPECT_EQ(rig.sent().size(), 1u);  // tried all the same: reachability is not asked
  EXPECT_TRUE(rig.link.phone->writes().empty());
  // The failed send does not stop the event to the windows.
  const auto events = rig.events.named("state:change");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json(), Json({{"state", "idle"},
                                    {"tool", nullptr},
                                    {"detail", nullptr},
                                    {"source", "desktop"},
                                    {"path", nullptr},
                                    {"cwd", nullptr}}));
  // Nothing logged of the failed send but the unpaired link's warning.
  EXPECT_EQ(other_lines(), std::vector<std::string>{
                               "app_lib::ble_manager::ble_crypto: [NT_TRACE][crypto] no pairing secret - data frames "
                               "sent UNENCRYPTED"});
  // The payload as traced: "desktop", no badge, no cwd.
  bool traced = false;
  // The flag catches a log without the trace, where the checks in the loop would be passed over in
  // silence.
  for (const auto& e : capture.entries())
    if (e.text.starts_with("[NT_TRACE][desktop_ble:approval_queue_empty]")) {
      traced = true;
      // The blank after "src_abbr=" shows that the badge is empty.
      EXPECT_NE(e.text.find("src=desktop src_abbr= "), std::string::npos) << e.text;
      EXPECT_NE(e.text.find("state=idle"), std::string::npos) << e.text;
    }
  EXPECT_TRUE(traced);
}

}  // namespace
