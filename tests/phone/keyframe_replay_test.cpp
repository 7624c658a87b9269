/*
 * Tests the store that keeps the latest state message of a session, and the replay that sends
 * stored messages to the phone again. Messages built by kf go in through store_keyframe, a replay
 * picks from them and stamps replayed_at, and take reads back what reached the simulated phone.
 * The replays compare times, so the tests move the clock by hand between a store and the next
 * replay.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "phone/ble_keyframe_store.h"
#include "phone/ble_replay.h"
#include "phone/send_rig.h"
#include "wire/wire.h"

using namespace nimbet;
using namespace std::chrono_literals;
using platform::FakeOutcome;
using Json = nlohmann::json;

namespace {

// Equal arguments give equal text, newline included, so a test can compare a stored payload with a
// second call. The secondary key is left out rather than written as false.
std::string kf(const std::string& session, const std::string& state = "working", bool secondary = false,
               int64_t ts = 1) {
  Json p = {{"session_id", session},
            {"state", state},
            {"ts", ts},
            {"transcript_message_text", "reply of " + session},
            {"transcript_message_role", "assistant"},
            {"last_user_message", "ask " + session}};
  if (secondary) p["secondary"] = true;
  return p.dump() + "\n";
}

struct ReplayRig : test::SendRig {
  ManualClock& clock = link.own_clock;
  // Returns a copy, so a keyframe kept by a test holds its old times after later stores. An
  // unknown session throws.
  ble::Keyframe keyframe(const std::string& s) { return ble.keyframes().get().at(s); }
  std::set<std::string> replay(bool force) { return run(phone::replay_keyframes(ble, force)); }
  // Frames the phone got since the last call, by session.
  std::map<std::string, std::pair<uint8_t, tandri::StateFrame>> take() {
    // If a session got several frames since the last call, the last one wins.
    std::map<std::string, std::pair<uint8_t, tandri::StateFrame>> out;
    auto got = received();
    for (std::size_t i = seen; i < got.size(); ++i) {
      for (auto& f : test::PhoneReader::frames(got[i])) out[f.session_id()] = {got[i].flags, f};
    }
    // received() returns the whole history, so the position is remembered; otherwise the next call
    // would report old frames as new.
    seen = got.size();
    return out;
  }
  std::size_t seen = 0;
};

}  // namespace

TEST(KeyframeStore, WhatIsStoredAndWhichSessionIsPrimary) {
  ReplayRig r;
  // A message with no session id, or with one that is not a string, leaves the store and the
  // primary session untouched.
  phone::store_keyframe(r.ble, R"({"state":"idle"})");
  phone::store_keyframe(r.ble, R"({"session_id":7,"state":"idle"})");
  EXPECT_TRUE(r.ble.keyframes().get().empty());
  EXPECT_FALSE(r.ble.primary_session().get());

  phone::store_keyframe(r.ble, kf("P"));
  phone::store_keyframe(r.ble, kf("S", "working", true));
  EXPECT_EQ(r.ble.primary_session().get(), "P");
  EXPECT_EQ(r.keyframe("S").payload, kf("S", "working", true));

  // Same content, new ts: updated, not changed.
  const auto first = r.keyframe("P");
  r.clock.advance(10s);
  phone::store_keyframe(r.ble, kf("P", "working", false, 2));
  // Only ts differs here, so changed_at stays while updated_at moves by 10s. The new state one
  // second later moves changed_at to 10 + 1 = 11s after the first store.
  EXPECT_EQ(r.keyframe("P").changed_at, first.changed_at);
  EXPECT_EQ(r.keyframe("P").updated_at, first.updated_at + 10s);
  r.clock.advance(1s);
  phone::store_keyframe(r.ble, kf("P", "thinking"));
  EXPECT_EQ(r.keyframe("P").changed_at, first.updated_at + 11s);
  EXPECT_EQ(r.keyframe("P").state, "thinking");
}

TEST(KeyframeStore, LifetimeAndDone) {
  ReplayRig r;
  phone::store_keyframe(r.ble, kf("old"));
  phone::store_keyframe(r.ble, kf("done", "done"));
  // A done session is not live even at age zero.
  EXPECT_FALSE(phone::live_keyframe(r.ble, "done"));
  r.clock.advance(299s);
  EXPECT_EQ(phone::live_keyframe(r.ble, "old"), kf("old"));
  // At 299s the keyframe is live and at exactly 300s it is not. Reading drops nothing; the next
  // store removes the dead ones.
  r.clock.advance(1s);
  EXPECT_FALSE(phone::live_keyframe(r.ble, "old"));
  EXPECT_EQ(phone::keyframe_session_ids(r.ble).size(), 2u);  // not live, still stored
  phone::store_keyframe(r.ble, kf("new"));
  EXPECT_EQ(phone::keyframe_session_ids(r.ble), std::vector<std::string>{"new"});  // pruned
}

TEST(ReplayToPhone, StoresOnlyWhatWasSent) {
  ReplayRig r;
  EXPECT_FALSE(r.run(phone::replay_to_phone(r.ble, kf("A"))));
  EXPECT_TRUE(r.ble.keyframes().get().empty());
  r.link.link_up();
  EXPECT_TRUE(r.run(phone::replay_to_phone(r.ble, kf("A"))));
  EXPECT_EQ(r.keyframe("A").payload, kf("A"));
  EXPECT_EQ(r.take().at("A").first, 0x00);
}

TEST(ReplayKeyframes, ForcedAndUnforced) {
  ReplayRig r;
  // S is stored before P but marked secondary, so P still becomes the primary session.
  phone::store_keyframe(r.ble, kf("S", "working", true));
  phone::store_keyframe(r.ble, kf("P"));
  phone::store_keyframe(r.ble, kf("D", "done", true));

  // Link down: nothing sent, nothing marked.
  EXPECT_TRUE(r.replay(true).empty());
  EXPECT_FALSE(r.keyframe("P").replayed_at);

  r.link.link_up();
  // D is left out although the replay is forced: force overrides the check for changes, not the
  // check that a session is live.
  EXPECT_EQ(r.replay(true), (std::set<std::string>{"P", "S"}));
  auto got = r.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["P"].first, 0x02);
  EXPECT_FALSE(got["P"].second.secondary());
  EXPECT_TRUE(got["S"].second.secondary());
  EXPECT_EQ(got["P"].second.transcript_message_text(), "reply of P");  // forced: untouched

  // Unforced right after: nothing changed since.
  EXPECT_TRUE(r.replay(false).empty());
  // Without this step the change would bear the same clock time as the forced replay.
  r.clock.advance(1s);
  phone::store_keyframe(r.ble, kf("S", "thinking", true));
  EXPECT_EQ(r.replay(false), std::set<std::string>{"S"});
  got = r.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["S"].first, 0x12);
  EXPECT_TRUE(got["S"].second.secondary());
  EXPECT_FALSE(got["S"].second.has_transcript_message_text());  // nulled
  EXPECT_FALSE(got["S"].second.has_last_user_message());
}

TEST(ReplayKeyframes, WithoutAPrimarySessionEveryPayloadIsSecondary) {
  ReplayRig r;
  r.link.link_up();
  phone::store_keyframe(r.ble, kf("A", "working", true));
  phone::store_keyframe(r.ble, kf("B", "working", true));
  r.replay(true);
  for (const auto& [_, f] : r.take()) EXPECT_TRUE(f.second.secondary());
}

TEST(ReplayKeyframes, AFailedSendIsLoggedTheReplayGoesOnAndStillCounts) {
  ReplayRig r;
  r.link.link_up();
  r.relay_up();
  r.relay_error = "network not connected";
  phone::store_keyframe(r.ble, kf("A"));
  phone::store_keyframe(r.ble, kf("B"));
  // A's write fails and takes the link down, so B goes to the relay, which answers with
  // relay_error. That gives two different texts in the log, in session order.
  r.link.phone->on_write(FakeOutcome::failing("gatt: gone"));  // A fails, the link goes down
  log::Capture cap;
  EXPECT_EQ(r.replay(true), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(cap.texts("app_lib::ble_manager::ble_replay"),
            (std::vector<std::string>{"keyframe replay failed: gatt: gone",
                                      "keyframe replay failed: network not connected"}));
  // A send that was tried and failed still marks the keyframe, unlike the replay with no link at
  // all, which leaves replayed_at empty.
  EXPECT_TRUE(r.keyframe("A").replayed_at);
  EXPECT_TRUE(r.keyframe("B").replayed_at);
}

TEST(ReplayKeyframes, AChangeStoredDuringTheSendsGoesOutNextTime) {
  ReplayRig r;
  r.link.link_up();
  phone::store_keyframe(r.ble, kf("A"));
  // The delayed write suspends the replay in the middle of its send, which leaves room to store a
  // change.
  r.link.phone->once_write(FakeOutcome::ok().after(50ms));
  auto running = r.start(phone::replay_keyframes(r.ble, false));
  ASSERT_FALSE(running->done);
  r.clock.advance(1s);
  phone::store_keyframe(r.ble, kf("A", "thinking"));  // while the older text is on its way
  r.advance(50ms);
  ASSERT_TRUE(running->done);
  EXPECT_EQ(r.take().at("A").second.state(), wire::state_json_to_frame(Json{{"state", "working"}}).state());
  // The finished replay must not cover the newer text. If its mark did, this call would skip A and
  // the phone would stay on the older state.
  EXPECT_EQ(r.replay(false), std::set<std::string>{"A"});
  EXPECT_EQ(r.take().size(), 1u);
}
