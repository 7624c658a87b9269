// The web UI's approval commands, called as the command bridge calls them.
#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/run_awaitable.h"
#include "permission/approval_commands_ui.h"
#include "pipeline_rig.h"

using namespace nimbet;
using permission::kApprovalCommandsLogTarget;
using test::PipelineRig;
using test::run_awaitable;

namespace {

// The helpers drive each command to its end before returning, so a test can read results, log
// lines and notices straight after a call.
class Commands : public ::testing::Test {
 protected:
  PipelineRig rig;
  log::Capture cap;

  bool resolve(const std::string& id, const std::string& decision) {
    return run_awaitable(permission::approval_resolve(*rig.app, *rig.approvals, *rig.ble, *rig.engine, id, decision));
  }
  std::vector<std::string> approve_all() {
    return run_awaitable(permission::approval_approve_all(*rig.app, *rig.approvals, *rig.ble, *rig.engine));
  }
  std::vector<std::string> deny_all() {
    return run_awaitable(permission::approval_deny_all(*rig.app, *rig.approvals, *rig.ble, *rig.engine));
  }
  std::vector<std::string> lines() const { return test::leveled(cap, kApprovalCommandsLogTarget); }
  // Counts the payload traces tagged for a settled command. A trace stands for a try and not for a
  // delivery: with two sends of which the second fails, the count is 2.
  std::size_t notice_traces() const {
    std::size_t n = 0;
    for (const auto& t : cap.texts("app_lib::http_payload"))
      if (t.find("[desktop_ble:approval_command_resolved]") != std::string::npos) ++n;
    return n;
  }
};

// The notice text with its "ts" checked against the clock and taken out.
std::string without_ts(nlohmann::json notice, int64_t now) {
  // The argument is a copy, so taking "ts" out leaves the caller's notice whole. A notice without
  // "ts" fails here too, as operator[] then adds a null that does not equal now.
  EXPECT_EQ(notice["ts"], now);
  notice.erase("ts");
  return notice.dump();
}

TEST_F(Commands, ResolveHandsTheDecisionOnUnchangedOnce) {
  rig.link_up();
  // Only the exact text "deny" brings the extra warning; "Deny" is passed on like other text,
  // which is why both are in the list.
  for (const std::string decision : {"allow", "deny", "answer:1", "Deny"}) {
    SCOPED_TRACE(decision);
    // One rig serves all four rounds, so lines and events are wiped before each. The notices are
    // not, hence the count kept in before.
    cap.clear();
    rig.events.clear();
    auto before = rig.notices().size();
    auto answer = rig.enqueue({.id = "t1"});
    EXPECT_TRUE(resolve("t1", decision));
    EXPECT_FALSE(resolve("t1", decision));
    EXPECT_EQ(answer->behavior(), decision);
    EXPECT_EQ(rig.approval_updates(), 1u);
    auto phone = rig.notices();
    ASSERT_EQ(phone.size(), before + 1);
    EXPECT_EQ(phone.back()["decision"], decision);

    std::vector<std::string> expected = {"info [NT_TRACE][approval:command_resolve] origin=desktop_command id=t1 decision=" +
                                         decision};
    if (decision == "deny") expected.push_back("warn [NT_TRACE][approval:deny_origin] origin=desktop_command_resolve id=t1");
    auto twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(lines(), twice) << "both calls trace, the second finds nothing";
  }
}

TEST_F(Commands, ResolveOfAnIdNotPendingEmitsAndSendsNothing) {
  // With the link up, an empty notice list shows that nothing was sent, and not that the phone was
  // out of reach.
  rig.link_up();
  rig.enqueue({.id = "other"});
  EXPECT_FALSE(resolve("t1", "deny"));
  // The two traces report the request as it came in, so they appear although the id matches no
  // entry.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "info [NT_TRACE][approval:command_resolve] origin=desktop_command id=t1 decision=deny",
                         "warn [NT_TRACE][approval:deny_origin] origin=desktop_command_resolve id=t1"}));
  EXPECT_EQ(rig.approval_updates(), 0u);
  EXPECT_TRUE(rig.notices().empty());
  EXPECT_EQ(rig.pending_ids(), std::vector<std::string>{"other"});
}

// An id is not unique in the queue. Each resolve settles one entry, the one that has waited
// longest, so the second call is needed to reach session B.
TEST_F(Commands, TwoEntriesWithOneIdAreSettledOldestFirst) {
  auto older = rig.enqueue({.id = "t1", .session = "A"});
  auto newer = rig.enqueue({.id = "t1", .session = "B"});
  EXPECT_TRUE(resolve("t1", "allow"));
  EXPECT_EQ(older->behavior(), "allow");
  EXPECT_EQ(newer->behavior(), std::nullopt);
  EXPECT_TRUE(resolve("t1", "deny"));
  EXPECT_EQ(newer->behavior(), "deny");
}

