/*
 * Drives the whole state endpoint in process: a hook event passes the duplicate filter, updates
 * the session table, then takes the primary path (windows, activity log, phone push) or the
 * secondary one (phone and history only). The Pipeline fixture wires the real engine, queues and
 * stores to a hand-moved clock, a hand-fired timer and a simulated phone. Tests post events, move
 * the clock, fire the delayed idle task and read what was emitted, queued, sent or logged. Later
 * tests cover the status endpoint, a real HTTP server with several workers, and delivery over
 * Bluetooth or the relay.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "ble/ble_manager.h"
#include "core/json_write.h"
#include "core/log.h"
#include "fakes/fake_link.h"
#include "fakes/fake_session_probe.h"
#include "fakes/http_client.h"
#include "fakes/line_gate.h"
#include "fakes/manual_timer.h"
#include "fakes/run_awaitable.h"
#include "fakes/scoped_env.h"
#include "fakes/phone_reader.h"
#include "fakes/temp_dir.h"
#include "program/http_routes.h"
#include "intake/http_state.h"
#include "intake/http_state_endpoint.h"
#include "intake/http_status.h"
#include "intake/state_secondary_sync.h"
#include "permission/approval_queue.h"
#include "phone/state_push_queue.h"
#include "relay/network_transport.h"
#include "state/session_history.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"
#include "tools/tool_config.h"

using namespace nimbet;
using namespace std::chrono_literals;
using http::Reply;
using nimbet::test::run_awaitable;
using state::RawHookEvent;

namespace {

// Owns everything an event touches. Members are destroyed in reverse order, so events, clock and
// the timer are declared ahead of the objects built on them and outlive those.
class Pipeline {
 public:
  test::TempDir dir;
  // The engine, approvals, history and fake link all read this one clock, so a single advance ages
  // them together. Firing the timer does not move it.
  ManualClock clock;
  RecordingEventSink events;
  std::unique_ptr<app::AppHandle> app;
  test::ManualTimer timer;
  // Work handed to this context stays queued until a test runs it, which keeps the delayed tasks
  // on the test's own thread.
  boost::asio::io_context background;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<permission::SharedApprovalQueue> approvals;
  std::shared_ptr<state::SessionHistory> history;
  std::unique_ptr<test::FakeLink> link;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<relay::NetworkTransport> transport;
  std::shared_ptr<tmux::TmuxBridge> tmux;
  std::shared_ptr<tools::ToolConfigStore> tool_configs;
  std::shared_ptr<intake::AppState> st;
  std::vector<std::string> sent;  // lines the phone link sent

  Pipeline() {
    app = std::make_unique<app::AppHandle>(events, clock, dir.path() / "data", dir.path() / "nimbet");
    engine = std::make_shared<state::StateEngine>(clock, std::make_unique<test::FakeSessionProbe>());
    approvals = std::make_shared<permission::SharedApprovalQueue>(clock);
    history = std::make_shared<state::SessionHistory>(dir.path() / "sessions", 500, clock);
    link = std::make_unique<test::FakeLink>(history, &clock);
    ble = link->manager;
    transport = std::make_shared<relay::NetworkTransport>();
    ble->set_relay_transport(transport);
    tmux = std::make_shared<tmux::TmuxBridge>();
    tools::AllToolConfigs configs;
    // The abbreviation the payload tests expect back as src_abbr.
    configs.tools[tools::canonical_tool_id("claude")].display.abbreviation = "CC";
    tool_configs = std::make_shared<tools::ToolConfigStore>(dir.path() / "tool_configs.json", configs);
    // The app handle gets the same shared objects that AppState receives below, so both work on
    // one link, one transport and one engine.
    app->manage(ble);
    app->manage(transport);
    app->manage(engine);
    st = intake::make_app_state({.app = *app,
                               .engine = engine,
                               .approvals = approvals,
                               .ble = ble,
                               .tmux = tmux,
                               .tool_configs = tool_configs,
                               .background = background.get_executor(),
                               .timer = timer});
    // Tests that need no phone, or Bluetooth alone, overwrite this with a default RelayStatus.
    relay::RelayStatus reachable;  // a phone is reachable through the relay
    reachable.state = "connected";
    transport->set_status(reachable);
  }

  // Blocks until the reply is there. Tasks the request left on the background context have not run
  // by then; fire_timer() runs those.
  Reply post(RawHookEvent e) { return run_awaitable(intake::post_state(st, std::move(e))); }

  // Runs the oldest pending timer wait and whatever it started on the background runtime.
  bool fire_timer() {
    // False means no wait was pending, so a test can tell a missing task from one that ran and did
    // nothing.
    if (!timer.fire_next()) return false;
    // An io_context that ran out of work stays stopped, and run() would return at once. Restarting
    // it first lets this be called more than once in a test.
    background.restart();
    background.run();
    return true;
  }

  // Brings the link up before the observer is set, so lines written during the link-up are not
  // recorded. A test that calls link->link_up() directly leaves sent empty.
  void link_up() {
    link->link_up();
    ble->set_sent_payload_observer([this](std::string_view line) { sent.emplace_back(line); });
  }

  std::vector<nlohmann::json> changes() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events.named("state:change")) out.push_back(e.json());
    return out;
  }

  // Picks the highest seq and not the last element, so the result does not depend on the order in
  // which the queue lists its entries. The element is copied out before the local list goes away.
  std::optional<phone::QueuedStatePush> last_push() const {
    auto pending = st->push_queue->pending();
    if (pending.empty()) return std::nullopt;
    return *std::max_element(pending.begin(), pending.end(),
                             [](const auto& a, const auto& b) { return a.seq < b.seq; });
  }
  // Needs at least one queued push, since it dereferences last_push() unchecked.
  nlohmann::json last_push_json() const { return nlohmann::json::parse(last_push()->payload); }
  nlohmann::json keyframe(const std::string& session) const {
    return nlohmann::json::parse(stored_keyframe(session));
  }
  // Returns the raw text, so a test can compare a keyframe with a push payload byte for byte;
  // keyframe() parses the same text.
  std::string stored_keyframe(const std::string& session) const {
    return ble->keyframes().get().at(session).payload;
  }

  // The stream is closed by the time the caller has the path, so the endpoint reads a complete
  // file.
  std::string write_transcript(const std::string& name, const std::vector<std::string>& lines) {
    const auto path = dir.path() / name;
    std::ofstream out(path);
    for (const auto& l : lines) out << l << "\n";
    return path.string();
  }
};

RawHookEvent ev(std::string source, std::string event, std::optional<std::string> session = "s1") {
  RawHookEvent e;
  e.source = std::move(source);
  e.event = std::move(event);
  e.session_id = std::move(session);
  return e;
}

// Id and text are pasted into the JSON without escaping, so they must hold no quotes or
// backslashes. Assistant content is a list of typed parts, while claude_user() below writes a
// plain string.
std::string claude_assistant(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":")" + text +
         R"("}]}})";
}
std::string claude_user(const std::string& id, const std::string& text) {
  return R"({"type":"user","uuid":")" + id + R"(","message":{"content":")" + text + R"("}})";
}

}  // namespace

TEST(StatePipeline, StopShowsDoneLogsTheActivityAndTurnsIdleFiveSecondsLater) {
  Pipeline p;
  p.transport->set_status(relay::RelayStatus{});  // no phone anywhere
  log::Capture cap;
  auto e = ev("claude", "Stop");
  e.cwd = "/tmp/p";
  const Reply r = p.post(e);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.content_type, "");

  auto changes = p.events.named("state:change");
  ASSERT_EQ(changes.size(), 1u);
  // Compared as text and not as parsed JSON, so key order and the explicit nulls are checked as
  // well. The single cwd of the event fills both path and cwd.
  EXPECT_EQ(changes[0].payload,
            R"({"active_transport":"none","ble_state":"disconnected","cwd":"/tmp/p","detail":null,"ios_reachable":false,)"
            R"("path":"/tmp/p","reason":"no_ios_link","relay_endpoint":null,"relay_last_connected_at":null,)"
            R"("relay_last_disconnected_at":null,"relay_last_error":null,"relay_last_redirect":null,)"
            R"("relay_lifecycle_reason":"account_unbound","relay_reconnect_attempts":0,"relay_state":"disconnected",)"
            R"("source":"claude","state":"done","tool":null})");
  // One event gives one activity line, addressed to the panel window.
  auto entries = p.events.named("log:entry");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].window, "panel");
  EXPECT_EQ(entries[0].json()["message"], "[claude] Stop \u2192 done");
  EXPECT_EQ(entries[0].json()["level"], "info");
  EXPECT_EQ(entries[0].json()["source"], "hook");
  EXPECT_EQ(cap.texts("app_lib::http_state_endpoint").front(), "HTTP /state: event=Stop source=claude version=unknown");
  const auto endpoint_lines = cap.texts("app_lib::http_state_endpoint");
  EXPECT_NE(std::find(endpoint_lines.begin(), endpoint_lines.end(),
                      "[CHAIN] post_state: emitting state:change state=done tool= source=claude (body.source=claude)"),
            endpoint_lines.end());
  EXPECT_NE(std::find(endpoint_lines.begin(), endpoint_lines.end(), "[CHAIN] post_state: emit state:change done"),
            endpoint_lines.end());

  // The auto-idle task waits 5 s; its body runs when the test fires the wait.
  ASSERT_EQ(p.timer.pending(), 1u);
  EXPECT_EQ(p.timer.next_delay(), std::chrono::nanoseconds(5s));
  // The idle task judges the session's age by this clock, so it has to move by the full delay
  // before the wait is fired; otherwise the event would still look new and the task would skip.
  p.clock.advance(5s);
  ASSERT_TRUE(p.fire_timer());
  changes = p.events.named("state:change");
  ASSERT_EQ(changes.size(), 2u);
  auto idle = changes[1].json();
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["tool"], nullptr);
  EXPECT_EQ(idle["detail"], nullptr);
  EXPECT_EQ(idle["source"], "claude");
  EXPECT_EQ(idle["path"], "/tmp/p");
  EXPECT_EQ(idle["cwd"], "/tmp/p");
  EXPECT_EQ(idle["reason"], "no_ios_link");
  EXPECT_EQ(p.engine->global_state(), state::SessionState::Idle);
  // The capture began before the post, so this also proves that the earlier steps wrote nothing to
  // this logger.
  EXPECT_EQ(cap.texts("app_lib::http_state"),
            std::vector<std::string>{"[NT_TRACE][desktop_engine:done_auto_idle] src=claude session=s1 state=idle secondary=false"});
  // No phone: nothing sent, nothing logged for it.
  EXPECT_TRUE(p.sent.empty());
  // Only "done" starts the task.
  p.post(ev("claude", "PreToolUse"));
  // The first wait was used up above, so zero means the tool event added none.
  EXPECT_EQ(p.timer.pending(), 0u);
}

// Two sessions' events at once: session a's Stop has read the global state "done" and is
// held (before it tells the windows, or after, before its phone push) while session b's
// PreToolUse goes all the way through. The pet and the phone end on b's "working", never on
// a's older "done" told after it.
TEST(StatePipeline, AnEventHeldAfterReadingTheStateNeverTellsItAfterANewerOne) {
  // Each row stops session a at one log line and lists what the windows hear. Held before telling
  // them, a's "done" is dropped as outdated; held after, it was already told and "working" follows
  // it.
  struct Case {
    const char* held_at;
    std::vector<std::string> told;  // the states of the state:change events, in order
  } cases[] = {
      {"[CHAIN] post_state: emitting state:change state=done", {"working"}},
      {"[CHAIN] post_state: emit state:change done", {"done", "working"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_at);
    Pipeline p;
    log::Capture cap;
    auto logger = log::get("app_lib::http_state_endpoint");
    auto gate = std::make_shared<test::LineGate>(c.held_at);
    // The gate is a log sink that blocks the thread writing the matching line, which stops the
    // request at an exact point without a hook in the endpoint. The sink list is changed only
    // before the async post starts and after it has ended, so no request is logging at that
    // moment.
    logger->sinks().push_back(gate);
    // The async policy matters: a deferred call would not start before get(), and wait_entered()
    // would wait forever.
    auto a = std::async(std::launch::async, [&] { return p.post(ev("claude", "Stop", "a")); });
    gate->wait_entered();
    // Runs to its end on this thread while a is held, so b's state is certainly the newer one when
    // a goes on.
    p.post(ev("claude", "PreToolUse", "b"));
    gate->release();
    a.get();
    logger->sinks().pop_back();

    EXPECT_EQ(p.engine->global_state(), state::SessionState::Working);
    std::vector<std::string> told;
    for (const auto& change : p.changes()) told.push_back(change["state"].get<std::string>());
    EXPECT_EQ(told, c.told);
    // Both sessions' pushes are queued; the one queued last tells the newer state.
    ASSERT_EQ(p.st->push_queue->pending().size(), 2u);
    // Session a queues its push after the release and is therefore last, yet it carries "working":
    // the push takes the state current at queueing, not the "done" read before the hold.
    EXPECT_EQ(p.last_push()->session_id, "a");
    EXPECT_EQ(p.last_push_json()["state"], "working");
    EXPECT_EQ(p.last_push()->state, "working");
  }
}

TEST(StatePipeline, VersionTextAndPluginTraceLine) {
  struct Case {
    std::string source;
    std::optional<std::string> hook_version, plugin_version;
    std::string first_line;
    std::string trace;  // "" for none
  };
  // The hook version is preferred, then the plugin version, then "unknown". The extra trace line
  // belongs to the exact sources kilo and hermes; "Kilo" with a capital gets none.
  const std::vector<Case> cases = {
      {"claude", std::nullopt, std::nullopt, "HTTP /state: event=PreToolUse source=claude version=unknown", ""},
      {"claude", "1.0", "2.0", "HTTP /state: event=PreToolUse source=claude version=1.0", ""},
      {"claude", std::nullopt, "2.0", "HTTP /state: event=PreToolUse source=claude version=2.0", ""},
      {"kilo", std::nullopt, "0.9", "HTTP /state: event=PreToolUse source=kilo version=0.9",
       R"([KILO] /state event=PreToolUse version=0.9 session=Some("s1") tool=Some("bash") id=None )"
       R"(detail_keys=command,path cwd=None pid=Some(42))"},
      {"hermes", std::nullopt, std::nullopt, "HTTP /state: event=PreToolUse source=hermes version=unknown",
       R"([HERMES] /state event=PreToolUse version=unknown session=Some("s1") tool=Some("bash") id=None )"
       R"(detail_keys=command,path cwd=None pid=Some(42))"},
      {"Kilo", std::nullopt, std::nullopt, "HTTP /state: event=PreToolUse source=Kilo version=unknown", ""},
  };
  for (const auto& c : cases) {
    Pipeline p;
    log::Capture cap;
    auto e = ev(c.source, "PreToolUse");
    e.hook_version = c.hook_version;
    e.plugin_version = c.plugin_version;
    e.tool_name = "bash";
    // The JSON object keeps its keys sorted, so the trace lists command before path although path
    // is given first.
    e.tool_input = nlohmann::json{{"path", "/x"}, {"command", "ls"}};
    e.pid = 42;
    p.post(e);
    auto lines = cap.texts("app_lib::http_state_endpoint");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line);
    // The size is tested first because an untraced source may log a single line, and lines[1]
    // would then read past the end.
    const bool traced = lines.size() > 1 && lines[1].find("/state event=") != std::string::npos;
    if (c.trace.empty()) {
      EXPECT_FALSE(traced) << c.source;
    } else {
      ASSERT_TRUE(traced) << c.source;
      EXPECT_EQ(lines[1], c.trace);
    }
  }
}

TEST(StatePipeline, ADuplicateIsAnsweredDedupedAndNeverReachesTheEngine) {
  Pipeline p;
  auto e = ev("claude", "Stop");
  EXPECT_EQ(p.post(e).body, "");
  // A copy of the whole table, so the comparison below would notice any change to the session, not
  // merely a new row.
  const auto before = p.engine->live_sessions();
  // Still inside the 3 s window, by 100 ms.
  p.clock.advance(2900ms);
  const Reply dup = p.post(e);
  EXPECT_EQ(dup.status, 200u);
  EXPECT_EQ(dup.body, R"({"status":"deduped"})");
  EXPECT_EQ(dup.content_type, "application/json");
  EXPECT_EQ(p.engine->live_sessions(), before);  // last_event_at unchanged
  EXPECT_EQ(p.events.named("state:change").size(), 1u);
  // The one wait belongs to the first Stop; the duplicate starts no second idle task.
  EXPECT_EQ(p.timer.pending(), 1u);
  // Another tool with the same session id and event is its own event.
  EXPECT_EQ(p.post(ev("codex", "Stop")).body, "");
}

TEST(StatePipeline, PrimaryPathFollowsTheSourceOfThePrimarySession) {
  Pipeline p;
  log::Capture cap;
  auto working = ev("claude", "PreToolUse", "s1");
  working.tool_name = "Bash";
  working.cwd = "/w/one";
  p.post(working);
  // Another session of the same tool takes the primary path too.
  auto other = ev("claude", "UserPromptSubmit", "s2");
  // Same source as the primary session, though a different session id: the source alone decides
  // the path here.
  p.post(other);
  EXPECT_EQ(p.events.named("state:change").size(), 2u);
  EXPECT_EQ(p.events.named("log:entry").size(), 2u);
  // Kept to show that a secondary event does not use up a place in the display ring, where it
  // could push out a primary display.
  const auto ring_before = p.st->emit_ring.keys();

  // Another tool goes down the secondary path: phone and history only.
  auto codex = ev("codex", "Stop", "c1");
  codex.last_assistant_message = "all done";
  codex.turn_id = "t9";
  EXPECT_EQ(p.post(codex).body, "");
  EXPECT_EQ(p.events.named("state:change").size(), 2u);
  EXPECT_EQ(p.events.named("log:entry").size(), 2u);
  EXPECT_EQ(p.st->emit_ring.keys(), ring_before);
  EXPECT_EQ(p.timer.pending(), 0u);  // no auto-idle on the secondary path
  const auto lines = cap.texts("app_lib::http_state_endpoint");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[CHAIN] post_state: skip bubble emit; body.source=codex event=Stop "
                      "global_source=Some(\"claude\") \u2014 syncing secondary session to iOS"),
            lines.end());
  // The reply text arrives with a turn id and without a user message id, so the key ends in
  // transcript:t9, as in the text-only row of SecondaryTurnLabels.
  auto push = p.last_push();
  ASSERT_TRUE(push);
  // The session's own state (done), not the global one (working).
  EXPECT_EQ(push->key, "secondary:codex:c1:transcript:t9");
  EXPECT_EQ(push->state, "done");
  EXPECT_EQ(push->session_id, "c1");
  EXPECT_FALSE(push->activity_text);
  auto payload = nlohmann::json::parse(push->payload);
  EXPECT_EQ(payload["secondary"], true);
  EXPECT_EQ(payload["state"], "done");
  // The reply is not in the push; it went to the session history, which is checked below.
  EXPECT_EQ(payload["msg"], nullptr);
  EXPECT_FALSE(payload.contains("tool_command"));
  // Byte for byte the same text: a secondary push is not thinned, so the keyframe needs no fuller
  // copy.
  EXPECT_EQ(p.stored_keyframe("c1"), push->payload);
  auto stored = state::session_history_messages(*p.history, "c1", 10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "all done");

  // Without a session: the global state, "default" in the key, no pending approvals.
  auto anonymous = ev("codex", "Stop", std::nullopt);
  // Not a duplicate of the earlier codex Stop: its key is "|Stop||codex", while the other one
  // began with c1.
  p.post(anonymous);
  push = p.last_push();
  EXPECT_EQ(push->key, "secondary:codex:default:latest");
  // With no session to look up, the state is the global one, still held at "working" by the claude
  // session.
  EXPECT_EQ(push->state, "working");
  EXPECT_EQ(nlohmann::json::parse(push->payload)["pending_approvals"], 0);
}

TEST(StatePipeline, SecondaryTurnLabels) {
  state::TranscriptFacts start;
  start.turn_start = true;
  state::TranscriptFacts user;
  user.last_user_message_id = "u7";
  user.transcript_message_text = "x";
  state::TranscriptFacts text_only;
  text_only.transcript_message_text = "x";
  struct Case {
    state::TranscriptFacts facts;
    std::optional<std::string> turn_id;
    std::string label;
  };
  // Turn start comes first, then the user message id, then transcript text labelled with the turn
  // id. The user row holds text as well and still gives user:u7. A turn id on its own is not
  // enough and ends in "latest".
  const std::vector<Case> cases = {
      {start, "t1", "turn:t1"},          {start, std::nullopt, "turn:unknown"},
      {user, "t1", "user:u7"},           {state::TranscriptFacts{}, "t1", "latest"},
      {text_only, "t1", "transcript:t1"}, {text_only, std::nullopt, "transcript:unknown"},
  };
  for (const auto& c : cases) {
    auto e = ev("codex", "Stop");
    e.turn_id = c.turn_id;
    EXPECT_EQ(intake::secondary_turn_label(e, c.facts), c.label);
  }
}

TEST(StatePipeline, AbsentToolAndUnknownFolderAreNull) {
  Pipeline p;
  // No cwd and no tool are given, and the keys must still be there with null; a missing key would
  // make the comparison below fail on a different shape.
  p.post(ev("claude", "Start", std::nullopt));
  auto j = p.changes().at(0);
  EXPECT_EQ(j["state"], "thinking");
  EXPECT_EQ(j["tool"], nullptr);
  EXPECT_EQ(j["path"], nullptr);
  EXPECT_EQ(j["cwd"], nullptr);
  EXPECT_EQ(j["detail"], nullptr);
}

TEST(StatePipeline, ARepeatedDisplayIsShownOnce) {
  Pipeline p;
  log::Capture cap;
  auto a = ev("claude", "PreToolUse");
  a.tool_name = "Bash";
  a.tool_input = nlohmann::json{{"command", "make"}};
  // The ids differ between a and b so that both pass the duplicate filter; their display is the
  // same, so it is the ring that stops b.
  a.tool_use_id = "t1";
  auto b = a;
  b.tool_use_id = "t2";
  p.post(a);
  const auto pushes = p.st->push_queue->pending().size();
  // Well inside the ring's 5 s.
  p.clock.advance(1s);
  EXPECT_EQ(p.post(b).body, "");
  EXPECT_EQ(p.events.named("state:change").size(), 1u);
  EXPECT_EQ(p.events.named("log:entry").size(), 1u);
  EXPECT_EQ(p.st->push_queue->pending().size(), pushes);
  // The seq is still 1, so b was not queued in place of a's push either; a replaced entry would
  // leave the count the same.
  EXPECT_EQ(p.last_push()->seq, 1u);
  EXPECT_EQ(cap.texts("app_lib::state_live_payload"),
            std::vector<std::string>{
                "[CHAIN] post_state: skip emit (ring dedup) state=working source=claude tool=Bash detail_len=4"});
  // The session table took the event all the same.
  EXPECT_EQ(p.engine->live_sessions().at(0).last_event_at, p.clock.wall_ms());
}

TEST(StatePipeline, ARepeatedDoneStillTurnsIdle) {
  Pipeline p;
  auto stop = ev("claude", "Stop");
  p.post(stop);  // t = 0
  p.clock.advance(3500ms);
  p.post(stop);  // t = 3.5 s: past the duplicate filter, skipped by the ring
  EXPECT_EQ(p.events.named("state:change").size(), 1u);
  // The skipped display still started its own idle task. Without it the session would stay done,
  // because the first task finds it too new.
  ASSERT_EQ(p.timer.pending(), 2u);

  // Created after both posts, so it holds only what the idle tasks write.
  log::Capture cap;
  // The last Stop came at 3.5 s and is 1.5 s old here, short of the 5 s the task asks for.
  p.clock.advance(1500ms);  // t = 5 s: the first task finds the last event too new
  ASSERT_TRUE(p.fire_timer());
  EXPECT_EQ(cap.texts("app_lib::http_state"),
            std::vector<std::string>{
                "[NT_TRACE][desktop_engine:done_auto_idle_skip] src=claude session=s1 reason=changed_or_too_new"});
  EXPECT_EQ(p.engine->live_sessions().at(0).state, state::SessionState::Done);

  // Now 8.5 - 3.5 = 5 s have passed since the last event, which is just enough.
  p.clock.advance(3500ms);  // t = 8.5 s
  ASSERT_TRUE(p.fire_timer());
  EXPECT_EQ(p.engine->live_sessions().at(0).state, state::SessionState::Idle);
  auto changes = p.changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1]["state"], "idle");
}

TEST(DoneAutoIdle, Cases) {
  {
    // A newer event of the session: the task skips.
    Pipeline p;
    p.post(ev("claude", "Stop"));
    // The two advances add up to the full 5 s, so the task is due; it skips because the session
    // moved on at 2 s.
    p.clock.advance(2s);
    p.post(ev("claude", "PreToolUse"));
    p.clock.advance(3s);
    log::Capture cap;
    ASSERT_TRUE(p.fire_timer());
    EXPECT_EQ(cap.texts("app_lib::http_state").at(0),
              "[NT_TRACE][desktop_engine:done_auto_idle_skip] src=claude session=s1 reason=changed_or_too_new");
    EXPECT_EQ(p.engine->global_state(), state::SessionState::Working);
  }
  {
    // Another session still busy: secondary, no state:change; the phone gets the payload.
    Pipeline p;
    p.link_up();
    auto done = ev("claude", "Stop", "s1");
    done.cwd = "/w";
    p.post(done);
    p.clock.advance(1s);
    // This session keeps the global state at "working", which is what makes the idle change of s1
    // secondary.
    p.post(ev("claude", "PreToolUse", "busy"));
    // Counted before firing, so the check does not depend on how many changes the two posts
    // caused.
    const auto shown = p.events.named("state:change").size();
    p.clock.advance(4s);
    log::Capture cap;
    ASSERT_TRUE(p.fire_timer());
    EXPECT_EQ(p.events.named("state:change").size(), shown);
    EXPECT_EQ(cap.texts("app_lib::http_state").at(0),
              "[NT_TRACE][desktop_engine:done_auto_idle] src=claude session=s1 state=idle secondary=true");
    // The two posted events wait in the push queue, whose loop is not running here. The idle task
    // writes to the link directly, so its line is the only one.
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0], R"({"cmd":null,"cwd":"/w","event":"DoneAutoIdle","msg":null,"secondary":true,)"
                         R"("session_id":"s1","src":"claude","src_abbr":"CC","state":"idle",)"
                         R"("transcript_message_id":null,"transcript_message_role":null,)"
                         R"("transcript_message_text":null,"ts":)" +
                             std::to_string(p.clock.wall_ms()) + "}\n");
  }
  {
    // No session id; the phone send fails.
    Pipeline p;
    // Uses the fake link directly, as nothing here reads the sent lines. The failing write is set
    // up afterwards, so the link-up itself succeeds.
    p.link->link_up();
    p.link->phone->on_write(platform::FakeOutcome::failing("BLE write timed out"));
    p.post(ev("claude", "Stop", std::nullopt));
    p.clock.advance(5s);
    log::Capture cap;
    ASSERT_TRUE(p.fire_timer());
    auto entries = cap.entries();
    std::vector<std::string> texts;
    // Other parts log during the failed send too, so the texts are filtered down to the idle
    // task's own logger.
    for (const auto& e : entries) {
      if (e.target == "app_lib::http_state") texts.push_back(e.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "[NT_TRACE][desktop_engine:done_auto_idle] src=claude session=- state=idle secondary=false",
                         "send done_auto_idle failed: BLE write timed out"}));
    EXPECT_EQ(entries.back().level, spdlog::level::warn);
    // The window still turned idle: a failed send is logged as a warning and does not hold back
    // the state change.
    EXPECT_EQ(p.changes().back()["state"], "idle");
  }
}

TEST(PrimaryPush, KeysAndThinning) {
  Pipeline p;
  // A tool event without a reply: msg is the tool summary.
  auto bash = ev("claude", "PreToolUse");
  bash.tool_name = "Bash";
  bash.tool_input = nlohmann::json{{"command", "make test"}};
  bash.cwd = "/w/app";
  bash.tool_use_id = "u-1";
  p.post(bash);
  auto push = p.last_push();
  ASSERT_TRUE(push);
  EXPECT_EQ(push->key, "main:claude:s1:latest");
  // The activity text joins tool and summary, while msg carries the summary alone and leaves the
  // tool to its own field.
  EXPECT_EQ(push->activity_text, "Bash make test");
  EXPECT_EQ(push->state, "working");
  auto j = p.last_push_json();
  EXPECT_EQ(j["msg"], "make test");
  EXPECT_EQ(j["msg_kind"], "tool");
  EXPECT_EQ(j["tool_command"], nullptr);  // equal to msg
  EXPECT_EQ(j["src"], "claude");
  EXPECT_EQ(j["src_abbr"], "CC");
  EXPECT_EQ(j["cwd"], "/w/app");

  // Second push of the same session, no turn start: src, src_abbr and cwd are left out,
  // the keyframe keeps them.
  auto reply = ev("claude", "Stop");
  // The event itself has no cwd. The keyframe checks below expect the folder of the earlier Bash
  // event, so it is remembered per session.
  reply.last_assistant_message = "Built and tested.";
  p.clock.advance(10ms);
  p.post(reply);
  j = p.last_push_json();
  EXPECT_EQ(j["msg"], "Built and tested.");
  EXPECT_EQ(j["msg_kind"], "assistant");
  EXPECT_EQ(j["src"], nullptr);
  EXPECT_EQ(j["src_abbr"], nullptr);
  EXPECT_EQ(j["cwd"], nullptr);
  EXPECT_EQ(p.keyframe("s1")["src"], "claude");
  EXPECT_EQ(p.keyframe("s1")["cwd"], "/w/app");

  // The same reply id again for the session: msg and msg_kind null, in the keyframe too.
  auto again = ev("claude", "Notification");
  again.last_assistant_message = "Built and tested.";
  // Only the display needs to change; the reply text stays the same so that the reply memory, and
  // not the ring, is what is tested.
  again.tool_name = "x";  // another display, so the ring lets it through
  p.clock.advance(10ms);
  p.post(again);
  j = p.last_push_json();
  EXPECT_EQ(j["msg"], nullptr);
  EXPECT_EQ(j["msg_kind"], nullptr);
  EXPECT_EQ(p.keyframe("s1")["msg"], nullptr);

  // After another session's push, src, src_abbr and cwd return.
  auto other = ev("claude", "PreToolUse", "s2");
  other.tool_name = "Read";
  other.tool_use_id = "u-3";
  p.clock.advance(10ms);
  // Makes s2 the session pushed last, so the phone can no longer take source and folder for s1
  // from the push before.
  p.post(other);
  auto back = ev("claude", "PreToolUse", "s1");
  back.tool_name = "Grep";
  back.tool_use_id = "u-2";
  p.clock.advance(10ms);
  p.post(back);
  j = p.last_push_json();
  EXPECT_EQ(j["src"], "claude");
  EXPECT_EQ(j["src_abbr"], "CC");
  // The Grep event carries no cwd; the value comes from what the session table kept for s1.
  EXPECT_EQ(j["cwd"], "/w/app");
}

TEST(PrimaryPush, TranscriptAndPromptRepeats) {
  Pipeline p;
  // One prompt and one reply. Both later posts read this same file, so whatever changes between
  // their pushes comes from the repeat memories.
  const auto path = p.write_transcript("t.jsonl", {claude_user("u1", "fix the build"), claude_assistant("a1", "Fixed.")});
  auto first = ev("claude", "PreToolUse");
  first.tool_name = "Bash";
  first.transcript_path = path;
  first.tool_use_id = "u-1";
  p.post(first);
  auto j = p.last_push_json();
  // The reply equals the assistant transcript text: the transcript keys carry it.
  EXPECT_EQ(j["msg"], nullptr);
  EXPECT_EQ(j["msg_kind"], nullptr);
  EXPECT_EQ(j["transcript_message_text"], "Fixed.");
  EXPECT_EQ(j["transcript_message_role"], "assistant");
  EXPECT_EQ(j["last_user_message"], "fix the build");
  // The prompt is new and the event starts no turn, so the user message id names the turn.
  EXPECT_EQ(p.last_push()->key, "main:claude:s1:user:u1");

  // The same transcript text and prompt again, no turn start.
  auto second = first;
  // A new tool name gets past the display ring and a new tool use id past the duplicate filter;
  // the transcript stays as it was.
  second.tool_name = "Read";
  second.tool_use_id = "u-2";
  p.clock.advance(10ms);
  p.post(second);
  j = p.last_push_json();
  EXPECT_EQ(j["transcript_message_id"], nullptr);
  EXPECT_EQ(j["transcript_message_text"], nullptr);
  EXPECT_EQ(j["transcript_message_role"], nullptr);
  EXPECT_EQ(j["last_user_message"], nullptr);
  // The id stays although the text is left out, so the push still says which prompt it belongs to.
  EXPECT_EQ(j["last_user_message_id"], "u1");
  // Unlike a repeated reply, whose msg is null in the keyframe too, repeated transcript and prompt
  // text stays in the keyframe. A phone that starts from the keyframe still gets the full text.
  EXPECT_EQ(p.keyframe("s1")["transcript_message_text"], "Fixed.");
  EXPECT_EQ(p.keyframe("s1")["last_user_message"], "fix the build");
  // Prompt and transcript are both repeats now, so no id is left to name the turn.
  EXPECT_EQ(p.last_push()->key, "main:claude:s1:latest");

  // The same prompt at a turn start is sent again.
  auto prompt = ev("claude", "UserPromptSubmit");
  prompt.last_user_message = "fix the build";
  // The turn id gives the key its turn:t2 ending; without one a turn start would read
  // turn:unknown.
  prompt.turn_id = "t2";
  p.clock.advance(10ms);
  p.post(prompt);
  j = p.last_push_json();
  EXPECT_EQ(j["last_user_message"], "fix the build");
  EXPECT_EQ(j["turn_start"], true);
  EXPECT_EQ(p.last_push()->key, "main:claude:s1:turn:t2");

  // The memories forget after 600 s.
  p.clock.advance(600s);
  auto later = first;
  later.tool_name = "Edit";
  later.tool_use_id = "u-3";
  p.post(later);
  j = p.last_push_json();
  // Every earlier record is at least 600 s old by now, so the unchanged text counts as new.
  EXPECT_EQ(j["transcript_message_text"], "Fixed.");
}

TEST(PrimaryPush, WithoutASession) {
  Pipeline p;
  // The approval has an empty session id on purpose. An event without a session must not be
  // matched with it, so the count in the push stays 0.
  p.approvals->lock()->enqueue(permission::PendingApproval{.id = "t1", .session_id = "", .tool_name = "Bash"});
  auto e = ev("claude", "Stop", std::nullopt);
  e.last_assistant_message = "ok";
  p.post(e);
  auto push = p.last_push();
  ASSERT_TRUE(push);
  EXPECT_EQ(push->key, "main:claude:default:latest");
  EXPECT_FALSE(push->session_id);
  auto j = nlohmann::json::parse(push->payload);
  EXPECT_EQ(j["pending_approvals"], 0);
  EXPECT_EQ(j["session_id"], nullptr);
  // The memories are kept by session id. Recording under an empty id would let unrelated anonymous
  // events silence each other's text.
  EXPECT_EQ(p.st->last_reply_id_by_session.size(), 0u);
  EXPECT_EQ(p.st->last_transcript_hash_by_session.size(), 0u);
  EXPECT_EQ(p.st->last_prompt_hash_by_session.size(), 0u);
}

TEST(RepeatMemory, ForgetsAtSixHundredWholeSeconds) {
  intake::RepeatMemory m;
  const Clock::Mono t0(std::chrono::seconds(1000));
  EXPECT_FALSE(m.seen_or_record("s", "a", t0));
  // The age is cut to whole seconds: 599.999 s counts as 599 and is still remembered. This hit
  // does not renew the record, or the next line would find it 1 ms old.
  EXPECT_TRUE(m.seen_or_record("s", "a", t0 + 599s + 999ms));
  EXPECT_FALSE(m.seen_or_record("s", "a", t0 + 600s));  // forgotten, recorded again
  EXPECT_TRUE(m.seen_or_record("s", "a", t0 + 601s));
  // One value is held per session, so b takes the place of a and is not a repeat.
  EXPECT_FALSE(m.seen_or_record("s", "b", t0 + 602s));
  // With compare off, an equal value is reported as new; this is how a turn start can send the
  // same prompt again.
  EXPECT_FALSE(m.seen_or_record("s", "b", t0 + 603s, /*compare=*/false));
  // The value a was stored for "s", so it is new for "t". This call also clears old sessions: "s"
  // was last recorded at 603 s at the latest, almost 700 s before.
  EXPECT_FALSE(m.seen_or_record("t", "a", t0 + 1300s));
  EXPECT_EQ(m.size(), 1u);  // "s" expired
}

