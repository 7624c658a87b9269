// The engine's probes run with no engine lock held: other operations complete while a probe
// is blocked, and answers that went stale during a probe are not applied.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "fakes/fake_session_probe.h"
#include "fakes/line_gate.h"
#include "state/state_engine.h"

using namespace nimbet;
using namespace nimbet::state;
using nimbet::test::FakeSessionProbe;

namespace {

constexpr int64_t kT0 = 1'700'000'000'000;
// Only bounds a failure (a deadlock); a passing run never waits for it.
constexpr auto kFailureBound = std::chrono::seconds(20);

RawHookEvent ev(std::string source, std::string event, std::string session_id, std::optional<uint32_t> pid = {}) {
  RawHookEvent e;
  e.source = std::move(source);
  e.event = std::move(event);
  e.session_id = std::move(session_id);
  e.pid = pid;
  return e;
}

// Blocks the first call of one probe method until released.
class ProbeGate {
 public:
  ProbeGate(FakeSessionProbe& probe, std::string method) {
    probe.on_call = [this, method = std::move(method)](const std::string& m) {
      if (m != method || fired_.exchange(true)) return;
      entered_.count_down();
      release_.wait();
    };
  }
  void wait_entered() { entered_.wait(); }
  void release() { release_.count_down(); }

 private:
  std::atomic<bool> fired_{false};
  std::latch entered_{1};
  std::latch release_{1};
};

std::optional<SessionSnapshot> find(const StateEngine& engine, const std::string& key) {
  for (auto& s : engine.live_sessions())
    if (s.id == key) return s;
  return std::nullopt;
}

class ProbeLockTest : public ::testing::Test {
 protected:
  ProbeLockTest() {
    auto p = std::make_unique<FakeSessionProbe>();
    probe = p.get();
    engine = std::make_unique<StateEngine>(clock, std::move(p));
  }
  log::Capture capture;
  ManualClock clock{kT0};
  FakeSessionProbe* probe = nullptr;
  std::unique_ptr<StateEngine> engine;
};

}  // namespace

TEST_F(ProbeLockTest, OperationsCompleteWhileIngestWaitsInTerminalResolution) {
  engine->ingest(ev("claude", "PermissionRequest", "s1"));
  probe->foreground = {true, 777};
  probe->terminals[42] = {"kitty", 41};
  ProbeGate gate(*probe, "resolve_terminal_app");

  std::thread ingest([&] { engine->ingest(ev("claude", "PreToolUse", "s1", 42)); });
  gate.wait_entered();

  auto others = std::async(std::launch::async, [&] {
    const auto sessions = engine->live_sessions();
    const auto global = engine->global_state();
    const auto primary = engine->primary_session();
    engine->apply_launcher_meta("claude", "s1",
                                LauncherTerminalMeta{.launcher_terminal_app = "WezTerm", .launcher_terminal_pid = 9,
                                                     .launcher_terminal_hwnd = 5});
    return sessions.size() == 1 && global == SessionState::Approval && primary && primary->id == "claude:s1";
  });
  const bool completed = others.wait_for(kFailureBound) == std::future_status::ready;
  gate.release();
  ingest.join();
  ASSERT_TRUE(completed) << "engine operations waited on a probe";
  EXPECT_TRUE(others.get());

  // The launcher's terminal arrived while the probes ran: it stays, and the probe answers are dropped.
  auto s = *find(*engine, "claude:s1");
  EXPECT_EQ(s.state, SessionState::Working);
  EXPECT_EQ(s.pid, 42u);
  EXPECT_EQ(s.terminal_app, "WezTerm");
  EXPECT_EQ(s.terminal_pid, 9u);
  EXPECT_EQ(s.terminal_hwnd, 5);
  EXPECT_FALSE(capture.contains("resolved terminal_app"));
  EXPECT_FALSE(capture.contains("captured foreground"));
  EXPECT_EQ(engine->global_state(), SessionState::Working);
}

TEST_F(ProbeLockTest, SessionRefreshedDuringLivenessProbeSurvivesDeadAnswer) {
  engine->ingest(ev("codex", "Stop", "old", 10));
  engine->ingest(ev("codex", "Stop", "other", 11));
  clock.advance_ms(600'000);
  {
    auto lk = probe->lock();
    probe->alive = {{10, true}, {11, false}};
  }
  ProbeGate gate(*probe, "process_alive");

  std::thread ingest([&] { engine->ingest(ev("codex", "Stop", "new")); });
  gate.wait_entered();  // blocked on the first candidate, "old"

  // "old" gets an event meanwhile: this ingest's own expiry pass sees it alive.
  auto refresh = std::async(std::launch::async, [&] { engine->ingest(ev("codex", "PreToolUse", "old")); });
  const bool completed = refresh.wait_for(kFailureBound) == std::future_status::ready;
  {
    auto lk = probe->lock();
    probe->alive[10] = false;  // the blocked probe now answers "dead"
  }
  gate.release();
  ingest.join();
  ASSERT_TRUE(completed) << "ingest waited on another ingest's probe";

  auto old = find(*engine, "codex:old");
  ASSERT_TRUE(old) << "removed on a stale answer";
  EXPECT_EQ(old->started_at, kT0);  // the same entry, not a re-created one
  EXPECT_EQ(old->state, SessionState::Working);
  EXPECT_FALSE(find(*engine, "codex:other"));  // dead and untouched: removed
  EXPECT_TRUE(find(*engine, "codex:new"));
}

TEST_F(ProbeLockTest, SortedSessionsProbeOutsideTheLock) {
  engine->ingest(ev("codex", "Stop", "a", 10));
  probe->alive = {{10, true}};
  ProbeGate gate(*probe, "process_alive");

  auto sorted = std::async(std::launch::async, [&] { return engine->sessions_sorted(); });
  gate.wait_entered();
  auto others = std::async(std::launch::async, [&] {
    engine->ingest(ev("codex", "Stop", "b"));
    return engine->live_sessions().size();
  });
  const bool completed = others.wait_for(kFailureBound) == std::future_status::ready;
  gate.release();
  ASSERT_TRUE(completed) << "sessions_sorted held the table lock while probing";
  EXPECT_EQ(others.get(), 2u);
  const auto list = sorted.get();
  ASSERT_EQ(list.size(), 1u);  // the copy taken before the probe
  EXPECT_EQ(list[0].id, "codex:a");
}

// Two sessions' events at once: an ingest that computed the global state from the table and
// is held (here at its trace line) before storing it, while another ingest changes the table
// and stores its own, must not overwrite the newer state with its older one.
TEST_F(ProbeLockTest, AnIngestHeldBeforeStoringLeavesTheLatestGlobalState) {
  auto logger = log::get("app_lib::state_engine");
  auto gate = std::make_shared<test::LineGate>("event=Stop session=codex:a ");
  logger->sinks().push_back(gate);
  auto done = std::async(std::launch::async, [&] { engine->ingest(ev("codex", "Stop", "a")); });
  gate->wait_entered();  // session a's ingest has computed "done" and not yet stored it
  engine->ingest(ev("codex", "PreToolUse", "b"));
  EXPECT_EQ(engine->global_state(), SessionState::Working);
  gate->release();
  done.get();
  logger->sinks().pop_back();

  const auto primary = pick_primary_session(engine->live_sessions(), clock.wall_ms());
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->state, SessionState::Working);
  EXPECT_EQ(engine->global_state(), primary->state);
}