TEST_F(Commands, AllCommandsSettleEveryEntryOldestFirstWithOneEventAndANoticeEach) {
  struct Case {
    std::string name;
    std::string decision;
  };
  for (const Case& c : {Case{"approve_all", "allow"}, Case{"deny_all", "deny"}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rig and leaves the fixture's unused, so the event and notice counts
    // below start from zero.
    PipelineRig r;
    r.link_up();
    auto a = r.enqueue({.id = "a"});
    // The three entries differ in what the notices must carry: b has its own session and no cwd,
    // which becomes null, and d has a source with no badge, which gives an empty src_abbr.
    auto b = r.enqueue({.id = "b", .session = "S2", .cwd = std::nullopt});
    auto d = r.enqueue({.id = "d", .source = "mystery"});
    auto ids = c.name == "approve_all"
                   ? run_awaitable(permission::approval_approve_all(*r.app, *r.approvals, *r.ble, *r.engine))
                   : run_awaitable(permission::approval_deny_all(*r.app, *r.approvals, *r.ble, *r.engine));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d"}));
    for (const auto& answer : {a, b, d}) EXPECT_EQ(answer->behavior(), c.decision);
    EXPECT_EQ(r.approval_updates(), 1u);
    auto phone = r.notices();
    ASSERT_EQ(phone.size(), 3u);
    const int64_t now = r.clock.wall_ms();
    // The part that the three texts share. It opens with a comma because "decision" sorts just
    // before "event".
    const std::string tail = R"(,"event":"PermissionResolved","msg":null,)";
    EXPECT_EQ(without_ts(phone[0], now), R"({"cmd":"Bash","cwd":"/w","decision":")" + c.decision + "\"" + tail +
                                             R"("session_id":"S","src":"claude","src_abbr":"CC","state":"working","tool_use_id":"a"})");
    EXPECT_EQ(without_ts(phone[1], now), R"({"cmd":"Bash","cwd":null,"decision":")" + c.decision + "\"" + tail +
                                             R"("session_id":"S2","src":"claude","src_abbr":"CC","state":"working","tool_use_id":"b"})");
    EXPECT_EQ(without_ts(phone[2], now), R"({"cmd":"Bash","cwd":"/w","decision":")" + c.decision + "\"" + tail +
                                             R"("session_id":"S","src":"mystery","src_abbr":"","state":"working","tool_use_id":"d"})");
    EXPECT_TRUE(r.pending_ids().empty());
  }
}

TEST_F(Commands, NoticesAreCompactLinesWithSortedKeys) {
  rig.link_up();
  rig.enqueue({.id = "t1"});
  ASSERT_TRUE(resolve("t1", "allow"));
  std::vector<std::string> lines;
  // Works on the raw text, since parsing would hide spacing, key order and the closing line feed.
  // "ts" comes last because "tool_use_id" sorts before it.
  for (const auto& l : rig.phone_lines())
    if (l.find("PermissionResolved") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"cmd":"Bash","cwd":"/w","decision":"allow","event":"PermissionResolved","msg":null,)"
                      R"("session_id":"S","src":"claude","src_abbr":"CC","state":"working","tool_use_id":"t1","ts":)" +
                          std::to_string(rig.clock.wall_ms()) + "}\n");
}

TEST_F(Commands, OnAnEmptyQueueTheAllCommandsReturnNothingAndDoNothing) {
  rig.link_up();
  EXPECT_TRUE(approve_all().empty());
  // Checked before deny_all runs, because that command writes its warning even when there is
  // nothing to deny, while approve_all writes nothing.
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(deny_all().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"warn [NT_TRACE][approval:deny_origin] origin=desktop_command_deny_all"});
  EXPECT_EQ(rig.approval_updates(), 0u);
  EXPECT_TRUE(rig.notices().empty());
  // to_json keeps its own order, total before items; sorted keys would put items first.
  EXPECT_EQ(permission::approval_snapshot(*rig.approvals).to_json().dump(), R"({"total":0,"items":[]})");
}

