// Settling pending approvals by the hook events that /state receives.
#include <gtest/gtest.h>

#include "fakes/run_awaitable.h"
#include "intake/state_approval_cancel.h"
#include "permission/pipeline_rig.h"

using namespace nimbet;
using test::PipelineRig;

namespace {

// Each test here builds a fresh rig, enqueues approvals, runs one hook event through
// settle_approvals_for_event and then checks what became of them. Results are read three ways: the
// behavior on each entry, the log lines captured for one target, and the count of approval
// updates. The first test covers events that leave the queue alone, the second is a table of id
// and tool matches, and the third covers a padded id and an empty queue. The checks directly
// follow run_awaitable, so they rely on the settling being complete when it returns.
constexpr std::string_view kTarget = "app_lib::state_approval_cancel";

// The session defaults to "S", the session the rig's entries settle under in the table test;
// std::nullopt gives an event without one. Id, tool and input are left for the caller to set.
state::RawHookEvent event(std::string source, std::string name, std::optional<std::string> session = "S") {
  state::RawHookEvent e;
  e.source = std::move(source);
  e.event = std::move(name);
  e.session_id = std::move(session);
  return e;
}

TEST(StateSettle, EventsThatNeverSettleTakeNoLockAndWriteNoLine) {
  struct Case {
    std::string source, name;
    // The default lets a row name only source and event; the last row overrides it to test a
    // missing session.
    std::optional<std::string> session = "S";
  };
  for (const Case& c : {
           // Each element spells out Case because a range-for cannot deduce an element type from
           // bare nested braces. The claude-code row depends on the exact source string: the table
           // test has a claude PreToolUse that does reach the queue and writes lines.
           Case{"claude", "PermissionRequest"},
           Case{"kilo", "PostToolUse"},
           Case{"hermes", "PostToolUse"},
           Case{"opencode", "PostToolUse"},
           Case{"openclaw", "PostToolUse"},
           Case{"claude-code", "PreToolUse"},
           Case{"claude", "PostToolUse", std::nullopt},
       }) {
    SCOPED_TRACE(c.source + " " + c.name);
    PipelineRig rig;
    log::Capture cap;
    // The entry shares the event's source and id, so a mismatch there cannot be why it stays
    // pending.
    auto a = rig.enqueue({.id = "t1", .source = c.source});
    auto e = event(c.source, c.name, c.session);
    e.tool_use_id = "t1";
    e.tool_name = "Bash";
    e.tool_input = nlohmann::json{{"command", "rm -rf build"}};
    test::run_awaitable(intake::settle_approvals_for_event(rig.st, e));
    EXPECT_EQ(a->behavior(), std::nullopt);
    // Even the chain line must be absent, which separates an ignored event from one that found
    // nothing to settle.
    EXPECT_TRUE(test::leveled(cap, kTarget).empty());
    EXPECT_EQ(rig.approval_updates(), 0u);
  }
}

TEST(StateSettle, SettlesByIdElseByToolAndTracesEither) {
  // Rows are initialized by position, so the member order must match the table. An empty behavior
  // means t1 stays pending.
  struct Case {
    std::string name;  // for the trace
    std::string source;
    std::string event;
    std::optional<std::string> tool_use_id;
    std::optional<std::string> tool;
    std::vector<std::string> settled;
    std::string behavior;  // of the first entry
    std::vector<std::string> lines;
  };
  const std::string chain = "info [CHAIN] post_state: event=";
  // An id match gives deny and leaves t2 pending, though t2 has the same tool; a match by tool
  // gives allow and takes both. pending_before is 3 because it also counts the entry of session
  // S2. The trace prints the id raw: the two-space id plus the separator makes three spaces before
  // ids=, while a missing id leaves one.
  const std::vector<Case> cases = {
      {"codex PreToolUse by id", "codex", "PreToolUse", "t1", "Bash", {"t1"}, "deny",
       {chain + "PreToolUse session=S pending_before=3",
        "warn [NT_TRACE][approval:deny_origin] origin=state_cancel source=codex event=PreToolUse session=S "
        "state_tool_id=t1 ids=[\"t1\"] pending_before=3",
        "info [CHAIN] post_state: cancelled 1 approval(s): [\"t1\"]",
        "info [CHAIN] post_state: emitted approval:update"}},
      {"PostToolUse matched by id is not also settled by tool", "claude", "PostToolUse", "t1", "Bash", {"t1"}, "deny",
       {chain + "PostToolUse session=S pending_before=3",
        "warn [NT_TRACE][approval:deny_origin] origin=state_cancel source=claude event=PostToolUse session=S "
        "state_tool_id=t1 ids=[\"t1\"] pending_before=3",
        "info [CHAIN] post_state: cancelled 1 approval(s): [\"t1\"]",
        "info [CHAIN] post_state: emitted approval:update"}},
      {"blank id: PostToolUse settles by tool and input", "claude", "PostToolUse", "  ", "Bash", {"t1", "t2"}, "allow",
       {chain + "PostToolUse session=S pending_before=3",
        "warn [NT_TRACE][approval:deny_origin] origin=state_cancel source=claude event=PostToolUse session=S "
        "state_tool_id=   ids=[\"t1\", \"t2\"] pending_before=3",
        "info [CHAIN] post_state: cancelled 2 approval(s): [\"t1\", \"t2\"]",
        "info [CHAIN] post_state: emitted approval:update"}},
      {"no id: PostToolUse settles by tool", "claude", "PostToolUse", std::nullopt, "Bash", {"t1", "t2"}, "allow",
       {chain + "PostToolUse session=S pending_before=3",
        "warn [NT_TRACE][approval:deny_origin] origin=state_cancel source=claude event=PostToolUse session=S "
        "state_tool_id= ids=[\"t1\", \"t2\"] pending_before=3",
        "info [CHAIN] post_state: cancelled 2 approval(s): [\"t1\", \"t2\"]",
        "info [CHAIN] post_state: emitted approval:update"}},
      {"unknown id, not PostToolUse: skip trace", "claude", "PreToolUse", "zz", "Bash", {}, "",
       {chain + "PreToolUse session=S pending_before=3",
        "info [NT_TRACE][approval:state_cancel_skip] source=claude event=PreToolUse session=S state_tool_id=zz "
        "pending_before=3 reason=no_matching_tool_id"}},
      {"PostToolUse without a tool", "claude", "PostToolUse", std::nullopt, std::nullopt, {}, "",
       {chain + "PostToolUse session=S pending_before=3",
        "info [NT_TRACE][approval:state_cancel_skip] source=claude event=PostToolUse session=S state_tool_id= "
        "pending_before=3 reason=no_matching_tool_id"}},
      {"another tool", "claude", "PostToolUse", std::nullopt, "Write", {}, "",
       {chain + "PostToolUse session=S pending_before=3",
        "info [NT_TRACE][approval:state_cancel_skip] source=claude event=PostToolUse session=S state_tool_id= "
        "pending_before=3 reason=no_matching_tool_id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRig rig;
    log::Capture cap;
    auto t1 = rig.enqueue({.id = "t1"});
    auto t2 = rig.enqueue({.id = "t2"});
    // Settling must compare the session as well as the id, or this entry would go along with t1.
    auto other = rig.enqueue({.id = "t1", .session = "S2"});  // same id, other session
    auto e = event(c.source, c.event);
    e.tool_use_id = c.tool_use_id;
    e.tool_name = c.tool;
    e.tool_input = nlohmann::json{{"command", "rm -rf build"}};
    test::run_awaitable(intake::settle_approvals_for_event(rig.st, e));
    EXPECT_EQ(test::leveled(cap, kTarget), c.lines);
    // The string is wrapped in an optional because std::nullopt and a plain string have no common
    // type for the conditional.
    EXPECT_EQ(t1->behavior(), c.behavior.empty() ? std::nullopt : std::optional<std::string>(c.behavior));
    EXPECT_EQ(other->behavior(), std::nullopt);
    // One update covers the whole batch: settling t1 and t2 together still counts 1.
    EXPECT_EQ(rig.approval_updates(), c.settled.empty() ? 0u : 1u);
    // Only the size of settled is used here, for example 3 - 2 = 1 left after a match by tool; the
    // ids themselves are checked through the expected log lines.
    EXPECT_EQ(rig.pending_ids().size(), 3u - c.settled.size());
  }
}

TEST(StateSettle, TheIdIsMatchedUntrimmedAndAnEmptyQueueWritesOnlyTheChainLine) {
  {
    PipelineRig rig;
    auto padded = rig.enqueue({.id = " t1 "});
    auto plain = rig.enqueue({.id = "t1"});
    auto e = event("claude", "PreToolUse");
    // Trimming this id would settle plain instead of padded. PreToolUse with no tool name keeps a
    // match by tool out of the result.
    e.tool_use_id = " t1 ";
    test::run_awaitable(intake::settle_approvals_for_event(rig.st, e));
    EXPECT_EQ(padded->behavior(), "deny");
    EXPECT_EQ(plain->behavior(), std::nullopt);
  }
  {
    // Nothing is enqueued, so the id and tool have nothing to match. Unlike the unmatched rows of
    // the table, which have 3 pending, no skip trace is expected after the chain line.
    PipelineRig rig;
    log::Capture cap;
    auto e = event("claude", "PostToolUse");
    e.tool_use_id = "t1";
    e.tool_name = "Bash";
    test::run_awaitable(intake::settle_approvals_for_event(rig.st, e));
    EXPECT_EQ(test::leveled(cap, kTarget),
              std::vector<std::string>{"info [CHAIN] post_state: event=PostToolUse session=S pending_before=0"});
  }
}

}  // namespace