TEST(StatusEndpoint, FreshStartAndPendingApprovals) {
  Pipeline p;
  Reply r = run_awaitable(intake::get_status(p.st));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  // Compared as text, which fixes the key order as well as the values.
  EXPECT_EQ(r.body, R"({"ble_connected":false,"sessions":[],"global_state":"idle","pending_approvals":0})");

  // Three pending approvals, one of a session the table does not know.
  p.post(ev("claude", "PreToolUse", "s1"));
  // Two approvals share both id and session and are still counted separately, so the total is the
  // number of queued entries and not of distinct ids or known sessions.
  for (const char* s : {"s1", "s1", "gone"}) {
    p.approvals->lock()->enqueue(permission::PendingApproval{.id = s, .session_id = s, .tool_name = "Bash"});
  }
  p.link->link_up();
  auto j = nlohmann::json::parse(run_awaitable(intake::get_status(p.st)).body);
  EXPECT_EQ(j["pending_approvals"], 3);
  EXPECT_EQ(j["ble_connected"], true);
  EXPECT_EQ(j["global_state"], "working");
  ASSERT_EQ(j["sessions"].size(), 1u);
  // The table's id joins source and session id, so equal session ids from two tools stay apart.
  EXPECT_EQ(j["sessions"][0]["id"], "claude:s1");
  // A link the phone reports gone reads false.
  p.link->phone->on_is_connected(platform::FakeOutcome::answer(false));
  // Each request asks the link again; the true answer from the earlier call is not reused.
  EXPECT_EQ(nlohmann::json::parse(run_awaitable(intake::get_status(p.st)).body)["ble_connected"], false);
}

