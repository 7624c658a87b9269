/*
 * Tests the queue that holds session state pushes for the phone and sends them on a tick. A rig
 * joins the queue to a simulated phone link and relay, a tmux bridge, an event sink and a log
 * capture. Most tests enqueue payloads, run one tick by hand and compare what the phone or relay
 * got with the trace lines and activity entries left behind. The phone must be reachable, by link
 * or relay, before an enqueue, or nothing stays pending. The last test checks the wait arithmetic
 * and then lets the real loop run on a simulated timer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "fakes/temp_dir.h"
#include "phone/ble_keyframe_store.h"
#include "phone/send_rig.h"
#include "phone/state_push_queue.h"
#include "platform/fake/fake_process_runner.h"
#include "tmux/tmux_bridge.h"

using namespace nimbet;
using namespace std::chrono_literals;
using phone::QueuedStatePush;
using Json = nlohmann::json;

namespace {

// Builds one newline-terminated payload, and that newline counts in the byte totals of the trace
// lines. With prompt set, an idle state is sent on its own as class 1 instead of joining the
// batch.
std::string state_payload(const std::string& session, const std::string& state, bool prompt = false) {
  Json p = {{"session_id", session}, {"state", state}};
  if (prompt) p["prompt"] = Json{{"id", "q"}};
  return p.dump() + "\n";
}

// Members are built in declaration order, so dir comes before the app and bridge that keep files
// under it, and both come before the queue that uses them. The queue's callback captures this, so
// the rig must stay in place while the queue can still call it.
struct QueueRig : test::SendRig {
  test::TempDir dir;
  RecordingEventSink events;
  app::AppHandle app{events, link.own_clock, dir.path() / "data", dir.path() / "home"};
  std::shared_ptr<tmux::TmuxBridge> bridge = std::make_shared<tmux::TmuxBridge>(
      dir.path() / "tmux_sessions.json", std::make_shared<platform::FakeProcessRunner>(), link.own_clock);
  std::shared_ptr<phone::StatePushQueue> queue = std::make_shared<phone::StatePushQueue>(
      app, link.manager, [this](const std::string& s) { tmux::count_down_superseded(*bridge, s); });
  log::Capture cap;

  void enqueue(const std::string& key, const std::string& payload, std::optional<std::string> session = std::nullopt,
               std::optional<std::string> activity = std::nullopt) {
    // Parsing with exceptions off yields a discarded value for broken text, which is not an
    // object. The state then becomes empty and the bad payload still reaches the queue, which the
    // test of non-JSON payloads depends on.
    const Json v = Json::parse(payload, nullptr, false);
    const std::string state = v.is_object() ? v.value("state", "") : "";
    run(phone::enqueue_state_push(*queue, key, payload, payload, state, std::move(session), std::move(activity)));
  }
  void tick() { run(phone::state_push_tick(*queue)); }
  std::vector<std::string> lines() const { return cap.texts("app_lib::state_push_queue"); }
  // Flattens each log:entry event to "level source message", so a test can compare order and
  // content in one go.
  std::vector<std::string> activity() const {
    std::vector<std::string> out;
    for (const auto& e : events.named("log:entry")) {
      auto j = e.json();
      out.push_back(j["level"].get<std::string>() + " " + j["source"].get<std::string>() + " " +
                    j["message"].get<std::string>());
    }
    return out;
  }
  // (type, sessions of its frames) of every envelope the phone got.
  std::vector<std::pair<int, std::vector<std::string>>> phone_got() const {
    std::vector<std::pair<int, std::vector<std::string>>> out;
    for (const auto& e : received()) {
      std::vector<std::string> s;
      for (const auto& f : test::PhoneReader::frames(e)) s.push_back(f.session_id());
      out.emplace_back(e.type, s);
    }
    return out;
  }
};

}  // namespace

TEST(StatePushQueue, EnqueueKeepsTheKeyframeAndQueuesOnlyWhileReachable) {
  QueueRig r;
  r.enqueue("k1", state_payload("s1", "thinking"));
  // No link is up yet, so nothing is pending, yet the keyframe for s1 is stored: the two are
  // independent.
  EXPECT_TRUE(r.queue->pending().empty());
  EXPECT_EQ(r.ble.keyframes().get().at("s1").state, "thinking");

  r.link.link_up();
  r.enqueue("k1", state_payload("s1", "working"), "s1", "Bash ls");
  // A null session id is still queued under its key but leaves no keyframe, which is why the
  // keyframe count below stays at 1.
  r.enqueue("k2", R"({"session_id":null})" "\n");
  r.enqueue("k1", state_payload("s1", "done"), "s1");
  auto p = r.queue->pending();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].key, "k2");
  EXPECT_EQ(p[1].key, "k1");  // replaced, and behind k2 with its new number
  EXPECT_GT(p[1].seq, p[0].seq);
  EXPECT_EQ(p[1].payload, state_payload("s1", "done"));
  // The replacement came without activity text, and the older "Bash ls" is not carried over to it.
  EXPECT_EQ(p[1].activity_text, std::nullopt);
  EXPECT_EQ(r.ble.keyframes().get().size(), 1u);

  // The phone is gone at the tick: everything pending is dropped, silently.
  r.link.phone->on_is_connected(platform::FakeOutcome::answer(false));
  // Reachability is asked again at the tick, not only at the enqueue. The two pushes go without a
  // write or a trace line.
  r.tick();
  EXPECT_TRUE(r.queue->pending().empty());
  EXPECT_TRUE(r.link.phone->writes().empty());
  EXPECT_TRUE(r.lines().empty());
}

TEST(StatePushQueue, OrdinaryStatesInOneBatchFirstThenUrgentOnesEach) {
  QueueRig r;
  r.link.link_up();
  r.enqueue("a", state_payload("A", "working"), "A", "Bash ls");
  r.enqueue("b", state_payload("B", "done"), "B", "all done");
  // Idle would be ordinary, but the prompt makes this push urgent.
  r.enqueue("c", state_payload("C", "idle", true));
  r.enqueue("d", state_payload("D", "thinking"));
  r.enqueue("e", state_payload("E", "error"));
  r.tick();
  // A and D are ordinary and share one envelope of type 6. B, C and E follow in queue order, each
  // in an envelope of type 1, so D overtakes B and C although it was queued after them.
  EXPECT_EQ(r.phone_got(), (std::vector<std::pair<int, std::vector<std::string>>>{
                               {6, {"A", "D"}}, {1, {"B"}}, {1, {"C"}}, {1, {"E"}}}));
  const auto a = state_payload("A", "working"), d = state_payload("D", "thinking"),
             b = state_payload("B", "done");
  // The batch logs its total first, then a line for each push in it; each single logs a
  // single_sent line and then its own sent line. The batch's byte count is the sum of the two
  // payload sizes, newlines included.
  EXPECT_EQ(r.lines(),
            (std::vector<std::string>{
                fmt::format("[NT_TRACE][desktop_state_queue:batch_sent] count=2 bytes={}", a.size() + d.size()),
                fmt::format("[NT_TRACE][desktop_state_queue:sent] key=a state=working bytes={}", a.size()),
                fmt::format("[NT_TRACE][desktop_state_queue:sent] key=d state=thinking bytes={}", d.size()),
                fmt::format("[NT_TRACE][desktop_state_queue:single_sent] key=b state=done class=2 bytes={}", b.size()),
                fmt::format("[NT_TRACE][desktop_state_queue:sent] key=b state=done bytes={}", b.size()),
                fmt::format("[NT_TRACE][desktop_state_queue:single_sent] key=c state=idle class=1 bytes={}",
                            state_payload("C", "idle", true).size()),
                fmt::format("[NT_TRACE][desktop_state_queue:sent] key=c state=idle bytes={}",
                            state_payload("C", "idle", true).size()),
                fmt::format("[NT_TRACE][desktop_state_queue:single_sent] key=e state=error class=3 bytes={}",
                            state_payload("E", "error").size()),
                fmt::format("[NT_TRACE][desktop_state_queue:sent] key=e state=error bytes={}",
                            state_payload("E", "error").size()),
            }));
  // Only a and b were queued with activity text, so the other three sent pushes add no entry.
  EXPECT_EQ(r.activity(), (std::vector<std::string>{"info ble → Bash ls", "info ble → all done"}));
  EXPECT_TRUE(r.queue->pending().empty());
}

TEST(StatePushQueue, FailuresAreLoggedAndNothingIsRetried) {
  QueueRig r;
  r.relay_up();  // the phone is reachable through the relay, which refuses the batch and one single
  r.relay_error = "network send: stream closed";
  // Calls are counted from 0: call 0 is the batch holding a, call 1 is the single b, and call 2,
  // the single c, gets through. One failure therefore does not stop the sends after it.
  r.relay_failing_calls = {0, 1};
  r.enqueue("a", state_payload("A", "working"), "A", "Bash ls");
  r.enqueue("b", state_payload("B", "done"), "B", "done B");
  r.enqueue("c", state_payload("C", "error"), "C", "error C");
  r.tick();
  const auto lines = r.lines();
  // The failed batch and the failed single give one line each, and c gives two, single_sent and
  // sent. A push that failed gets no sent line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[NT_TRACE][desktop_state_queue:batch_send_failed] count=1 err=network send: stream closed");
  EXPECT_EQ(lines[1],
            "[NT_TRACE][desktop_state_queue:single_send_failed] key=b state=done class=2 err=network send: stream closed");
  EXPECT_TRUE(lines[2].starts_with("[NT_TRACE][desktop_state_queue:single_sent] key=c state=error class=3"));
  EXPECT_EQ(r.activity(), (std::vector<std::string>{"warn ble Send failed: network send: stream closed",
                                                    "warn ble Send failed: network send: stream closed",
                                                    "info ble → error C"}));
  ASSERT_EQ(r.relayed.size(), 1u);
  EXPECT_EQ(r.relayed[0].push_class, 3);
  r.tick();
  // The three calls are the batch and two singles of the first tick. The second tick adds none,
  // because failed pushes have left the queue too.
  EXPECT_EQ(r.relay_calls, 3u);  // nothing retried
}

TEST(StatePushQueue, APayloadThatIsNotJsonIsDroppedAloneFromItsBatch) {
  QueueRig r;
  r.link.link_up();
  r.enqueue("a", state_payload("A", "working"), "A", "A");
  r.enqueue("b", "{broken\n", std::nullopt, "B");
  r.enqueue("c", state_payload("C", "working"), "C", "C");
  r.tick();
  EXPECT_EQ(r.phone_got(), (std::vector<std::pair<int, std::vector<std::string>>>{{6, {"A", "C"}}}));
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The state is blank because the rig could not parse the payload. The drop is logged before the
  // batch goes out, and the batch then counts 2, not 3.
  EXPECT_EQ(lines[0], "[NT_TRACE][desktop_state_queue:dropped] key=b state= err=state payload is not JSON");
  EXPECT_TRUE(lines[1].starts_with("[NT_TRACE][desktop_state_queue:batch_sent] count=2 "));
  EXPECT_EQ(r.activity(),
            (std::vector<std::string>{"warn ble Send failed: state payload is not JSON", "info ble → A", "info ble → C"}));
}

TEST(StatePushQueue, TheSupersededSessionRidesAlongInThreeSentPushes) {
  QueueRig r;
  r.link.link_up();
  auto binding = tmux::new_tmux_binding("nt-00000001", "S1", "claude", "/w", std::nullopt, 1);
  binding.superseded_session_id = "S0";
  binding.superseded_pushes_left = 3;  // as a rebind leaves it
  r.bridge->with_bindings([&](tmux::BindingMap& m) { m.insert_or_assign("S1", binding); });
  // Copies the id and counter out while the bindings are held, so nothing refers into the map
  // afterwards. The cast to int lets the pair match the expected values.
  auto left = [&] {
    return r.bridge->with_bindings([](tmux::BindingMap& m) {
      return std::pair{m.at("S1").superseded_session_id, int(m.at("S1").superseded_pushes_left)};
    });
  };
  std::vector<std::pair<std::optional<std::string>, int>> seen;
  // The same key is used each round, but the tick empties the queue in between, so no push
  // replaces another and each one is sent. The counter goes 3, 2, 1, 0; at 0 the superseded id is
  // cleared, and the fourth push leaves it at 0.
  for (int i = 0; i < 4; ++i) {
    r.enqueue("k", state_payload("S1", "working"), "S1");
    r.tick();
    seen.push_back(left());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::optional<std::string>, int>>{
                      {"S0", 2}, {"S0", 1}, {std::nullopt, 0}, {std::nullopt, 0}}));

  // A failed batch moves no counter.
  binding.superseded_pushes_left = 3;
  // The map's copy has run down to 0, while the local binding still names S0, so storing it again
  // restores the full count.
  r.bridge->with_bindings([&](tmux::BindingMap& m) { m.insert_or_assign("S1", binding); });
  r.enqueue("k", state_payload("S1", "working"), "S1");
  r.link.phone->on_write(platform::FakeOutcome::failing("gone"));
  r.tick();
  EXPECT_EQ(left(), (std::pair<std::optional<std::string>, int>{"S0", 3}));
}

TEST(StatePushQueue, TicksEvery250msWhilePushesWaitAndRestsWithoutThem) {
  const Clock::Mono t0{};
  EXPECT_EQ(phone::state_push_wait(t0, t0), std::chrono::nanoseconds(250ms));
  // The first argument is the last tick and the second is now: 250 ms less the 100 ms already gone
  // leaves 150 ms.
  EXPECT_EQ(phone::state_push_wait(t0, t0 + 100ms), std::chrono::nanoseconds(150ms));
  EXPECT_EQ(phone::state_push_wait(t0, t0 + 250ms), std::chrono::nanoseconds(0));
  EXPECT_EQ(phone::state_push_wait(t0, t0 + 900ms), std::chrono::nanoseconds(0));  // late: next tick at once
  // After a rest, a push goes out on the beat of the last tick.
  EXPECT_EQ(phone::state_push_rest_wait(t0, t0), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(phone::state_push_rest_wait(t0, t0 + 100ms), std::chrono::nanoseconds(150ms));
  // Exactly on a beat the rest wait is a whole period, where the plain wait above gives 0.
  EXPECT_EQ(phone::state_push_rest_wait(t0, t0 + 250ms), std::chrono::nanoseconds(250ms));
  // 10 s is 40 whole periods of 250 ms, so now is 40 ms into the next one and 210 ms remain.
  EXPECT_EQ(phone::state_push_rest_wait(t0, t0 + 10s + 40ms), std::chrono::nanoseconds(210ms));

  // The loop: the first tick at once; with nothing left it rests (no wait on the timer) until
  // a push wakes it. Over the relay, so the timer holds only the loop's waits.
  QueueRig r;
  r.relay_up();
  r.enqueue("a", state_payload("A", "working"));
  phone::start_state_push_loop(r.queue, r.io.get_executor(), r.link.timer);
  r.settle();
  EXPECT_EQ(r.relayed.size(), 1u);
  EXPECT_EQ(r.link.timer.pending(), 0u);
  r.enqueue("b", state_payload("B", "working"));
  // The push wakes the resting loop. The simulated clock has not moved since the first tick, so
  // the full 250 ms is still to wait.
  EXPECT_EQ(r.link.timer.pending(), 1u);
  EXPECT_EQ(r.link.timer.next_delay(), std::chrono::nanoseconds(250ms));
  r.enqueue("c", state_payload("C", "working"));  // the tick is due already
  EXPECT_EQ(r.link.timer.pending(), 1u);
  EXPECT_EQ(r.relayed.size(), 1u);
  r.advance(250ms);
  EXPECT_EQ(r.relayed.size(), 2u);  // b and c in one batch
  EXPECT_TRUE(r.queue->pending().empty());
  EXPECT_EQ(r.link.timer.pending(), 0u);
}
