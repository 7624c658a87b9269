/*
 * Tests the approval queue, whose entries carry a creation time, a deadline and a responder, and
 * leave by a decision, a cancel, a match with a tool call, an eviction or a timeout. Whatever the
 * way out, the waiting side is answered once, and the calls that can settle several entries return
 * their ids, oldest first. The fixture keeps the receiving ends, so a test can compare the answers
 * with those ids and with the log. Moving the clock settles nothing by itself; expired entries
 * stay listed until timeout_sweep runs. SharedApprovalQueue wraps the queue in a lock for the test
 * with several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/json_write.h"
#include "core/log.h"
#include "permission/approval_queue.h"

using namespace nimbet;
using namespace nimbet::permission;
using namespace std::chrono_literals;

namespace {

// Records what the waiting side receives.
struct FakeReceiver final : AnswerReceiver {
  std::vector<std::string> got;
  int closed_count = 0;
  void receive(std::string behavior) override { got.push_back(std::move(behavior)); }
  void closed() override { ++closed_count; }
};

using Line = std::pair<spdlog::level::level_enum, std::string>;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

class QueueTest : public ::testing::Test {
 protected:
  ManualClock clock;
  ApprovalQueue queue{clock};
  // These pointers keep the receivers alive; a responder does not. Adding the same id and session
  // again puts a new receiver in place of the old one, so got() then speaks of the newer entry
  // alone.
  std::map<std::string, std::shared_ptr<FakeReceiver>> receivers;  // by "id@session"
  log::Capture capture;

  // Builds an entry without queueing it, for tests that change it first or use a queue of their
  // own. The times come from the same clock as the queue, or ages and expiry would not fit
  // together.
  PendingApproval entry(const std::string& id, const std::string& session, nlohmann::json input = nullptr,
                        std::string tool = "Bash", std::string source = "claude", TimeoutDuration timeout = {10, 0}) {
    auto r = std::make_shared<FakeReceiver>();
    receivers[id + "@" + session] = r;
    PendingApproval e{.id = id, .session_id = session, .source = std::move(source), .tool_name = std::move(tool),
                      .tool_input = std::move(input)};
    e.created_at = clock.mono();
    e.deadline = saturating_deadline(e.created_at, timeout);
    e.responder = Responder(r);
    return e;
  }
  void add(const std::string& id, const std::string& session, nlohmann::json input = nullptr,
           std::string tool = "Bash", std::string source = "claude", TimeoutDuration timeout = {10, 0}) {
    queue.enqueue(entry(id, session, std::move(input), std::move(tool), std::move(source), timeout));
  }
  std::vector<std::string> got(const std::string& id, const std::string& session) {
    return receivers.at(id + "@" + session)->got;
  }
  std::vector<Line> lines() {
    std::vector<Line> out;
    for (const auto& e : capture.entries())
      if (e.target == kApprovalQueueLogTarget) out.emplace_back(e.level, e.text);
    return out;
  }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& e : queue.pending()) ids.push_back(e.id + "@" + e.session_id);
    return ids;
  }
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(QueueTest, ResolveSettlesOnceAndTraces) {
  add("t1", "s1");
  add("t2", "s1");
  EXPECT_FALSE(queue.resolve("nope", "allow"));
  EXPECT_TRUE(lines().empty());

  EXPECT_TRUE(queue.resolve("t1", "deny"));
  EXPECT_FALSE(queue.resolve("t1", "allow"));
  EXPECT_TRUE(queue.resolve("t2", "Deny"));
  EXPECT_EQ(got("t1", "s1"), Ids{"deny"});
  EXPECT_EQ(got("t2", "s1"), Ids{"Deny"});  // any text passes through unchanged
  // Each settled entry leaves an info line, and the exact text "deny" a warning after it; "Deny"
  // gets the info line alone.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {kInfo, "[NT_TRACE][approval:resolve] id=t1 source=claude session=s1 tool=Bash behavior=deny"},
                         {kWarn, "[NT_TRACE][approval:deny_origin] origin=queue_resolve id=t1 source=claude session=s1 "
                                 "tool=Bash"},
                         {kInfo, "[NT_TRACE][approval:resolve] id=t2 source=claude session=s1 tool=Bash behavior=Deny"},
                     }));
  EXPECT_EQ(queue.pending_count(), 0u);
}

TEST_F(QueueTest, GoneReceiverDropsTheTextButTheEntryIsSettled) {
  add("t1", "s1");
  receivers.clear();  // the waiting request has ended
  // The result says that the entry was found and taken out, not that somebody received the answer.
  EXPECT_TRUE(queue.resolve("t1", "allow"));
  EXPECT_EQ(queue.pending_count(), 0u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(QueueTest, FullQueueEvictsTheOldestWithDeny) {
  for (int i = 0; i < 50; ++i) add("t" + std::to_string(i), "s");
  capture.clear();
  // The queue holds t0 to t49, the default limit of 50, so the newcomer pushes out t0. The count
  // was 50 before and is 50 after.
  add("new", "s2");
  EXPECT_EQ(got("t0", "s"), Ids{"deny"});
  EXPECT_EQ(queue.pending_count(), 50u);
  EXPECT_EQ(queue.pending().front().id, "t1");
  EXPECT_EQ(queue.pending().back().id, "new");
  // An eviction writes this warning alone, without the resolve lines that the cancel calls and
  // deny_all add for each entry.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {kWarn, "[NT_TRACE][approval:deny_origin] origin=queue_full_eviction id=t0 source=claude "
                                 "session=s tool=Bash pending_before=50 max_queue_size=50"},
                     }));
  for (int i = 1; i < 50; ++i) EXPECT_TRUE(got("t" + std::to_string(i), "s").empty());
}

TEST_F(QueueTest, ZeroMaxQueueSizeStillHoldsOne) {
  ApprovalSettings s = ApprovalSettings::defaults();
  // A limit of 0 works as 1: were it taken as written, the queue could hold no entry. Here b
  // pushes out a.
  s.max_queue_size = 0;
  ApprovalQueue q(clock, s);
  q.enqueue(entry("a", "s"));
  q.enqueue(entry("b", "s"));
  EXPECT_EQ(q.pending_count(), 1u);
  EXPECT_EQ(got("a", "s"), Ids{"deny"});
}

TEST_F(QueueTest, SelectionsTakeOldestFirst) {
  add("dup", "A");
  add("x", "B");
  add("dup", "B");
  add("y", "A");
  // resolve takes the older of two equal ids
  EXPECT_TRUE(queue.resolve("dup", "allow"));
  EXPECT_EQ(got("dup", "A"), Ids{"allow"});
  EXPECT_TRUE(got("dup", "B").empty());

  // The queue is now x@B, dup@B, y@A, dup@A. The cancel below must pass over the older dup@B,
  // because both id and session have to match.
  add("dup", "A");  // a newer one of session A again
  capture.clear();
  EXPECT_EQ(queue.cancel_by_id_for_session("dup", "A"), Ids{"dup"});
  EXPECT_EQ(got("dup", "A"), Ids{"deny"});
  EXPECT_TRUE(got("dup", "B").empty());
  EXPECT_EQ(pending_ids(), (Ids{"x@B", "dup@B", "y@A"}));
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {kWarn, "[NT_TRACE][approval:deny_origin] origin=cancel_by_id_for_session session=A id=dup"},
                         {kInfo, "[NT_TRACE][approval:resolve] id=dup source=claude session=A tool=Bash behavior=deny"},
                         {kWarn, "[NT_TRACE][approval:deny_origin] origin=queue_resolve id=dup source=claude "
                                 "session=A tool=Bash"},
                     }));

  capture.clear();
  // One matching half is not enough: no entry belongs to session C, and y is an entry of A.
  EXPECT_TRUE(queue.cancel_by_id_for_session("dup", "C").empty());
  EXPECT_TRUE(queue.cancel_by_id_for_session("y", "B").empty());
  EXPECT_TRUE(queue.cancel_by_session("nobody").empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(QueueTest, CancelBySessionListsEscapedIdsInQueueOrder) {
  add("a\"1", "S");
  add("other", "T");
  add("b\\2", "S");
  add("c", "S");
  capture.clear();
  EXPECT_EQ(queue.cancel_by_session("S"), (Ids{"a\"1", "b\\2", "c"}));
  EXPECT_EQ(pending_ids(), Ids{"other@T"});
  const auto l = lines();
  // One warning for the call, then an info line and a deny warning for each of three entries: 1 +
  // 3 * 2 = 7. Ids are quoted and escaped in the list, while the lines per entry print them raw.
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0], Line(kWarn, R"([NT_TRACE][approval:deny_origin] origin=cancel_by_session session=S ids=["a\"1", "b\\2", "c"])"));
  EXPECT_EQ(l[1].second, "[NT_TRACE][approval:resolve] id=a\"1 source=claude session=S tool=Bash behavior=deny");
  EXPECT_EQ(l[3].second, "[NT_TRACE][approval:resolve] id=b\\2 source=claude session=S tool=Bash behavior=deny");
  for (const auto& k : {"a\"1@S", "b\\2@S", "c@S"}) EXPECT_EQ(receivers.at(k)->got, Ids{"deny"});
}

TEST_F(QueueTest, ApproveAllAndDenyAll) {
  EXPECT_TRUE(queue.approve_all().empty());
  EXPECT_TRUE(queue.deny_all().empty());
  EXPECT_TRUE(lines().empty());

  add("a", "s");
  add("b", "t");
  EXPECT_EQ(queue.approve_all(), (Ids{"a", "b"}));
  EXPECT_EQ(got("a", "s"), Ids{"allow"});
  EXPECT_EQ(lines().size(), 2u);  // two resolve lines, nothing else

  add("c", "s");
  add("d", "t");
  capture.clear();
  EXPECT_EQ(queue.deny_all(), (Ids{"c", "d"}));
  const auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], Line(kWarn, R"([NT_TRACE][approval:deny_origin] origin=deny_all ids=["c", "d"] pending_before=2)"));
  EXPECT_EQ(l[1].first, kInfo);
  EXPECT_EQ(l[4].second, "[NT_TRACE][approval:deny_origin] origin=queue_resolve id=d source=claude session=t tool=Bash");
  EXPECT_EQ(queue.pending_count(), 0u);
}

TEST_F(QueueTest, SettleForToolComparesInputsStrictly) {
  const auto parse = [](const char* s) { return nlohmann::json::parse(s); };
  add("one", "S", parse(R"({"command":"ls","opts":{"a":1,"b":[true,null]}})"));
  add("float", "S", parse(R"({"command":"ls","opts":{"a":1.0,"b":[true,null]}})"));
  add("other_session", "T", parse(R"({"command":"ls","opts":{"a":1,"b":[true,null]}})"));
  add("other_tool", "S", parse(R"({"command":"ls","opts":{"a":1,"b":[true,null]}})"), "Read");
  // Same content as "one" with the keys in another order. Objects are compared by key, so both
  // match, while 1.0 in "float" is not the integer 1.
  add("two", "S", parse(R"({"opts":{"b":[true,null],"a":1},"command":"ls"})"));
  capture.clear();

  // Built in code: 1 is a signed integer here, an unsigned one in the parsed entries.
  const nlohmann::json probe = {{"command", "ls"}, {"opts", {{"b", {true, nullptr}}, {"a", 1}}}};
  EXPECT_EQ(queue.settle_for_tool("S", "Bash", probe), (Ids{"one", "two"}));
  EXPECT_EQ(got("one", "S"), Ids{"allow"});
  EXPECT_TRUE(got("float", "S").empty());
  EXPECT_EQ(pending_ids(), (Ids{"float@S", "other_session@T", "other_tool@S"}));
  EXPECT_EQ(lines().front(),
            Line(kInfo, R"([NT_TRACE][approval:settled_for_tool] session=S tool=Bash ids=["one", "two"])"));
  EXPECT_EQ(lines().size(), 3u);

  capture.clear();
  EXPECT_TRUE(queue.settle_for_tool("S", "Bash", parse(R"({"command":"ls"})")).empty());
  EXPECT_TRUE(lines().empty());
}

TEST(JsonStrictEqual, Table) {
  using J = nlohmann::json;
  struct Case {
    J a, b;
    bool want;
  };
  // The library's own == finds 1 equal to 1.0, and it turns an unsigned value into a signed one,
  // so the largest uint64_t would equal -1. The strict comparison must tell these apart, yet still
  // accept 1u and 1, which differ only in how they are stored.
  const std::vector<Case> cases = {
      {J(1), J(1.0), false},          {J(1u), J(1), true},          {J(-1), J(-1), true},
      {J(-1), J(1u), false},          {J(1.5), J(1.5), true},       {J(nullptr), J(nullptr), true},
      {J(nullptr), J::object(), false}, {J::array(), J::object(), false}, {J("1"), J(1), false},
      {J(true), J(1), false},         {J::array({1, 2}), J::array({2, 1}), false},
      {J::array({1, 2}), J::array({1, 2}), true}, {J{{"a", 1}}, J{{"a", 1}, {"b", 2}}, false},
      {J(std::numeric_limits<uint64_t>::max()), J(-1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_strict_equal(c.a, c.b), c.want) << c.a.dump() << " vs " << c.b.dump();
}

TEST(ApprovalResponder, SendsOnceAndClosesWhenDroppedUnsent) {
  auto r = std::make_shared<FakeReceiver>();
  {
    // The move hands the duty to answer over to moved. Were the emptied responder to close as
    // well, the count would be 2.
    Responder unsent(r);
    Responder moved = std::move(unsent);
  }
  EXPECT_EQ(r->closed_count, 1);
  {
    Responder once(r);
    EXPECT_TRUE(once.send("allow"));
    // A responder answers once. Having sent, it does not call closed() when it is dropped, so the
    // count stays at the 1 from the block above.
    EXPECT_FALSE(once.send("deny"));
  }
  EXPECT_EQ(r->got, Ids{"allow"});
  EXPECT_EQ(r->closed_count, 1);
  Responder gone;
  {
    auto short_lived = std::make_shared<FakeReceiver>();
    // The responder holds no ownership, so the receiver dies with short_lived at the end of this
    // block and the later send reports false.
    gone = Responder(short_lived);
  }
  EXPECT_FALSE(gone.send("allow"));
}

TEST_F(QueueTest, SnapshotJsonAndAges) {
  EXPECT_EQ(json::compact(queue.snapshot().to_json()), R"({"total":0,"items":[]})");

  auto e = entry("t1", "s1", nlohmann::json::parse(R"({"z":1,"a":[1.0]})"));
  e.cwd = "/w";
  e.risk_level = RiskLevel::High;
  queue.enqueue(std::move(e));
  add("t2", "s2", nullptr, "Read", "codex", {0, 0});
  // 2900 ms are reported as 2 whole seconds; fractions are dropped and not rounded.
  clock.advance(2900ms);
  // Created after the advance, hence the age of 0. Its timeout is one nanosecond short of 601 s
  // and still shows as 600.
  add("t3", "s3", nullptr, "Read", "codex", {600, 999'999'999});

  const auto snap = queue.snapshot();
  EXPECT_EQ(snap.total, 3u);
  EXPECT_EQ(json::compact(snap.items[0].to_json()),
            R"({"id":"t1","session_id":"s1","source":"claude","tool_name":"Bash","tool_input":{"a":[1.0],"z":1},)"
            R"("cwd":"/w","transcript_path":null,"risk_level":"high","elapsed_secs":2,"timeout_secs":10})");
  // deadline equal to creation; already expired but still listed
  EXPECT_EQ(snap.items[1].timeout_secs, 0u);
  EXPECT_EQ(snap.items[1].elapsed_secs, 2u);
  EXPECT_EQ(snap.items[2].elapsed_secs, 0u);
  EXPECT_EQ(snap.items[2].timeout_secs, 600u);
  EXPECT_EQ(json::compact(snap.to_json()).substr(0, 20), R"({"total":3,"items":[)");

  // The snapshot owns its copies.
  queue.approve_all();
  EXPECT_EQ(snap.items.size(), 3u);
  EXPECT_EQ(snap.items[0].id, "t1");
}

namespace {
// Moves one second forward on every monotonic reading.
class TickingClock final : public Clock {
 public:
  int64_t wall_ms() const override { return 0; }
  // Each reading returns the count and then raises it, so two readings are never equal. The method
  // is const, which is why ticks_ is mutable.
  Mono mono() const override { return Mono(std::chrono::seconds(ticks_++)); }

 private:
  mutable std::atomic<int64_t> ticks_{1000};
};
}  // namespace

TEST(ApprovalSnapshot, OneReadingOfNowForAllItems) {
  TickingClock clock;
  ApprovalQueue q(clock);
  const auto created = Clock::Mono(std::chrono::seconds(10));
  for (const char* id : {"a", "b", "c"}) {
    PendingApproval e{.id = id, .session_id = "s", .source = "claude", .tool_name = "Bash"};
    e.created_at = created;
    e.deadline = saturating_deadline(created, {10, 0});
    q.enqueue(std::move(e));
  }
  const auto snap = q.snapshot();
  ASSERT_EQ(snap.items.size(), 3u);
  // Had every item read the clock for itself, the first and third ages would be 2 s apart.
  EXPECT_EQ(snap.items[0].elapsed_secs, snap.items[2].elapsed_secs);
}

TEST_F(QueueTest, SweepAppliesEachToolsTimeoutAction) {
  // Actions are looked up by canonical tool id, so this one also applies to the entry whose source
  // is "Claude Code".
  queue.set_tool_timeout_action("claude", TimeoutAction::PassToClient);
  queue.set_tool_timeout_action("codex", TimeoutAction::Allow);
  add("p", "s", nullptr, "Bash", "Claude Code", {2, 0});   // canonical id claude
  add("a", "s", nullptr, "Bash", "codex", {2, 0});
  add("d", "s", nullptr, "Bash", "qwen", {2, 0});          // no entry: deny
  add("later", "s", nullptr, "Bash", "qwen", {2, 1});      // one nanosecond later than the others
  // Its deadline passes first, but it has been decided by then, so the sweep has nothing to settle
  // and the answer stays "allow".
  add("decided", "s", nullptr, "Bash", "qwen", {1, 0});
  EXPECT_TRUE(queue.resolve("decided", "allow"));
  capture.clear();

  clock.advance(1999ms);
  EXPECT_TRUE(queue.timeout_sweep().empty());
  EXPECT_TRUE(lines().empty());

  clock.advance(1ms);  // now equals the deadline: expired
  EXPECT_EQ(queue.timeout_sweep(), (Ids{"p", "a", "d"}));
  EXPECT_EQ(got("p", "s"), Ids{"passthrough"});
  EXPECT_EQ(got("a", "s"), Ids{"allow"});
  EXPECT_EQ(got("d", "s"), Ids{"deny"});
  EXPECT_EQ(got("decided", "s"), Ids{"allow"});
  EXPECT_EQ(pending_ids(), Ids{"later@s"});
  // For a timeout to deny, the warning with origin=timeout stands in for the approval:timeout
  // line, and the normal resolve lines follow. The other two actions write the info line.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {kInfo, "[NT_TRACE][approval:timeout] id=p source=Claude Code behavior=passthrough"},
                         {kInfo, "[NT_TRACE][approval:resolve] id=p source=Claude Code session=s tool=Bash "
                                 "behavior=passthrough"},
                         {kInfo, "[NT_TRACE][approval:timeout] id=a source=codex behavior=allow"},
                         {kInfo, "[NT_TRACE][approval:resolve] id=a source=codex session=s tool=Bash behavior=allow"},
                         {kWarn, "[NT_TRACE][approval:deny_origin] origin=timeout id=d source=qwen session=s tool=Bash "
                                 "timeout_action=deny"},
                         {kInfo, "[NT_TRACE][approval:resolve] id=d source=qwen session=s tool=Bash behavior=deny"},
                         {kWarn, "[NT_TRACE][approval:deny_origin] origin=queue_resolve id=d source=qwen session=s "
                                 "tool=Bash"},
                     }));
  clock.advance(1ns);
  EXPECT_EQ(queue.timeout_sweep(), Ids{"later"});
}

TEST(DeadlineSaturation, Helpers) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  const Clock::Mono created = Clock::Mono(std::chrono::seconds(1000));
  struct Case {
    TimeoutDuration timeout;
    bool mono_clamped;
    int64_t ms;
  };
  // Monotonic time counts nanoseconds in an int64_t, up to about 9'223'372'036.85 s. From a start
  // at 1000 s, 9'223'371'036 s still fit and one more second does not. The two results clamp
  // separately: 9'223'371'037 s has a clamped deadline, yet its milliseconds are exact.
  const std::vector<Case> cases = {
      {{600, 0}, false, 600'000},
      {{0, 999'999'999}, false, 999},
      {{9'223'371'036, 0}, false, 9'223'371'036'000},          // just fits in nanoseconds past 1000 s
      {{9'223'371'037, 0}, true, 9'223'371'037'000},           // one second more does not
      {{9'223'372'036'854'775, 807'000'000}, true, kI64Max},   // milliseconds exactly at the limit
      {{9'223'372'036'854'776, 0}, true, kI64Max},             // milliseconds pass the limit
      {{kU64Max, 999'999'999}, true, kI64Max},
  };
  for (const auto& c : cases) {
    const auto d = saturating_deadline(created, c.timeout);
    EXPECT_EQ(d == Clock::Mono::max(), c.mono_clamped) << c.timeout.secs;
    if (!c.mono_clamped) {
      EXPECT_EQ(d - created, std::chrono::seconds(c.timeout.secs) + std::chrono::nanoseconds(c.timeout.nanos));
    }
    EXPECT_EQ(saturating_timeout_ms(c.timeout), c.ms) << c.timeout.secs;
  }
  // Wall-clock deadlines clamp too, also from a negative now.
  const int64_t now_ms = 1'700'000'000'000;
  EXPECT_EQ(saturating_deadline_ms(now_ms, {600, 0}), now_ms + 600'000);
  // The timeout alone is 9'223'372'036'854'775'000 ms, just 807 below the limit, so adding now_ms
  // would overflow.
  EXPECT_EQ(saturating_deadline_ms(now_ms, {9'223'372'036'854'775, 0}), kI64Max);
  EXPECT_EQ(saturating_deadline_ms(now_ms, {kU64Max, 0}), kI64Max);
  // The timeout is clamped to the limit first and then added to -5, so the result is 5 below it.
  EXPECT_EQ(saturating_deadline_ms(-5, {kU64Max, 0}), kI64Max - 5);
  // Whole seconds between instants, across the full range.
  EXPECT_EQ(whole_secs_between(Clock::Mono::min(), Clock::Mono::max()), kU64Max / 1'000'000'000);
  EXPECT_EQ(whole_secs_between(Clock::Mono::max(), Clock::Mono::min()), 0u);
}

TEST_F(QueueTest, HugeTimeoutsNeverExpire) {
  add("u64", "s", nullptr, "Bash", "claude", {std::numeric_limits<uint64_t>::max(), 0});
  add("ms_overflow", "s", nullptr, "Bash", "claude", {9'223'372'036'854'776, 0});
  const auto created = queue.pending().front().created_at;
  const uint64_t to_max = whole_secs_between(created, Clock::Mono::max());
  EXPECT_GT(to_max, 9'000'000'000u);
  // 200 * 365 days are 6'307'200'000 s, less than the 9'000'000'000 s checked above, so the
  // clamped deadline is still ahead.
  clock.advance(std::chrono::hours(24 * 365 * 200));  // two centuries later
  EXPECT_TRUE(queue.timeout_sweep().empty());
  const auto snap = queue.snapshot();
  for (const auto& item : snap.items) {
    // The snapshot reports the span up to the clamped deadline and not the larger timeout asked
    // for.
    EXPECT_EQ(item.timeout_secs, to_max) << item.id;
    EXPECT_LT(item.elapsed_secs, item.timeout_secs);
  }
  EXPECT_TRUE(got("u64", "s").empty());
}

TEST(ApprovalQueueRaces, EveryEntrySettledExactlyOnce) {
  struct CountingReceiver final : AnswerReceiver {
    std::atomic<int> received{0};
    void receive(std::string) override { ++received; }
    void closed() override {}
  };
  ManualClock clock;
  ApprovalSettings settings = ApprovalSettings::defaults();
  // Above the 2000 entries, as the default of 50 would evict most of them with "deny" before the
  // threads start.
  settings.max_queue_size = 10'000;
  SharedApprovalQueue shared(clock, settings);
  constexpr int kEntries = 2000;
  std::vector<std::shared_ptr<CountingReceiver>> receivers;
  for (int i = 0; i < kEntries; ++i) {
    auto r = std::make_shared<CountingReceiver>();
    receivers.push_back(r);
    PendingApproval e{.id = "t" + std::to_string(i), .session_id = "s" + std::to_string(i % 7), .source = "claude",
                      .tool_name = "Bash"};
    e.created_at = clock.mono();
    // Timeouts go from 0 to 4 s, so after the advance of 3 s the entries with i % 5 == 4 are
    // beyond the reach of a sweep.
    e.deadline = saturating_deadline(e.created_at, {static_cast<uint64_t>(i % 5), 0});
    e.responder = Responder(r);
    shared.with_lock([&](ApprovalQueue& q) { q.enqueue(std::move(e)); });
  }
  clock.advance(3s);  // a sweep may take the entries with timeouts up to 3 s

  std::mutex ids_mu;
  std::vector<std::string> settled;
  // Called when with_lock has already returned, so the queue's lock and ids_mu are never held
  // together.
  auto record = [&](std::vector<std::string> ids) {
    std::lock_guard lk(ids_mu);
    settled.insert(settled.end(), ids.begin(), ids.end());
  };
  std::vector<std::thread> threads;
  // Threads 0 and 2 both walk the even ids and so race for the same entries, while thread 1 takes
  // the odd ones. Only the call that settles an entry gets true and records its id.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kEntries; i += 2) {
        const std::string id = "t" + std::to_string(i);
        if (shared.with_lock([&](ApprovalQueue& q) { return q.resolve(id, "allow"); })) record({id});
      }
    });
  threads.emplace_back([&] {
    for (int s = 0; s < 7; ++s)
      record(shared.with_lock([&](ApprovalQueue& q) { return q.cancel_by_session("s" + std::to_string(s)); }));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) record(shared.with_lock([](ApprovalQueue& q) { return q.timeout_sweep(); }));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kEntries; i += 3) {
      const std::string id = "t" + std::to_string(i);
      record(shared.with_lock(
          [&](ApprovalQueue& q) { return q.cancel_by_id_for_session(id, "s" + std::to_string(i % 7)); }));
    }
  });
  // The threads must be done before settled is read below without ids_mu, and before deny_all
  // takes whatever might be left.
  for (auto& th : threads) th.join();
  record(shared.with_lock([](ApprovalQueue& q) { return q.deny_all(); }));

  EXPECT_EQ(settled.size(), static_cast<std::size_t>(kEntries));
  // The size alone could hide one lost id behind one recorded twice; the set shows that all 2000
  // are different.
  EXPECT_EQ(std::set<std::string>(settled.begin(), settled.end()).size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(receivers[i]->received.load(), 1) << i;
  EXPECT_EQ(shared.lock()->pending_count(), 0u);
}

TEST(ApprovalQueueCounts, PendingPerSession) {
  ManualClock clock;
  ApprovalQueue q(clock);
  // The ids are all the same, and each entry still counts.
  for (const char* s : {"a", "b", "a"}) q.enqueue(PendingApproval{.id = "x", .session_id = s});
  EXPECT_EQ(q.pending_count(), 3u);
  EXPECT_EQ(q.pending_count_for_session("a"), 2u);
  EXPECT_EQ(q.pending_count_for_session("c"), 0u);
}
