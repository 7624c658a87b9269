/*
 * Checks two short-lived memories of earlier permission decisions. One answers a call that was
 * passed through with "allow" a single time, looked up by session and call id; the other repeats a
 * Reasonix decision for the same request content until it is 5 s old. The tests fill them through
 * record_decision_for_replay or record_passthrough_replay, move the rig's manual clock, and read
 * back through take_passthrough_replay or find_reasonix_decision. A passthrough hit also emits a
 * window event, writes a log line and sends to a connected phone, so these are compared along with
 * the answer.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/run_awaitable.h"
#include "permission/permission_replay.h"
#include "permission_rig.h"
#include "relay/network_transport.h"

using namespace nimbet;
using namespace nimbet::permission;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::request;

namespace {

using Line = std::pair<spdlog::level::level_enum, std::string>;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

// GoogleTest builds a new fixture for each test, so both memories, the manual clock and the
// recorded sends start fresh and no test depends on another.
class ReplayTest : public ::testing::Test {
 protected:
  test::PermissionRig rig;
  log::Capture capture;
  // Session "S" and call id "t1" make up the passthrough key, which the log writes as ["S","t1"].
  PermissionRequest req = request("claude", "S", "Bash", "t1", Json{{"command", "make"}});

  // Runs the awaitable to its end, so events, sends and log lines are there when it returns. An
  // empty result means no replay: the request has to go on through the pipeline.
  std::optional<std::string> take(const PermissionRequest& r) {
    auto answer = test::run_awaitable(take_passthrough_replay(rig.state, r));
    if (!answer) return std::nullopt;
    return answer->to_json();
  }
  // Reads the map directly instead of through a lookup. A lookup prunes and consumes entries, so
  // it could not show what the previous one left behind.
  std::size_t passthrough_size() const { return rig.state.passthrough_replay->map.size(); }
  std::size_t reasonix_size() const { return rig.state.reasonix_replay->map.size(); }
  // Keeps only the replay's own log target. The NT_TRACE line of a hit is logged under another
  // one, which is why the tests look for it with capture.contains instead.
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& e : capture.entries())
      if (e.target == kReplayLogTarget) out.emplace_back(e.level, e.text);
    return out;
  }
};

// Compared as text, so member order counts: hookEventName comes before decision, while a plain
// nlohmann::json dump would sort them the other way round.
const std::string kAllow = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

TEST_F(ReplayTest, PassthroughHitAnswersAllowOnce) {
  // Puts the session into Approval first, so that the check further down can tell an untouched
  // session from one the replay set to Working.
  rig.event("claude", "S", "PermissionRequest", "/w");
  record_decision_for_replay(rig.state, req, "passthrough");
  rig.clock.advance(119s);
  // Another tool of the same call id still takes it: the key is the session and the call.
  auto other_tool = req;
  other_tool.tool_name = "Edit";
  EXPECT_EQ(take(other_tool), kAllow);

  EXPECT_EQ(lines(), (std::vector<Line>{{kInfo, R"([CHAIN] post_permission: passthrough replay short-circuit key=["S","t1"])"}}));
  const auto events = rig.events.events();
  ASSERT_EQ(events.size(), 1u);  // no approval:update
  EXPECT_EQ(events[0].name, "state:change");
  EXPECT_EQ(events[0].json(), Json({{"state", "working"},
                                    {"tool", "Edit"},
                                    {"detail", nullptr},
                                    {"source", "claude"},
                                    {"path", "/w"},
                                    {"cwd", "/w"}}));
  ASSERT_EQ(rig.sent().size(), 1u);
  // One window event was already out when the phone was written to, so state:change comes before
  // the send.
  EXPECT_EQ(rig.sent()[0].events_before, 1u);
  // The timestamp can be compared exactly because the manual clock stands still between the send
  // and this line. The trailing newline belongs to the payload.
  EXPECT_EQ(rig.sent()[0].line,
            R"({"cmd":"Edit","cwd":"/w","event":"PermissionReplayAccepted","msg":null,"session_id":"S",)"
            R"("src":"claude","src_abbr":"CC","state":"working","tool_use_id":"t1","ts":)" +
                std::to_string(rig.clock.wall_ms()) + "}\n");
  EXPECT_TRUE(capture.contains("[NT_TRACE][desktop_ble:permission_replay_accepted] state=working"));
  // The session itself is left alone.
  EXPECT_EQ(rig.engine.live_sessions().at(0).state, state::SessionState::Approval);

  // Used once: the next request goes on through the pipeline.
  EXPECT_EQ(take(req), std::nullopt);
  // Still the one event of the first take: a miss emits nothing.
  EXPECT_EQ(rig.events.events().size(), 1u);
}

TEST_F(ReplayTest, PassthroughEntriesAgeOutAt120s) {
  const struct {
    std::chrono::milliseconds age;
    bool hit;
  } cases[] = {{0ms, true}, {119s, true}, {119900ms, true}, {120s, false}, {300s, false}};
  // The cases share one rig and one key. That works because the entry is gone after either
  // outcome: a hit consumes it and a miss prunes it, so each round starts from an empty map.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    record_passthrough_replay(rig.state, req);
    rig.clock.advance(c.age);
    EXPECT_EQ(take(req).has_value(), c.hit);
    EXPECT_EQ(passthrough_size(), 0u);
  }
  // Every lookup prunes, also one for another key; 119.9 s stays, 120.0 s goes.
  record_passthrough_replay(rig.state, req);
  rig.clock.advance(100ms);
  record_passthrough_replay(rig.state, request("claude", "S", "Bash", "t2"));
  // The t1 entry is now 100 ms + 119,900 ms = 120.0 s old and the t2 entry 119.9 s. The lookup for
  // "other" finds nothing but drops t1, so the one entry left is t2, which the last line takes.
  rig.clock.advance(119900ms);
  EXPECT_FALSE(take(request("claude", "S", "Bash", "other")));
  EXPECT_EQ(passthrough_size(), 1u);
  EXPECT_TRUE(take(request("claude", "S", "Bash", "t2")));
}

// A connected relay is attached in all cases, and "relay only" still sends nothing: this message
// needs the BLE link itself to be up. The answer is "allow" in each case, so neither a missing
// link nor a failed write holds up the replay.
TEST_F(ReplayTest, PhoneHearsOnlyOverAConnectedLink) {
  auto relay = std::make_shared<relay::NetworkTransport>();
  relay::RelayStatus up;
  up.state = "connected";
  relay->set_status(up);
  rig.ble.set_relay_transport(relay);

  const struct {
    const char* name;
    ble::BleState link;
    std::optional<std::string> error;
    std::size_t sent;
    std::vector<Line> warn;
  } cases[] = {
      {"connected", ble::BleState::Connected, std::nullopt, 1, {}},
      {"relay only", ble::BleState::Disconnected, std::nullopt, 0, {}},
      {"handshaking", ble::BleState::Handshaking, std::nullopt, 0, {}},
      {"failing send", ble::BleState::Connected, "gatt write failed", 1,
       {{kWarn, "BLE send passthrough replay state failed: gatt write failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own per case, because a scripted link state or write failure would otherwise
    // carry over into the next case.
    test::PermissionRig r;
    r.ble.set_relay_transport(relay);
    r.link.set_state(c.link);
    if (c.error) r.fail_sends_with(*c.error);
    // The capture belongs to the fixture and is shared by the cases, so old warnings must go
    // before the next comparison.
    capture.clear();
    record_passthrough_replay(r.state, req);
    auto answer = test::run_awaitable(take_passthrough_replay(r.state, req));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->to_json(), kAllow);
    EXPECT_EQ(r.sent().size(), c.sent);
    // A hit logs its short-circuit line at info level. Only the other levels matter here.
    std::vector<Line> warns;
    for (const auto& l : lines())
      if (l.first != kInfo) warns.push_back(l);
    EXPECT_EQ(warns, c.warn);
  }

  // The link check decides, not the state last stored.
  test::PermissionRig r;
  // The rig's constructor has brought the link up; only the phone's own answer to the connection
  // query is scripted to say no. The request is still answered, but nothing is sent.
  r.link.phone->on_is_connected(platform::FakeOutcome::answer(false));
  record_passthrough_replay(r.state, req);
  EXPECT_TRUE(test::run_awaitable(take_passthrough_replay(r.state, req)));
  EXPECT_TRUE(r.sent().empty());
}

// The passthrough memory takes exactly "passthrough", with a call id, from sources other than "pi"
// and "hermes", and both comparisons respect case. The Reasonix memory takes allow, deny and
// passthrough alike and needs no call id, since its key is built from the request content.
TEST_F(ReplayTest, WhatIsRecorded) {
  const struct {
    const char* name;
    std::string source;
    std::string id;
    std::string behavior;
    std::size_t passthrough, reasonix;
  } cases[] = {
      {"claude passthrough", "claude", "t1", "passthrough", 1, 0},
      {"claude allow", "claude", "t1", "allow", 0, 0},
      {"a case variant is no passthrough", "claude", "t1", "Passthrough", 0, 0},
      {"pi passthrough", "pi", "t1", "passthrough", 0, 0},
      {"hermes passthrough", "hermes", "t1", "passthrough", 0, 0},
      {"Hermes is not hermes", "Hermes", "t1", "passthrough", 1, 0},
      {"no tool_use_id", "claude", "", "passthrough", 0, 0},
      {"reasonix deny", "reasonix", "t1", "deny", 0, 1},
      {"reasonix passthrough: both", "reasonix", "t1", "passthrough", 1, 1},
      {"reasonix without id still has its key", "reasonix", "", "allow", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PermissionRig r;
    record_decision_for_replay(r.state, request(c.source, "S", "Bash", c.id), c.behavior);
    EXPECT_EQ(r.state.passthrough_replay->map.size(), c.passthrough);
    EXPECT_EQ(r.state.reasonix_replay->map.size(), c.reasonix);
  }
}

// Without an id, both calls would share the key ["S",""], and the "rm -rf /" call would be allowed
// on the strength of "ls". So an empty id is neither recorded nor looked up.
TEST_F(ReplayTest, EmptyIdIsNeverReplayed) {
  // Two different calls of one session without ids: the second is not taken for the first.
  const auto first = request("claude", "S", "Bash", "", Json{{"command", "ls"}});
  const auto second = request("claude", "S", "Bash", "", Json{{"command", "rm -rf /"}});
  record_decision_for_replay(rig.state, first, "passthrough");
  EXPECT_EQ(passthrough_size(), 0u);
  rig.state.passthrough_replay->map.emplace(R"(["S",""])", rig.clock.mono());  // a stray entry is never looked up
  EXPECT_EQ(take(second), std::nullopt);
  // The planted entry has age zero, so pruning would not remove it; a lookup by its key would have
  // consumed it.
  EXPECT_EQ(passthrough_size(), 1u);
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(rig.events.events().empty());
}

// The key is a JSON array of source, session, tool and input. Quoting keeps the parts apart:
// joined with "|", both "a|b" with "c" and "a" with "b|c" would read "a|b|c".
TEST(ReasonixKey, UnambiguousWithSortedInput) {
  // Object members are out of order at the top and inside the array. The expected key has them
  // sorted at each depth, while the array keeps its order, since there the order has meaning.
  auto r = request("reasonix", "S", "shell", "t1", Json::parse(R"({"b":1,"a":{"y":[2,{"d":0,"c":null}],"x":"|"}})"));
  EXPECT_EQ(reasonix_request_key(r), R"(["reasonix","S","shell",{"a":{"x":"|","y":[2,{"c":null,"d":0}]},"b":1}])");
  // Absent and null input are the same.
  EXPECT_EQ(reasonix_request_key(request("reasonix", "S", "shell", "t1")), R"(["reasonix","S","shell",null])");
  EXPECT_EQ(reasonix_request_key(request("reasonix", "S", "shell", "t1", Json(nullptr))),
            R"(["reasonix","S","shell",null])");
  // A "|" no longer moves between parts.
  EXPECT_NE(reasonix_request_key(request("reasonix", "a|b", "c", "")),
            reasonix_request_key(request("reasonix", "a", "b|c", "")));
  // The tool_use_id is no part of it.
  EXPECT_EQ(reasonix_request_key(request("reasonix", "S", "shell", "t1")),
            reasonix_request_key(request("reasonix", "S", "shell", "t2")));
}

TEST_F(ReplayTest, ReasonixDecisionRepeatsFor5s) {
  auto r = request("reasonix", "S", "shell", "t1", Json::parse(R"({"cmd":"rm x","cwd":"/w"})"));
  record_decision_for_replay(rig.state, r, "deny");

  // Members in another order, another call id: the same request.
  auto again = request("reasonix", "S", "shell", "t2", Json::parse(R"({"cwd":"/w","cmd":"rm x"})"));
  const auto key = reasonix_request_key(again);
  const std::string deny = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";
  rig.clock.advance(4s);
  auto hit = find_reasonix_decision(rig.state, again.source, key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->to_json(), deny);
  // The age is now 4 s + 999 ms = 4.999 s, still a hit. One more millisecond makes it exactly 5 s,
  // which is a miss, so the limit itself is excluded.
  rig.clock.advance(999ms);  // a hit does not renew the 5 s
  EXPECT_TRUE(find_reasonix_decision(rig.state, again.source, key));
  // Two hits so far, hence two equal lines. Unlike a passthrough entry, this one is not used up by
  // a hit.
  EXPECT_EQ(lines(), (std::vector<Line>(2, {kInfo, "[DEDUP] permission: replay short-circuit source=reasonix key=" +
                                                       key + " behavior=deny"})));
  rig.clock.advance(1ms);
  EXPECT_FALSE(find_reasonix_decision(rig.state, again.source, key));
  // The failed lookup also removed the expired entry.
  EXPECT_EQ(reasonix_size(), 0u);

  // Another input is another request.
  record_decision_for_replay(rig.state, r, "allow");
  auto other = request("reasonix", "S", "shell", "t1", Json::parse(R"({"cmd":"rm y","cwd":"/w"})"));
  EXPECT_FALSE(find_reasonix_decision(rig.state, other.source, reasonix_request_key(other)));
}

// One decision lands in two memories with different keys and lifetimes. Which of them answers
// depends on the call id, and so does the answer: "allow" for the same id, "passthrough" for a new
// one.
TEST_F(ReplayTest, ReasonixPassthroughFeedsBothMemories) {
  auto r = request("reasonix", "S", "shell", "t1", Json{{"cmd", "ls"}});
  record_decision_for_replay(rig.state, r, "passthrough");
  rig.clock.advance(2s);
  // The same call id: the pass-through replay (consulted first) answers "allow".
  EXPECT_EQ(take(r), kAllow);
  // Another call id within 5 s: the Reasonix replay answers "passthrough".
  auto again = r;
  again.tool_use_id = "t2";
  // The passthrough key contains the call id, so "t2" misses there; the Reasonix key leaves it out
  // and still matches below.
  EXPECT_EQ(take(again), std::nullopt);
  auto hit = find_reasonix_decision(rig.state, again.source, reasonix_request_key(again));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->hook_specific_output.decision.behavior, "passthrough");
}

}  // namespace
