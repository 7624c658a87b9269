/*
 * Checks how stored messages are sent again to the phone: in paced batches, on a history pull, on
 * a resync request and for the sessions that have a keyframe. HistoryRig fills a temporary history
 * with numbered messages and reads the ids back from the envelopes the phone received. Work that
 * pauses between batches is begun with start() and moved on with advance(), while the resync tests
 * use run(). The resync window is measured on the rig's own clock, which those tests advance
 * directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "fakes/temp_dir.h"
#include "phone/ble_keyframe_store.h"
#include "phone/ble_replay.h"
#include "phone/send_rig.h"
#include "state/session_history.h"

using namespace nimbet;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

struct HistoryDir {
  test::TempDir dir;
  std::shared_ptr<state::SessionHistory> history =
      std::make_shared<state::SessionHistory>(dir.path() / "sessions", 500);
};

// HistoryDir comes first in the base list so that the history exists before SendRig's constructor
// receives it. Swapping the bases would pass an unbuilt pointer.
struct HistoryRig : HistoryDir, test::SendRig {
  HistoryRig() : SendRig(history) {}
  // Messages m1..mN of `session`, ts 1..N, alternating user and assistant.
  void messages(const std::string& session, int n) {
    for (int i = 1; i <= n; ++i) {
      // Odd numbers are user messages and even ones assistant messages. The ts equals the number,
      // so a time bound in a test reads directly as a message number.
      state::session_history_upsert(*history, session, "m" + std::to_string(i), i % 2 ? "user" : "assistant",
                                    "text " + std::to_string(i), i);
    }
  }
  // Envelopes the phone got: (flags, the message ids of their frames).
  std::vector<std::pair<uint8_t, std::vector<std::string>>> batches() const {
    std::vector<std::pair<uint8_t, std::vector<std::string>>> out;
    // Direct-link envelopes are listed before relayed ones, so the order is that of sending only
    // when a test uses one path.
    auto envelopes = received();
    for (auto& e : relay_received()) envelopes.push_back(std::move(e));
    for (const auto& e : envelopes) {
      std::vector<std::string> ids;
      for (const auto& f : test::PhoneReader::frames(e)) {
        // User frames carry their id in a different field from the other frames. A keyframe
        // without either field yields an empty string.
        ids.push_back(f.has_last_user_message_id() ? f.last_user_message_id() : f.transcript_message_id());
      }
      out.emplace_back(e.flags & ~0x01, ids);  // deflated or not, as the payload's size decides
    }
    return out;
  }
  std::vector<std::string> lines() const { return cap.texts("app_lib::ble_manager::ble_replay"); }

  log::Capture cap;
};

// Both ends are included: ids(2, 3) is m2 and m3.
std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

}  // namespace

TEST(ReplayHistory, BatchesOfTenOneSecondApart) {
  HistoryRig r;  // over the relay: the only waits on the timer are the pauses
  r.relay_up();
  r.messages("s", 25);
  auto running = r.start(phone::replay_session_history(r.ble, "s", 0));
  // 25 messages make batches of 10, 10 and 5. The first leaves at once, so only two pauses are
  // needed.
  EXPECT_EQ(r.batches().size(), 1u);
  EXPECT_EQ(r.link.timer.next_delay(), std::chrono::nanoseconds(1s));
  r.advance(1s);
  EXPECT_EQ(r.batches().size(), 2u);
  r.advance(1s);
  ASSERT_TRUE(running->done);
  EXPECT_EQ(r.link.timer.pending(), 0u);  // no pause after the last
  const auto got = r.batches();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<uint8_t, std::vector<std::string>>{0x0A, ids(1, 10)}));
  EXPECT_EQ(got[1].second, ids(11, 20));
  EXPECT_EQ(got[2].second, ids(21, 25));
  auto frames = test::PhoneReader::frames(r.relay_received());
  EXPECT_EQ(frames[0].last_user_message(), "text 1");
  EXPECT_TRUE(frames[1].has_transcript_message_text());
  EXPECT_EQ(frames[0].session_id(), "s");
}

TEST(ReplayHistory, AFailedBatchIsLoggedALostLinkEndsIt) {
  HistoryRig r;  // over the relay
  r.relay_up();
  r.relay_error = "network send: stream closed";
  // Makes only the first relay call fail.
  r.relay_failing_calls = {0};
  r.messages("s", 30);
  auto running = r.start(phone::replay_session_history(r.ble, "s", 0));
  r.advance(1s);
  EXPECT_EQ(r.relayed.size(), 1u);  // the second batch went out after the failed first
  // The link goes down during the pause before the third batch. The replay ends without trying it,
  // so there are two relay calls, and only the real send failure is logged.
  r.relay_up(false);
  r.advance(1s);
  ASSERT_TRUE(running->done);
  EXPECT_EQ(r.relay_calls, 2u);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"history replay failed for s: network send: stream closed"});
}

TEST(HandleHistoryPull, LimitsTrimmingAndTheTrace) {
  struct Case {
    const char* name;
    std::string session;
    uint64_t before_ts;
    uint32_t limit;
    std::vector<std::string> sent;
    std::optional<std::string> line;
  } cases[] = {
      {"limit 0 is 1", "s", 0, 0, ids(150, 150), "session=s before_ts=0 limit=1 found=1"},
      {"limit 500 is 100", " s\t", 0, 500, ids(51, 150), "session=s before_ts=0 limit=100 found=100"},
      {"before a time", "s", 5, 2, ids(3, 4), "session=s before_ts=5 limit=2 found=2"},
      {"beyond int64", "s", UINT64_MAX, 1, ids(150, 150), "session=s before_ts=18446744073709551615 limit=1 found=1"},
      {"unknown session", "t", 0, 5, {}, "session=t before_ts=0 limit=5 found=0"},
      {"blank id", "  ", 0, 5, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRig r;
    r.relay_up();
    r.messages("s", 150);
    auto running = r.start(phone::handle_history_pull(r.ble, c.session, c.before_ts, c.limit));
    // 100 messages need ten batches and nine pauses, so 20 s covers the longest case.
    r.advance(20s);
    ASSERT_TRUE(running->done);
    std::vector<std::string> sent;
    for (const auto& b : r.batches()) sent.insert(sent.end(), b.second.begin(), b.second.end());
    EXPECT_EQ(sent, c.sent);
    if (c.line) {
      EXPECT_EQ(r.lines().at(0), "[NT_TRACE][cmd:history_pull] " + *c.line);
    } else {
      EXPECT_TRUE(r.lines().empty());
    }
  }
}

TEST(HandleResyncRequest, KeyframeThenHistoryAtMostOncePerSecond) {
  HistoryRig r;
  r.link.link_up();
  r.messages("s", 3);
  r.messages("t", 2);
  phone::store_keyframe(r.ble, R"({"session_id":"s","state":"working"})");
  phone::store_keyframe(r.ble, R"({"session_id":"p","state":"idle"})");  // the primary session

  r.run(phone::handle_resync_request(r.ble, " s ", 1));
  // One envelope is the keyframe and the other the history. The time bound is exclusive here as
  // well: after 1 leaves m2 and m3. The padded id " s " finds session s.
  auto got = r.batches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 0x02);  // the live keyframe
  EXPECT_TRUE(test::PhoneReader::frames(r.received()[0])[0].secondary());
  EXPECT_EQ(got[1], (std::pair<uint8_t, std::vector<std::string>>{0x0A, ids(2, 3)}));
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "[NT_TRACE][cmd:resync_request] replaying keyframe + history session=s after_ts=1"});

  // Within the window: dropped without a trace; another session is not affected.
  r.link.own_clock.advance(999ms);
  // One millisecond short of the window, so neither a batch nor a log line is added. The window is
  // kept per session, which lets t through at the same moment.
  r.run(phone::handle_resync_request(r.ble, "s", 0));
  EXPECT_EQ(r.batches().size(), 2u);
  r.run(phone::handle_resync_request(r.ble, "t", 0));
  EXPECT_EQ(r.batches().size(), 3u);  // no keyframe for t, its history
  EXPECT_EQ(r.lines().back(), "[NT_TRACE][cmd:resync_request] no active keyframe session=t");

  // The primary session's keyframe is not secondary.
  r.link.own_clock.advance(1s);
  r.run(phone::handle_resync_request(r.ble, "p", 0));
  // Session p has no stored messages, so its keyframe is the last envelope received.
  auto frames = test::PhoneReader::frames(r.received().back());
  EXPECT_FALSE(frames.at(0).secondary());
}

TEST(HandleResyncRequest, ARequestWhileTheLinkIsDownStillCountsForTheWindow) {
  HistoryRig r;
  r.messages("s", 3);
  phone::store_keyframe(r.ble, R"({"session_id":"s","state":"working"})");
  // Nothing can be delivered, yet the request is traced and opens the window. The repeat after the
  // link comes up is therefore dropped, and the phone gets the keyframe and history only a second
  // later.
  r.run(phone::handle_resync_request(r.ble, "s", 0));
  EXPECT_EQ(r.lines().size(), 1u);
  r.link.link_up();
  r.run(phone::handle_resync_request(r.ble, "s", 0));
  EXPECT_TRUE(r.received().empty());
  r.link.own_clock.advance(1s);
  r.run(phone::handle_resync_request(r.ble, "s", 0));
  EXPECT_EQ(r.received().size(), 2u);
}

TEST(ReplayRecentHistory, TheLast100OfEveryKeyframedSession) {
  HistoryRig r;
  r.relay_up();
  r.messages("a", 105);
  r.messages("b", 1);
  r.messages("c", 4);  // no keyframe
  phone::store_keyframe(r.ble, R"({"session_id":"a","state":"working"})");
  phone::store_keyframe(r.ble, R"({"session_id":"b","state":"done"})");
  auto running = r.start(phone::replay_recent_history(r.ble));
  r.advance(20s);
  ASSERT_TRUE(running->done);
  std::vector<std::string> sent;
  for (const auto& b : r.batches()) sent.insert(sent.end(), b.second.begin(), b.second.end());
  // Session a has 105 messages, so its first five fall outside the last 100. Then comes b's single
  // message; c is skipped for lack of a keyframe.
  auto want = ids(6, 105);
  want.push_back("m1");
  EXPECT_EQ(sent, want);
}

TEST(ResyncThrottle, Window) {
  std::map<std::string, Clock::Mono> seen;
  const Clock::Mono t0{};
  // Allowed because "a" is not in the map yet; the zero time plays no part.
  EXPECT_TRUE(phone::resync_throttle_allow(seen, "a", t0, 1s));
  EXPECT_FALSE(phone::resync_throttle_allow(seen, "a", t0 + 999ms, 1s));
  EXPECT_TRUE(phone::resync_throttle_allow(seen, "b", t0 + 999ms, 1s));
  // Exactly one window after the last allowed request is enough. The refusal at 999 ms did not
  // restart the window.
  EXPECT_TRUE(phone::resync_throttle_allow(seen, "a", t0 + 1s, 1s));
  EXPECT_EQ(seen.size(), 2u);
  // At 3 s the entries for a (1 s) and b (999 ms) are both older than the window, so this call
  // drops them and keeps only c.
  EXPECT_TRUE(phone::resync_throttle_allow(seen, "c", t0 + 3s, 1s));
  EXPECT_EQ(seen.size(), 1u);  // the old ones swept
}
