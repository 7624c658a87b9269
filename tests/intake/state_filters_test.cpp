/*
 * Checks the two time-based filters an event passes on its way to the screen. StateDedup drops an
 * identical hook event that arrives within 3 s of the accepted one, and EmitRing drops an
 * identical display within 5 s unless user text comes with it. Both take the current instant as an
 * argument, so the tests step through time without waiting. Each table case gets its own filter,
 * since earlier steps decide the later answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "intake/state_dedup.h"
#include "intake/state_live_payload.h"

using namespace nimbet;
using namespace nimbet::intake;
using std::chrono::milliseconds;

namespace {

// The defaults give two plain calls the same session and no tool use id, so they count as the same
// event unless a case says otherwise.
state::RawHookEvent event(std::string source, std::string name, std::optional<std::string> session = "s1",
                          std::optional<std::string> tool_use_id = std::nullopt) {
  state::RawHookEvent e;
  e.source = std::move(source);
  e.event = std::move(name);
  e.session_id = std::move(session);
  e.tool_use_id = std::move(tool_use_id);
  return e;
}

// Offset 0 lies 1,000 s after the clock's epoch, so the small offsets in the tables stay well
// clear of the start of the time line.
Clock::Mono at_ms(int64_t ms) { return Clock::Mono(milliseconds(1'000'000 + ms)); }

}  // namespace

// An absent field leaves its place between the bars empty, just as an empty string does, so both
// spellings give one key. The source comes last and keeps tools apart that reuse a session id.
TEST(StateDedup, KeyHoldsSessionEventToolUseIdAndSource) {
  EXPECT_EQ(state_dedup_key(event("claude", "Stop", "s1", "t1")), "s1|Stop|t1|claude");
  EXPECT_EQ(state_dedup_key(event("claude", "Stop", std::nullopt)), "|Stop||claude");
  EXPECT_EQ(state_dedup_key(event("claude", "Stop", "")), "|Stop||claude");
  EXPECT_EQ(state_dedup_key(event("codex", "", std::nullopt, "x")), "||x|codex");
}

TEST(StateDedup, WindowCases) {
  struct Step {
    state::RawHookEvent e;
    int64_t at_ms;
    bool duplicate;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The window is half open: age 2900 is a duplicate, age 3000 is not. It is measured from the
  // last accepted event, so in the refresh case 3500 is let through; counted from the duplicate at
  // 2000 its age would be 1500 and it would be dropped.
  const auto a = event("claude", "Stop");
  const std::vector<Case> cases = {
      {"2.9 s apart", {{a, 0, false}, {a, 2900, true}}},
      {"3.0 s apart", {{a, 0, false}, {a, 3000, false}}},
      {"a duplicate does not refresh the entry", {{a, 0, false}, {a, 2000, true}, {a, 3500, false}}},
      {"a stream is let through once per 3 s",
       {{a, 0, false}, {a, 1000, true}, {a, 2999, true}, {a, 3000, false}, {a, 5999, true}, {a, 6000, false}}},
      {"tool_use_id differs", {{event("claude", "PostToolUse", "s1", "t1"), 0, false},
                               {event("claude", "PostToolUse", "s1", "t2"), 100, false}}},
      {"absent and empty session are one key",
       {{event("claude", "Stop", std::nullopt), 0, false}, {event("claude", "Stop", ""), 100, true}}},
      {"no session and no event name is never filtered",
       {{event("claude", "", std::nullopt), 0, false}, {event("claude", "", std::nullopt), 10, false},
        {event("claude", "", ""), 20, false}}},
      {"no session but an event name is filtered",
       {{event("claude", "Stop", std::nullopt), 0, false}, {event("claude", "Stop", std::nullopt), 10, true}}},
      // Two tools reporting the same session id and event are two events.
      {"same session and event from two tools",
       {{event("claude", "Stop", std::nullopt), 0, false}, {event("codex", "Stop", std::nullopt), 500, false},
        {event("codex", "Stop", std::nullopt), 900, true}}},
      {"a later instant than now counts as age 0", {{a, 500, false}, {a, 0, true}, {a, 3400, true}}},
  };
  for (const auto& c : cases) {
    // A new filter for each case, because nearly all of them reuse the same key and start again
    // near offset 0.
    StateDedup dedup;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(state_event_is_duplicate(dedup, c.steps[i].e, at_ms(c.steps[i].at_ms)), c.steps[i].duplicate)
          << c.name << " step " << i;
    }
  }
}

TEST(StateDedup, DuplicateLineNamesEventSourceAndKey) {
  log::Capture cap;
  StateDedup dedup;
  EXPECT_FALSE(state_event_is_duplicate(dedup, event("codex", "Stop", std::nullopt), at_ms(0)));
  EXPECT_TRUE(state_event_is_duplicate(dedup, event("codex", "Stop", std::nullopt), at_ms(1)));
  EXPECT_EQ(cap.texts("app_lib::state_dedup"),
            std::vector<std::string>{"[DEDUP] state: skipping duplicate event=Stop source=codex key=|Stop||codex"});
}

TEST(StateDedup, RacingIdenticalEventsLetExactlyOneThrough) {
  StateDedup dedup;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // All 800 calls use one key and instants from 0 to 99 ms, far inside the window. Threads may
  // present these instants out of order, and an earlier one counts as age 0, so the total is 1 for
  // every interleaving. A check and insert that were not one step could give more.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        if (dedup.accept("s|Stop||claude", at_ms(k))) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(StateDedup, EntriesLiveOnlyUntilTheyAreThreeSecondsOld) {
  StateDedup dedup;
  // 1,000 distinct events per second for 10 s: the map never holds more than 3 s of them.
  std::size_t peak = 0;
  // One new key per millisecond means about 3,000 live entries; the bound leaves room for one
  // sitting right at the edge. At 20,000 the newest of them is 10,001 ms old, so a single accept
  // clears the map down to its own entry.
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(dedup.accept("s" + std::to_string(i) + "|PostToolUse|t|claude", at_ms(i)));
    peak = std::max(peak, dedup.size());
  }
  EXPECT_LE(peak, 3001u);
  EXPECT_TRUE(dedup.accept("late|Stop||claude", at_ms(20'000)));
  EXPECT_EQ(dedup.size(), 1u);
}

TEST(EmitRing, Cases) {
  state::TranscriptFacts none;
  state::TranscriptFacts prompt;
  prompt.last_user_message = "fix it";
  state::TranscriptFacts user_role;
  user_role.transcript_message_role = "user";
  state::TranscriptFacts upper_role;
  upper_role.transcript_message_role = "User";
  state::TranscriptFacts assistant_role;
  assistant_role.transcript_message_role = "assistant";
  struct Step {
    std::string key;
    state::TranscriptFacts facts;
    int64_t at_ms;
    bool shown;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The 5 s run from the first display. In the user prompt case the display at 3000 is forced
  // through without moving that instant: 4000 is still skipped, and 5000 shows because its age is
  // 5000, not 2000.
  const std::vector<Case> cases = {
      {"repeat within 5 s", {{"a", none, 0, true}, {"a", none, 4999, false}}},
      {"repeat at 5 s", {{"a", none, 0, true}, {"a", none, 5000, true}}},
      {"a skip does not refresh", {{"a", none, 0, true}, {"a", none, 3000, false}, {"a", none, 5000, true}}},
      {"user prompt shows again and keeps the first instant",
       {{"a", none, 0, true}, {"a", prompt, 3000, true}, {"a", none, 4000, false}, {"a", none, 5000, true}}},
      {"user transcript role", {{"a", none, 0, true}, {"a", user_role, 10, true}}},
      {"role compared exactly", {{"a", none, 0, true}, {"a", upper_role, 10, false}}},
      {"assistant role", {{"a", none, 0, true}, {"a", assistant_role, 10, false}}},
      {"other key", {{"a", none, 0, true}, {"b", none, 10, true}}},
  };
  for (const auto& c : cases) {
    EmitRing ring;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      state::TranscriptTail tail;
      tail.facts = s.facts;
      // State, source and tool stay fixed below, so the message alone makes two displays differ.
      tail.msg = s.key;
      EXPECT_EQ(emit_ring_allows(ring, "done", "claude", "", tail, at_ms(s.at_ms)), s.shown) << c.name << " step " << i;
    }
  }
}

TEST(EmitRing, HoldsSixteenDisplaysAfterAnInsert) {
  EmitRing ring;
  // Seventeen inserts into sixteen places push out k0, the oldest.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(ring.check("k" + std::to_string(i), false, at_ms(i)), EmitRing::Decision::Show);
  auto keys = ring.keys();
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), "k16");
  // The dropped oldest display shows again at once, pushing out the next oldest.
  EXPECT_EQ(ring.check("k0", false, at_ms(20)), EmitRing::Decision::Show);
  // After k0 came back, k1 was dropped and k2 is the oldest. Being skipped neither moves k2 to the
  // back nor adds an entry.
  EXPECT_EQ(ring.check("k2", false, at_ms(21)), EmitRing::Decision::Skip);
  EXPECT_EQ(ring.keys().size(), 16u);
  EXPECT_EQ(ring.keys().front(), "k2");
}

TEST(EmitRing, LogLines) {
  log::Capture cap;
  EmitRing ring;
  state::TranscriptTail tail;
  // The é takes two bytes in UTF-8, so detail_len is 6 for five characters.
  tail.msg = "héllo";  // 6 bytes
  EXPECT_TRUE(emit_ring_allows(ring, "working", "claude", "Bash", tail, at_ms(0)));
  EXPECT_FALSE(emit_ring_allows(ring, "working", "claude", "Bash", tail, at_ms(1)));
  tail.facts.transcript_message_role = "user";
  EXPECT_TRUE(emit_ring_allows(ring, "working", "claude", "Bash", tail, at_ms(2)));
  // With the role cleared, the prompt text alone must force the display, which is why the last log
  // line ends in an empty role.
  tail.facts.transcript_message_role.reset();
  tail.facts.last_user_message = "hi";
  EXPECT_TRUE(emit_ring_allows(ring, "working", "claude", "Bash", tail, at_ms(3)));
  EXPECT_EQ(cap.texts("app_lib::state_live_payload"),
            (std::vector<std::string>{
                "[CHAIN] post_state: skip emit (ring dedup) state=working source=claude tool=Bash detail_len=6",
                "[CHAIN] post_state: keep emit despite ring dedup because user transcript message is present "
                "state=working source=claude role=user",
                "[CHAIN] post_state: keep emit despite ring dedup because user transcript message is present "
                "state=working source=claude role="}));
  EXPECT_EQ(emit_ring_key("done", "claude", "", "m"), "done|claude||m");
}