TEST(StatusEndpoint, ASlowLinkTestHoldsNoQueueLock) {
  Pipeline p;
  // The first latch tells the test that the link check has begun, the second keeps it there until
  // the lock has been tried.
  std::latch in_test(1);
  std::latch release(1);
  p.link->link_up();
  // Installed after the link is up, so the link-up itself does not run into the wait.
  p.link->phone->set_during([&] {
    in_test.count_down();
    release.wait();
  });
  auto status = std::async(std::launch::async, [&] { return run_awaitable(intake::get_status(p.st)); });
  in_test.wait();
  // While /status waits on the link test, the queue lock is free for /permission and the sweep.
  auto holder = std::async(std::launch::async, [&] {
    auto locked = p.approvals->lock();
    locked->enqueue(permission::PendingApproval{.id = "t1", .session_id = "s1", .tool_name = "Bash"});
    return locked->pending_count();
  });
  // A bounded wait turns a held lock into a failed check instead of a test that hangs.
  const bool took_lock = holder.wait_for(10s) == std::future_status::ready;
  // Must come before the assertion. A future from std::async waits for its thread when destroyed,
  // so leaving the test early with the link check still blocked would hang for good.
  release.count_down();
  ASSERT_TRUE(took_lock);
  EXPECT_EQ(holder.get(), 1u);
  auto j = nlohmann::json::parse(status.get().body);
  EXPECT_EQ(j["pending_approvals"], 1);  // counted after the link test
  EXPECT_EQ(j["ble_connected"], true);
}