TEST_F(Commands, TheBadgeComesFromTheFileReadAtEachCall) {
  rig.link_up();
  auto configs = PipelineRig::default_configs();
  // The change goes into the file alone; the copy the rig holds keeps its old badge, so the two
  // can be told apart.
  configs.tools["claude"].display.abbreviation = "XY";
  ASSERT_TRUE(tools::save_tool_configs(rig.tool_configs->file(), configs));
  rig.enqueue({.id = "t1"});
  ASSERT_TRUE(resolve("t1", "allow"));
  EXPECT_EQ(rig.notices().back()["src_abbr"], "XY") << "the file, not the shared copy (CC)";

  std::filesystem::remove(rig.tool_configs->file());
  rig.enqueue({.id = "t2"});
  ASSERT_TRUE(resolve("t2", "allow"));
  EXPECT_EQ(rig.notices().back()["src_abbr"], tools::default_tool_display()["claude"].display.abbreviation)
      << "no file: the defaults";
}

TEST_F(Commands, AnUnreachablePhoneGetsNoNoticeAndAFailedSendDropsTheRest) {
  // Unreachable: nothing built, nothing traced, the command still settles.
  auto a = rig.enqueue({.id = "a"});
  EXPECT_EQ(approve_all(), std::vector<std::string>{"a"});
  EXPECT_EQ(a->behavior(), "allow");
  EXPECT_EQ(notice_traces(), 0u);
  EXPECT_EQ(rig.approval_updates(), 1u);

  // The first failure ends the call.
  rig.link_up();
  rig.enqueue({.id = "b"});
  rig.enqueue({.id = "c"});
  rig.enqueue({.id = "d"});
  // One result for each send in turn: nullopt lets b through and the text is the error for c.
  // Nothing is scripted for d because no third send may happen.
  rig.script_sends({std::nullopt, std::string("write failed")});
  cap.clear();
  EXPECT_EQ(deny_all(), (std::vector<std::string>{"b", "c", "d"}));
  auto phone = rig.notices();
  // A failed send is still recorded, so the count is 2 and c stands at index 1. The entry a left
  // no notice, the phone being out of reach then.
  ASSERT_EQ(phone.size(), 2u) << "b sent, c failed, d never tried";
  EXPECT_EQ(phone[1]["tool_use_id"], "c");
  // Only the sending stops at the failure. All three ids were returned above, so d is settled
  // although its notice is lost.
  EXPECT_EQ(lines(), (std::vector<std::string>{"warn [NT_TRACE][approval:deny_origin] origin=desktop_command_deny_all",
                                               "warn send approval decision failed id=c error=write failed"}));
  EXPECT_EQ(notice_traces(), 2u);
}

}  // namespace

TEST_F(Commands, ThePhonesDecisions) {
  auto phone_says = [&](PipelineRig& r, const std::string& id, const std::string& decision) {
    run_awaitable(permission::phone_approval_response(*r.app, *r.approvals, *r.ble, *r.engine, id, decision));
  };
  {
    // Exactly "allow_all": everything pending, reported as "allow", then the state without one.
    PipelineRig r;
    r.link_up();
    auto a = r.enqueue({.id = "a"});
    auto b = r.enqueue({.id = "b"});
    auto d = r.enqueue({.id = "d"});
    // The id matches no entry and plays no part when the decision is "allow_all".
    phone_says(r, "ignored", "allow_all");
    for (const auto& answer : {a, b, d}) EXPECT_EQ(answer->behavior(), "allow");
    EXPECT_EQ(r.approval_updates(), 1u);
    auto notices = r.notices();
    ASSERT_EQ(notices.size(), 3u);
    for (const auto& n : notices) EXPECT_EQ(n["decision"], "allow");
    auto all = r.phone();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_TRUE(!all.back().contains("prompt") || all.back()["prompt"].is_null());
  }
  {
    // Any other text goes unchanged to the given id only; "deny" is traced whether pending or not.
    PipelineRig r;
    r.link_up();
    auto a = r.enqueue({.id = "a"});
    auto b = r.enqueue({.id = "b"});
    log::Capture cap;
    // The match is on exact case, so this text is an ordinary decision for a alone and b stays
    // pending.
    phone_says(r, "a", "Allow_All");
    EXPECT_EQ(a->behavior(), "Allow_All");
    EXPECT_EQ(b->behavior(), std::nullopt);
    phone_says(r, "zz", "deny");
    EXPECT_EQ(cap.texts("app_lib::ios_command_dispatcher"),
              (std::vector<std::string>{"[NT_TRACE][approval:ble_response] id=a decision=Allow_All",
                                        "[NT_TRACE][approval:ble_response] id=zz decision=deny",
                                        "[NT_TRACE][approval:deny_origin] origin=ble_approval_response id=zz"}));
    EXPECT_EQ(r.approval_updates(), 1u);
    EXPECT_EQ(r.pending_ids(), std::vector<std::string>{"b"});
  }
}