TEST(StateServer, WorkersShareOneAppState) {
  Pipeline p;
  auto routes = program::app_routes(p.st);
  // Port 0 lets the system choose a free port; server.port() is read only after the server reports
  // that it is serving.
  http::HttpServer server({.host = "127.0.0.1", .port = 0, .workers = 4}, routes, p.events);
  server.start();
  ASSERT_TRUE(server.wait_serving(10s));
  const std::string body = R"({"source":"claude","event":"Stop","session_id":"s1","cwd":"/tmp/p"})";
  std::vector<std::future<std::optional<test::HttpReply>>> replies;
  // Holds all eight clients back until every one has been created, so their requests reach the
  // workers close together.
  std::latch go(1);
  for (int i = 0; i < 8; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      go.wait();
      return test::http_exchange(server.port(), test::build_request({.body = body}));
    }));
  }
  go.count_down();
  // The fixture's clock does not move during the test, so all eight events have age 0 however
  // slowly they arrive. One filter shared by the workers gives one plain reply and seven deduped
  // ones; a filter per worker could let up to four through.
  int plain = 0, deduped = 0;
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    if (r->body.empty()) ++plain;
    if (r->body == R"({"status":"deduped"})") {
      ++deduped;
      EXPECT_EQ(r->header("content-type"), "application/json");
    }
  }
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(deduped, 7);
  // A GET without a body, so the content type header is left out.
  auto status = test::http_exchange(
      server.port(), test::build_request({.method = "GET", .path = "/status", .content_type = std::nullopt}));
  ASSERT_TRUE(status);
  auto j = nlohmann::json::parse(status->body);
  EXPECT_EQ(j["global_state"], "done");
  // Reads the stored folder back through /status, which shows that the POST and the GET worked on
  // the same session table.
  EXPECT_EQ(j["sessions"][0]["cwd"], "/tmp/p");
}

// From a hook event to the phone: the queue's loop sends what /state queued within one tick.
TEST(StatePipelineToPhone, HookEventsReachTheSimulatedPhoneAsOneBatch) {
  Pipeline p;
  p.transport->set_status(relay::RelayStatus{});  // only Bluetooth
  p.link->link_up();
  test::ScopedEnv logging("NT_BLE_LOG_PAYLOAD", "1");
  log::Capture cap;
  // Two sessions give two push keys, so neither entry can replace the other in the queue.
  p.post(ev("claude", "UserPromptSubmit", "s1"));
  p.post(ev("claude", "PreToolUse", "s2"));
  // Started after both posts, so the first tick finds both entries waiting and can send them
  // together.
  phone::start_state_push_loop(p.st->push_queue, p.background.get_executor(), p.link->timer);
  // poll() runs what is ready without blocking, while run() would wait on the endless loop. The
  // loop below restarts the context after each pass, since it may have stopped, and ends when a
  // pass runs no handler.
  p.background.restart();
  while (p.background.poll() > 0) p.background.restart();
  const auto got = test::PhoneReader().read(p.link->phone->writes());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 6);
  const auto frames = test::PhoneReader::frames(got[0]);
  // A lower bound, because the batch may hold more frames than the two events; the first and last
  // are the ones checked.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().session_id(), "s1");
  EXPECT_EQ(frames.back().session_id(), "s2");
  EXPECT_EQ(frames.front().seq(), 1u);
  EXPECT_TRUE(cap.contains("[NT_TRACE][desktop_ble:batch_payload] part=1 proto="));
  EXPECT_TRUE(cap.contains("[NT_TRACE][desktop_state_queue:batch_sent] count="));
}

TEST(StatePipelineToPhone, ADoneStateWithTheLinkDownGoesThroughTheRelayWithItsPushClass) {
  Pipeline p;  // the relay is connected, the link is not
  std::vector<std::pair<std::vector<uint8_t>, int32_t>> frames;
  // The envelope is taken by value so that the coroutine owns it, and it is then moved into the
  // list. Answering with a default Status lets the queue count the send as done.
  p.ble->set_relay_sender([&](std::vector<uint8_t> envelope, int32_t push_class) -> boost::asio::awaitable<Status> {
    frames.emplace_back(std::move(envelope), push_class);
    co_return Status{};
  });
  test::ScopedEnv logging("NT_BLE_LOG_PAYLOAD", "1");
  log::Capture cap;
  p.post(ev("claude", "Stop", "s1"));
  // One tick is run directly, without the loop or its timer.
  run_awaitable(phone::state_push_tick(*p.st->push_queue));
  // Searched for by push class, so the test does not depend on how many other frames the tick
  // sends or on where the done state stands among them.
  const auto done = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.second == 2; });
  ASSERT_NE(done, frames.end());
  const auto env = test::PhoneReader().open(done->first);
  EXPECT_EQ(env.type, 1);
  EXPECT_EQ(test::PhoneReader::frames(env).at(0).session_id(), "s1");
  EXPECT_TRUE(cap.contains("[NT_TRACE][desktop_ble:payload] proto="));
  EXPECT_TRUE(cap.contains("\"state\":\"done\""));
}
