/*
 * Feeds the state engine with events, launcher data and clock changes, and checks its session
 * table, cached global state, probe calls and log lines. An event goes in through ingest, which
 * files it under source and session id, turns its name into a state, asks the probe about process
 * and terminal, drops expired sessions and stores a new global state. A fake probe supplies the
 * answers and records the calls, and a manual clock makes ages exact. Key building,
 * classification, the choice of the primary session and the JSON texts are checked without an
 * engine.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "fakes/fake_session_probe.h"
#include "state/state_engine.h"

using namespace nimbet;
using namespace nimbet::state;
using nimbet::test::FakeSessionProbe;

namespace {

// A fixed wall time in milliseconds; the tests write ages and expected stamps as offsets from it.
constexpr int64_t kT0 = 1'700'000'000'000;

// The session id has three distinct forms: a text, an empty text and nullopt. The default "s1"
// gives entries such as "claude:s1".
RawHookEvent ev(std::string source, std::string event, std::optional<std::string> session_id = "s1") {
  RawHookEvent e;
  e.source = std::move(source);
  e.event = std::move(event);
  e.session_id = std::move(session_id);
  return e;
}

// Sets up one engine with a fake probe, a manual clock and a log capture. The engine owns the
// probe; the tests keep a plain pointer to it to set answers and read the recorded calls.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto p = std::make_unique<FakeSessionProbe>();
    // Taken before the move, which leaves p null. The object itself stays where it is, now owned
    // by the engine.
    probe = p.get();
    engine = std::make_unique<StateEngine>(clock, std::move(p));
  }

  // Returns a copy, and reading the table expires nothing, so looking has no effect on a test.
  // Tests that dereference the result directly count on the entry being there.
  std::optional<SessionSnapshot> find(const std::string& key) const {
    for (auto& s : engine->live_sessions())
      if (s.id == key) return s;
    return std::nullopt;
  }
  std::vector<std::string> ids(const std::vector<SessionSnapshot>& v) const {
    std::vector<std::string> out;
    for (auto& s : v) out.push_back(s.id);
    return out;
  }
  // Picks the engine's own log target and exactly one level, in logging order, so other messages
  // cannot disturb exact comparisons.
  std::vector<std::string> lines(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& e : capture.entries())
      if (e.target == "app_lib::state_engine" && e.level == level) out.push_back(e.text);
    return out;
  }

  // Declared before the engine, as is the clock, so both exist when the engine is built and
  // outlive it.
  log::Capture capture;
  ManualClock clock{kT0};
  FakeSessionProbe* probe = nullptr;
  std::unique_ptr<StateEngine> engine;
};

}  // namespace

// An absent id becomes "default" while an empty one stays empty, so they are different sessions.
// Nothing is trimmed, lowered or escaped: spaces, capitals and a ":" in the id go into the key as
// they are.
TEST(SessionKey, BuiltFromSourceAndSessionIdAsReceived) {
  EXPECT_EQ(session_key("claude", std::nullopt), "claude:default");
  EXPECT_EQ(session_key("claude", ""), "claude:");
  EXPECT_EQ(session_key(" Claude ", "S1"), " Claude :S1");
  EXPECT_EQ(session_key("codex", "a:b"), "codex:a:b");
}

// Any name outside the other lists falls back to Working. That includes wrong case ("stop"), stray
// spaces (" Stop"), the empty name, "SubagentStop" and even "Offline", which does not give the
// state of that name.
TEST(Classification, ExactCaseSensitiveNames) {
  const std::vector<std::pair<SessionState, std::vector<std::string>>> table = {
      {SessionState::Idle, {"SessionStart"}},
      {SessionState::Thinking, {"Start", "Thinking", "UserPromptSubmit", "ModelResponse", "PostCompact", "BeforeAgent"}},
      {SessionState::Approval, {"ApprovalRequired", "PermissionRequest"}},
      {SessionState::Error, {"Error", "ToolError"}},
      {SessionState::Done, {"Stop", "SessionEnd", "AfterAgent", "TaskComplete", "Notification"}},
      {SessionState::Juggling, {"AgentSpawn", "SubAgentStart", "SubagentStart"}},
      {SessionState::Compacting, {"Compacting", "PreCompact", "PreCompress", "ContextCompact"}},
      {SessionState::Working,
       {"PreToolUse", "PostToolUse", "stop", "STOP", "sessionstart", "SubagentStop", "", "Offline", "offline",
        " Stop", "Stop "}},
  };
  for (const auto& [state, names] : table) {
    // The quotes in the failure text make leading and trailing spaces visible.
    for (const auto& n : names) EXPECT_EQ(classify_event(n), state) << "\"" << n << "\"";
  }
}

TEST_F(EngineTest, EventsWithoutSessionIdShareTheDefaultEntry) {
  engine->ingest(ev("claude", "UserPromptSubmit", std::nullopt));
  clock.advance_ms(10);
  engine->ingest(ev("claude", "Stop", std::nullopt));
  engine->ingest(ev("claude", "Stop", ""));
  // Three events, two entries: the two without an id share one, the empty id gets its own. Entries
  // come in order of creation.
  EXPECT_EQ(ids(engine->live_sessions()), (std::vector<std::string>{"claude:default", "claude:"}));
  auto d = find("claude:default");
  EXPECT_EQ(d->state, SessionState::Done);
  // The second event moves last_event_at, but started_at stays with the first.
  EXPECT_EQ(d->started_at, kT0);
  EXPECT_EQ(d->last_event_at, kT0 + 10);
  // The entry keeps the id as received, so "default" shows up in the key only.
  EXPECT_FALSE(d->session_id);
  EXPECT_EQ(find("claude:")->session_id, "");
}

TEST_F(EngineTest, EventsUpdateStateToolAndCwdButNeverClearProcessFields) {
  auto first = ev("claude", "PreToolUse");
  first.tool_name = "Bash";
  first.cwd = "C:\\w";
  first.pid = 42;
  // The probe's answers are set before the event, because the lookups run inside ingest.
  probe->chains[42] = {42, 7};
  probe->terminals[42] = {"WindowsTerminal", 7};
  // The flag says whether the foreground window belongs to the session, the number is its handle.
  // It ends up as terminal_hwnd 99.
  probe->foreground = {true, 99};
  engine->ingest(first);
  // The tty comes from the launcher here, so the test also covers a field that no event filled.
  engine->apply_launcher_meta("claude", "s1", LauncherTerminalMeta{.launcher_tty = "/dev/pts/3"});

  auto s = *find("claude:s1");
  EXPECT_EQ(s.started_at, kT0);
  EXPECT_EQ(s.last_event_at, kT0);
  EXPECT_EQ(s.state, SessionState::Working);
  EXPECT_EQ(s.tool_name, "Bash");
  EXPECT_EQ(s.cwd, "C:\\w");
  // path follows cwd, both here and when an empty cwd arrives below.
  EXPECT_EQ(s.path, "C:\\w");
  EXPECT_EQ(s.session_id, "s1");

  clock.advance_ms(2500);
  engine->ingest(ev("claude", "Stop"));  // no tool, no cwd, no pid
  auto t = *find("claude:s1");
  EXPECT_EQ(t.state, SessionState::Done);
  EXPECT_EQ(t.started_at, kT0);
  EXPECT_EQ(t.last_event_at, kT0 + 2500);
  // The tool belongs to the latest event, so an event without one clears it. A missing cwd or pid
  // says nothing new, so the fields checked next keep their values.
  EXPECT_FALSE(t.tool_name);
  EXPECT_EQ(t.cwd, "C:\\w");
  EXPECT_EQ(t.path, "C:\\w");
  EXPECT_EQ(t.pid, 42u);
  EXPECT_EQ(t.pid_chain, (std::vector<uint32_t>{42, 7}));
  EXPECT_EQ(t.terminal_app, "WindowsTerminal");
  EXPECT_EQ(t.terminal_pid, 7u);
  EXPECT_EQ(t.terminal_hwnd, 99);
  EXPECT_EQ(t.terminal_tty, "/dev/pts/3");

  auto third = ev("claude", "PreToolUse");
  // An empty cwd is still a value and overwrites the old one; only an absent cwd leaves it alone.
  third.cwd = "";
  engine->ingest(third);
  EXPECT_EQ(find("claude:s1")->cwd, "");
  EXPECT_EQ(find("claude:s1")->path, "");
}

TEST_F(EngineTest, ExpiryByAgeAndLiveness) {
  struct Case {
    int64_t age;
    std::optional<uint32_t> pid;
    std::string cwd;
    bool alive;  // the answer for that pid (process table or WSL by cwd)
    bool kept;
  };
  // Below 600000 ms an entry stays without question, even at a negative age after the clock went
  // back. From there it stays only while its process is alive, and at 86400000 ms (24 hours) it
  // goes even then. Without a pid it goes at 600000 ms. A cwd starting with "/" sends the question
  // to WSL instead of the process table. The last row shows that pid 0 is kept at 600000 ms.
  const std::vector<Case> cases = {
      {-5000, 10, "C:\\p", false, true},      {0, 10, "C:\\p", false, true},
      {599'999, std::nullopt, "", false, true}, {599'999, 10, "C:\\p", false, true},
      {600'000, 10, "C:\\p", true, true},     {600'000, 10, "C:\\p", false, false},
      {600'000, std::nullopt, "", true, false}, {600'000, 10, "/home/u/p", true, true},
      {600'000, 10, "/home/u/p", false, false}, {86'399'999, 10, "C:\\p", true, true},
      {86'399'999, 10, "C:\\p", false, false}, {86'400'000, 10, "C:\\p", true, false},
      {86'400'000, 10, "/home/u/p", true, false}, {600'000, 0, "", true, true},
  };
  // A new engine for each row, so no entry or probe answer carries over.
  for (const auto& c : cases) {
    auto p = std::make_unique<FakeSessionProbe>();
    auto* fake = p.get();
    const bool wsl = !c.cwd.empty() && c.cwd[0] == '/';
    // Pid 0 gets no answer set in the fake, so its row does not depend on one.
    if (c.pid && *c.pid != 0) {
      // The other facility always answers the opposite, so a wrong choice shows.
      fake->alive[*c.pid] = wsl ? !c.alive : c.alive;
      fake->wsl_alive[*c.pid] = wsl ? c.alive : !c.alive;
    }
    ManualClock clk{kT0};
    StateEngine eng(clk, std::move(p));
    auto old = ev("codex", "Stop", "old");
    old.pid = c.pid;
    if (!c.cwd.empty()) old.cwd = c.cwd;
    eng.ingest(old);
    // Set rather than advanced, so the row with age -5000 can move the clock back.
    clk.set_wall_ms(kT0 + c.age);
    // Reading the table does not expire anything.
    EXPECT_EQ(eng.live_sessions().size(), 1u);
    // This second event runs the expiry pass; until then the old entry is still listed, whatever
    // its age.
    eng.ingest(ev("codex", "Stop", "new"));
    const auto all = eng.live_sessions();
    const bool kept = std::any_of(all.begin(), all.end(), [](auto& s) { return s.id == "codex:old"; });
    EXPECT_EQ(kept, c.kept) << "age " << c.age << " pid " << (c.pid ? std::to_string(*c.pid) : "none") << " cwd "
                            << c.cwd << " alive " << c.alive;
  }
}

TEST_F(EngineTest, ExpiredSessionComesBackAsFreshEntry) {
  auto e = ev("claude", "PreToolUse");
  e.pid = 50;
  probe->terminals[50] = {"kitty", 3};
  engine->ingest(e);
  // Exactly 24 hours, the first age at which an entry goes whether its process is alive or not.
  clock.advance_ms(86'400'000);
  // Cleared so that the count below covers the second event only.
  probe->clear_calls();
  engine->ingest(e);
  auto s = *find("claude:s1");
  // The event meets its own expired entry, which is dropped before a new one is made. Had the old
  // one been reused, started_at would still be kT0 and the terminal would not be looked up again.
  EXPECT_EQ(s.started_at, kT0 + 86'400'000);
  EXPECT_EQ(probe->count("resolve_terminal_app"), 1);  // terminal fields found again
  EXPECT_EQ(s.terminal_app, "kitty");
}

TEST_F(EngineTest, EventWithPidStoresChainCapturesWindowAndResolvesTerminal) {
  probe->chains[42] = {42, 30, 20};
  probe->hints = {"proj", "Claude Code", "Claude"};
  probe->foreground = {true, 777};
  probe->terminals[42] = {"WindowsTerminal", 20};
  auto e = ev("claude-code", "PreToolUse");
  e.pid = 42;
  e.cwd = "/home/u/proj";
  engine->ingest(e);

  const auto calls = probe->calls();
  // The next lines index the first four calls; further calls are allowed.
  ASSERT_GE(calls.size(), 4u);
  // The order follows from the data: the pid chain and the title hints are both handed to the
  // foreground check, so they must be ready before it. The terminal lookup comes last.
  EXPECT_EQ(calls[0].method, "pid_chain");
  EXPECT_EQ(calls[1].method, "title_hints");
  EXPECT_EQ(calls[1].cwd, "/home/u/proj");
  EXPECT_EQ(calls[1].source, "claude-code");
  EXPECT_EQ(calls[2].method, "foreground_matches_session");
  EXPECT_EQ(calls[2].pids, (std::vector<uint32_t>{42, 30, 20}));
  // The hints reach the window check unchanged and in order.
  EXPECT_EQ(calls[2].hints, probe->hints);
  EXPECT_EQ(calls[3].method, "resolve_terminal_app");

  auto s = *find("claude-code:s1");
  EXPECT_EQ(s.pid, 42u);
  EXPECT_EQ(s.pid_chain, (std::vector<uint32_t>{42, 30, 20}));
  EXPECT_EQ(s.terminal_hwnd, 777);
  EXPECT_EQ(s.terminal_app, "WindowsTerminal");
  EXPECT_EQ(s.terminal_pid, 20u);
  const auto info = lines(spdlog::level::info);
  // The third line is the trace that ends each event.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "[state_engine] captured foreground terminal_hwnd=777 for session=claude-code:s1");
  EXPECT_EQ(info[1], "[state_engine] resolved terminal_app=WindowsTerminal terminal_pid=20 for session=claude-code:s1");
  EXPECT_TRUE(lines(spdlog::level::warn).empty());

  // Set fields are first-come: a later event neither re-captures nor re-resolves.
  probe->clear_calls();
  probe->foreground = {true, 888};
  probe->chains[43] = {43};
  // Another pid in the same session, with a different window in front.
  e.pid = 43;
  engine->ingest(e);
  EXPECT_EQ(probe->count("foreground_matches_session"), 0);
  EXPECT_EQ(probe->count("resolve_terminal_app"), 0);
  s = *find("claude-code:s1");
  // pid and chain follow the new process, but the window stays 777 instead of 888.
  EXPECT_EQ(s.pid, 43u);
  EXPECT_EQ(s.pid_chain, (std::vector<uint32_t>{43}));
  EXPECT_EQ(s.terminal_hwnd, 777);
}

TEST_F(EngineTest, FailedResolveIsTriedAndLoggedOncePerPid) {
  // The handle 5 is there on purpose: without the flag it must not be stored.
  probe->foreground = {false, 5};  // a foreground window that does not belong to the session
  probe->diagnostic = "pid=42 tty=None chain=42(proc=x)";
  probe->chains[42] = {42, 30};
  auto e = ev("claude", "PreToolUse");
  e.pid = 42;
  e.cwd = "C:\\work";
  engine->ingest(e);
  auto s = *find("claude:s1");
  EXPECT_FALSE(s.terminal_hwnd);
  EXPECT_FALSE(s.terminal_app);
  // The text from the probe closes the warning as it is. The cwd is printed in quotes with its
  // backslash doubled, which takes four backslashes in this literal.
  EXPECT_EQ(lines(spdlog::level::warn),
            std::vector<std::string>{"[state_engine] terminal resolve failed during ingest session=claude:s1 "
                                     "source=claude cwd=Some(\"C:\\\\work\") pid=42 tty=None chain=42(proc=x)"});
  EXPECT_EQ(lines(spdlog::level::info).size(), 1u);  // the trace only

  // The same pid again: the window capture is retried, the chain and the terminal are not.
  capture.clear();
  probe->foreground = {true, 6};
  engine->ingest(e);
  // The calls were not cleared, so the counts run from the start of the test: the window check ran
  // for both events, the chain and the terminal lookup for the first only.
  EXPECT_EQ(probe->count("foreground_matches_session"), 2);
  EXPECT_EQ(probe->count("pid_chain"), 1);
  EXPECT_EQ(probe->count("resolve_terminal_app"), 1);
  EXPECT_EQ(find("claude:s1")->pid_chain, (std::vector<uint32_t>{42, 30}));
  // Cuts each line at " session=", so the order of steps can be compared without the varying rest.
  // A line without that mark stays whole, since substr then runs to the end. All levels are
  // included, unlike in lines().
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto& entry : capture.entries())
      if (entry.target == "app_lib::state_engine") out.push_back(entry.text.substr(0, entry.text.find(" session=")));
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"[state_engine] captured foreground terminal_hwnd=6 for",
                                               "[NT_TRACE][desktop_engine] source=claude event=PreToolUse"}));

  // Another pid (the agent restarted in the session) is walked and, failing, logged in step order.
  capture.clear();
  e.pid = 43;
  e.cwd = "/home/u/p";
  engine->ingest(e);
  // One call for pid 42 and one for 43: a failed lookup is remembered for its pid, not for the
  // session.
  EXPECT_EQ(probe->count("pid_chain"), 2);
  EXPECT_EQ(probe->count("resolve_terminal_app"), 2);
  EXPECT_EQ(texts(), (std::vector<std::string>{"[state_engine] terminal resolve failed during ingest",
                                               "[state_engine] no terminal window for",
                                               "[NT_TRACE][desktop_engine] source=claude event=PreToolUse"}));
  engine->ingest(e);
  // A second event with pid 43 does not look again, so the warning count below stays at one.
  EXPECT_EQ(probe->count("resolve_terminal_app"), 2);
  EXPECT_EQ(lines(spdlog::level::warn).size(), 1u);
}

// Hook events carry pid 0: no process table is read and no terminal looked for, so nothing is
// logged about it; the foreground window may still be the session's (by its title).
TEST_F(EngineTest, PidZeroLooksForNoTerminal) {
  probe->foreground = {false, 5};
  auto e = ev("claude", "PreToolUse");
  e.pid = 0;
  e.cwd = "/home/u/p";
  engine->ingest(e);
  engine->ingest(e);
  EXPECT_EQ(probe->count("pid_chain"), 0);
  EXPECT_EQ(probe->count("resolve_terminal_app"), 0);
  // Nothing matched the first time, so the window check ran again for the second event.
  EXPECT_EQ(probe->count("foreground_matches_session"), 2);
  const auto s = *find("claude:s1");
  EXPECT_EQ(s.pid, 0u);
  // The chain holds just the 0 itself and is stored without asking the probe.
  EXPECT_EQ(s.pid_chain, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(lines(spdlog::level::warn).empty());
  EXPECT_EQ(lines(spdlog::level::info).size(), 2u);  // the traces only
}

TEST_F(EngineTest, EventWithoutPidRunsNoProbe) {
  auto e = ev("claude", "PreToolUse");
  e.cwd = "/home/u/p";
  engine->ingest(e);
  // The whole call log is empty, so a cwd alone does not cause even the title hints to be asked
  // for.
  EXPECT_TRUE(probe->calls().empty());
  auto s = *find("claude:s1");
  EXPECT_FALSE(s.pid);
  EXPECT_FALSE(s.pid_chain);
}

TEST_F(EngineTest, TraceLineAfterEachEvent) {
  clock.set_wall_ms(1000);
  auto e = ev("claude", "Stop");
  e.cwd = "/w";
  engine->ingest(e);
  // The event name is logged raw, with its quote unescaped, while tool and cwd appear as None or
  // as Some with a quoted, escaped text. The unknown name counts as Working, which also becomes
  // the global state over the older Done.
  auto w = ev("codex", "Weird\"Name", std::nullopt);
  w.tool_name = "Bash";
  w.cwd = "C:\\x";
  engine->ingest(w);
  EXPECT_EQ(lines(spdlog::level::info),
            (std::vector<std::string>{
                "[NT_TRACE][desktop_engine] source=claude event=Stop session=claude:s1 new_state=Done global=Done "
                "tool=None cwd=Some(\"/w\") ts=1000",
                "[NT_TRACE][desktop_engine] source=codex event=Weird\"Name session=codex:default new_state=Working "
                "global=Working tool=Some(\"Bash\") cwd=Some(\"C:\\\\x\") ts=1000"}));
}

TEST_F(EngineTest, IdleIfStillDoneAfterFiveSeconds) {
  auto e = ev("claude", "Stop");
  e.tool_name = "Bash";
  engine->ingest(e);
  const auto before = *find("claude:s1");
  clock.advance_ms(4999);
  // One millisecond too early: no answer, and the whole entry is compared to show that nothing in
  // it moved.
  EXPECT_EQ(engine->idle_if_still_done("claude", std::string("s1")), std::nullopt);
  EXPECT_EQ(*find("claude:s1"), before);
  // Without an id the key is "claude:default", which does not exist here; that gives no answer and
  // no new entry.
  EXPECT_EQ(engine->idle_if_still_done("claude", std::nullopt), std::nullopt);  // no such key

  clock.advance_ms(1);
  // Exactly 5000 ms is enough.
  EXPECT_EQ(engine->idle_if_still_done("claude", std::string("s1"))->state, SessionState::Idle);
  auto s = *find("claude:s1");
  EXPECT_EQ(s.state, SessionState::Idle);
  EXPECT_FALSE(s.tool_name);
  // The change stamps the entry with the current time, so it counts as recent again when the
  // primary session is chosen.
  EXPECT_EQ(s.last_event_at, kT0 + 5000);
  EXPECT_EQ(engine->global_state(), SessionState::Idle);
  // Idle now: a second call changes nothing.
  clock.advance_ms(6000);
  EXPECT_EQ(engine->idle_if_still_done("claude", std::string("s1")), std::nullopt);

  // The returned state is the global one, not the entry's.
  engine->ingest(ev("codex", "PreToolUse", "w"));
  engine->ingest(ev("claude", "Stop", "s2"));
  clock.advance_ms(5000);
  // s2 itself has gone idle, but "w" is still Working and within the window, so the answer is
  // Working.
  EXPECT_EQ(engine->idle_if_still_done("claude", std::string("s2"))->state, SessionState::Working);
}

TEST_F(EngineTest, ApprovalToWorkingOnlyFromApproval) {
  auto e = ev("claude", "PreToolUse");
  e.tool_name = "Bash";
  engine->ingest(e);
  // The entry is already Working; a call without a change gives no answer, so callers can tell it
  // from a real change.
  EXPECT_EQ(engine->approval_to_working("claude", std::string("s1")), std::nullopt);
  engine->ingest(ev("claude", "PermissionRequest"));
  EXPECT_EQ(engine->global_state(), SessionState::Approval);
  clock.advance_ms(300);
  // Unlike an expiry, this needs no waiting time; the 300 ms only make the new stamp visible
  // below.
  EXPECT_EQ(engine->approval_to_working("claude", std::string("s1")), SessionState::Working);
  auto s = *find("claude:s1");
  EXPECT_EQ(s.state, SessionState::Working);
  EXPECT_EQ(s.last_event_at, kT0 + 300);
  EXPECT_EQ(engine->global_state(), SessionState::Working);
  // An unknown key is ignored in the same way.
  EXPECT_EQ(engine->approval_to_working("nobody", std::nullopt), std::nullopt);
}

TEST_F(EngineTest, LauncherMetaCopiesPresentFieldsOnly) {
  auto e = ev("claude", "PermissionRequest");
  e.pid = 42;
  probe->chains[42] = {42, 41};
  probe->terminals[42] = {"kitty", 41};
  engine->ingest(e);
  capture.clear();
  // Time moves on so that a changed last_event_at would show below.
  clock.advance_ms(1000);

  // launcher_pid and launcher_term_program are set too, yet the entry keeps "kitty" and 41: the
  // stored app and pid are replaced by launcher_terminal_app and launcher_terminal_pid.
  engine->apply_launcher_meta("claude", "s1",
                              LauncherTerminalMeta{.launcher_pid = 9, .launcher_tty = "/dev/pts/1",
                                                   .launcher_term_program = "WezTerm",
                                                   .launcher_pid_chain = std::vector<uint32_t>{},
                                                   .launcher_terminal_hwnd = -12});
  auto s = *find("claude:s1");
  EXPECT_EQ(s.terminal_app, "kitty");
  EXPECT_EQ(s.terminal_pid, 41u);
  EXPECT_EQ(s.pid_chain, (std::vector<uint32_t>{42, 41}));  // an empty chain is ignored
  EXPECT_EQ(s.terminal_tty, "/dev/pts/1");
  // The handle is signed, and a negative one is stored as it is.
  EXPECT_EQ(s.terminal_hwnd, -12);
  EXPECT_EQ(s.last_event_at, kT0);
  // The line shows the merged entry, with app and pid from the probe and tty and window from the
  // launcher. It names the bare session id, not the key.
  EXPECT_EQ(lines(spdlog::level::info),
            std::vector<std::string>{"[state_engine] applied launcher terminal meta session=s1 app=Some(\"kitty\") "
                                     "pid=Some(41) tty=Some(\"/dev/pts/1\") hwnd=Some(-12)"});

  engine->apply_launcher_meta("claude", "s1",
                              LauncherTerminalMeta{.launcher_terminal_app = "WezTerm", .launcher_terminal_pid = 5,
                                                   .launcher_pid_chain = std::vector<uint32_t>{1, 2}});
  s = *find("claude:s1");
  EXPECT_EQ(s.terminal_app, "WezTerm");
  EXPECT_EQ(s.terminal_pid, 5u);
  // A chain with content replaces the old one as a whole; nothing is merged.
  EXPECT_EQ(s.pid_chain, (std::vector<uint32_t>{1, 2}));
  // Launcher data is not an event, so neither the state nor the global state moves.
  EXPECT_EQ(s.state, SessionState::Approval);
  EXPECT_EQ(engine->global_state(), SessionState::Approval);

  capture.clear();
  // Data for an unknown session creates no entry; it ends in a warning that names the full key.
  engine->apply_launcher_meta("claude", "zz", LauncherTerminalMeta{.launcher_terminal_app = "kitty"});
  EXPECT_EQ(engine->live_sessions().size(), 1u);
  EXPECT_EQ(lines(spdlog::level::warn),
            std::vector<std::string>{"[state_engine] launcher meta for unknown session key=claude:zz — dropped"});
}

TEST(PrimaryPick, PriorityThenRecencyThenLaterEntry) {
  // ago is the age in milliseconds at kT0; a negative one puts the event in the future.
  auto entry = [](std::string id, SessionState st, int64_t ago) {
    SessionSnapshot s;
    s.id = std::move(id);
    s.state = st;
    s.last_event_at = kT0 - ago;
    return s;
  };
  using S = SessionState;
  struct Case {
    std::string name;
    std::vector<SessionSnapshot> entries;
    std::optional<std::string> primary;
  };
  // An entry counts while it is younger than 300000 ms: 299999 is in, 300000 is out, and a future
  // stamp is in. Among those that count, priority decides before recency, so the error in the
  // eight-state row wins although it is the oldest. Equal priority goes to the newer entry, and a
  // full tie to the one later in the list.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"approval 4 min ago beats working 1 s ago",
       {entry("a", S::Approval, 240'000), entry("w", S::Working, 1000)}, "a"},
      {"approval at exactly 5 min loses", {entry("a", S::Approval, 300'000), entry("w", S::Working, 1000)}, "w"},
      {"approval at 299999 ms is inside", {entry("w", S::Working, 0), entry("a", S::Approval, 299'999)}, "a"},
      {"only stale entries", {entry("a", S::Approval, 300'000), entry("w", S::Working, 900'000)}, std::nullopt},
      {"future entry is inside", {entry("d", S::Done, 0), entry("f", S::Idle, -60'000)}, "d"},
      {"newer of equal priority", {entry("new", S::Working, 10), entry("old", S::Working, 20)}, "new"},
      {"full tie: the later entry", {entry("first", S::Working, 10), entry("second", S::Working, 10)}, "second"},
      {"priority order",
       {entry("o", S::Offline, 0), entry("i", S::Idle, 1), entry("d", S::Done, 2), entry("c", S::Compacting, 3),
        entry("j", S::Juggling, 4), entry("t", S::Thinking, 5), entry("w", S::Working, 6), entry("e", S::Error, 7)},
       "e"},
      {"thinking over juggling", {entry("t", S::Thinking, 9), entry("j", S::Juggling, 0)}, "t"},
      {"idle over offline", {entry("i", S::Idle, 9), entry("o", S::Offline, 0)}, "i"},
  };
  for (const auto& c : cases) {
    auto p = pick_primary_session(c.entries, kT0);
    // Comparing optional ids shows a missing primary and a wrong one alike.
    EXPECT_EQ(p ? std::optional(p->id) : std::nullopt, c.primary) << c.name;
  }
}

TEST_F(EngineTest, GlobalStateIsCachedWhilePrimaryFollowsTheWindow) {
  // Before any event the global state is Idle, although there is no primary session behind it.
  EXPECT_EQ(engine->global_state(), SessionState::Idle);
  EXPECT_FALSE(engine->primary_session());
  engine->ingest(ev("codex", "PreToolUse"));
  EXPECT_EQ(engine->global_state(), SessionState::Working);
  EXPECT_EQ(engine->primary_session_source(), "codex");
  // With the 1 ms added below, the age goes from just inside the window to exactly 300000 ms,
  // which is outside.
  clock.advance_ms(299'999);
  EXPECT_EQ(engine->primary_session()->id, "codex:s1");
  clock.advance_ms(1);
  EXPECT_FALSE(engine->primary_session());
  EXPECT_FALSE(engine->primary_session_source());
  // The stored value outlives its session's time in the window, because it is computed on changes
  // and not on reads.
  EXPECT_EQ(engine->global_state(), SessionState::Working);
  // Launcher meta and reads leave the cached value alone.
  engine->apply_launcher_meta("codex", "s1", LauncherTerminalMeta{.launcher_tty = "t"});
  engine->live_sessions();
  EXPECT_EQ(engine->global_state(), SessionState::Working);
  engine->ingest(ev("claude", "Stop"));
  // This event computes the state anew. The codex entry is out of the window by now, so Done wins,
  // although a Working entry inside it would have come first.
  EXPECT_EQ(engine->global_state(), SessionState::Done);
}

TEST_F(EngineTest, LiveSessionsInTableOrderSortedOnlyAliveNewestFirst) {
  const std::vector<std::tuple<std::string, std::optional<uint32_t>, int64_t>> sessions = {
      {"a", 1, 0}, {"b", std::nullopt, 5}, {"c", 3, 5}, {"d", 4, 5}, {"e", 5, 9}, {"f", 6, 2}};
  // "e" is marked dead, and pid 2 has no answer because "b" carries no pid at all.
  probe->alive = {{1, true}, {3, true}, {4, true}, {5, false}, {6, true}};
  for (const auto& [id, pid, at] : sessions) {
    // Each session gets its own event time: b, c and d share offset 5, and "f" is created last but
    // is older than they are.
    clock.set_wall_ms(kT0 + at);
    auto e = ev("codex", "Stop", id);
    e.pid = pid;
    engine->ingest(e);
  }
  // In order of creation, with the dead "e" and the pid-less "b" still listed.
  EXPECT_EQ(ids(engine->live_sessions()),
            (std::vector<std::string>{"codex:a", "codex:b", "codex:c", "codex:d", "codex:e", "codex:f"}));
  // Leaves out "b", which has no pid, and "e", which is dead. c and d tie at offset 5 and keep
  // their table order, followed by f at 2 and a at 0.
  EXPECT_EQ(ids(engine->sessions_sorted()), (std::vector<std::string>{"codex:c", "codex:d", "codex:f", "codex:a"}));
}

// Pins the number, the JSON name and the log name of each state, so reordering the enum or
// renaming a state fails here.
TEST(SessionJson, StateNamesAndValues) {
  const std::vector<std::tuple<SessionState, int, std::string, std::string>> table = {
      {SessionState::Idle, 0, "idle", "Idle"},         {SessionState::Thinking, 1, "thinking", "Thinking"},
      {SessionState::Working, 2, "working", "Working"}, {SessionState::Approval, 3, "approval", "Approval"},
      {SessionState::Error, 4, "error", "Error"},       {SessionState::Done, 5, "done", "Done"},
      {SessionState::Juggling, 6, "juggling", "Juggling"},
      {SessionState::Compacting, 7, "compacting", "Compacting"},
      {SessionState::Offline, 8, "offline", "Offline"},
  };
  for (const auto& [s, value, json, debug] : table) {
    EXPECT_EQ(static_cast<int>(s), value);
    EXPECT_EQ(json_name(s), json);
    EXPECT_EQ(debug_name(s), debug);
    EXPECT_EQ(nlohmann::json(s).dump(), "\"" + json + "\"");
  }
}

TEST(SessionJson, RecordsLeaveOutAbsentFields) {
  // Uses the limits of the types: 4294967295 is the largest 32-bit pid, and the handle is the
  // smallest 64-bit value, written as a subtraction because its digits do not fit in a signed
  // literal.
  SessionSnapshot full{.id = "claude:s\"1",
                       .source = "claude",
                       .state = SessionState::Approval,
                       .tool_name = "Bash",
                       .cwd = "C:\\w",
                       .path = "C:\\w",
                       .started_at = 1,
                       .last_event_at = -2,
                       .pid = 4294967295u,
                       .terminal_app = "kitty",
                       .terminal_pid = 7,
                       .terminal_tty = "/dev/pts/0",
                       .pid_chain = std::vector<uint32_t>{3, 2},
                       .terminal_hwnd = -9223372036854775807LL - 1,
                       .session_id = "s\"1"};
  // session_id is set but has no key of its own in the record; it shows only as part of "id". The
  // keys come in a fixed order, not sorted.
  EXPECT_EQ(session_record_json(full).dump(),
            R"({"id":"claude:s\"1","source":"claude","state":"approval","tool_name":"Bash","cwd":"C:\\w",)"
            R"("path":"C:\\w","started_at":1,"last_event_at":-2,"pid":4294967295,"terminal_app":"kitty",)"
            R"("terminal_pid":7,"terminal_tty":"/dev/pts/0","pid_chain":[3,2],"terminal_hwnd":-9223372036854775808})");
  SessionSnapshot bare{.id = "codex:default", .source = "codex", .started_at = 5, .last_event_at = 6};
  // Absent fields are left out rather than written as null. The state has a default and is written
  // anyway.
  EXPECT_EQ(session_record_json(bare).dump(),
            R"({"id":"codex:default","source":"codex","state":"idle","started_at":5,"last_event_at":6})");

  // An empty response still carries all four keys, so a reader need not handle missing ones.
  EXPECT_EQ(status_response_text(StatusResponse{}),
            R"({"ble_connected":false,"sessions":[],"global_state":"idle","pending_approvals":0})");
  EXPECT_EQ(status_response_text(StatusResponse{true, {bare}, SessionState::Done, 3}),
            R"({"ble_connected":true,"sessions":[{"id":"codex:default","source":"codex","state":"idle",)"
            R"("started_at":5,"last_event_at":6}],"global_state":"done","pending_approvals":3})");
}

TEST_F(EngineTest, StatusResponseFromTheEngine) {
  // A new engine gives the same text as a default response.
  EXPECT_EQ(status_response_text(engine->status_response(false, 0)),
            R"({"ble_connected":false,"sessions":[],"global_state":"idle","pending_approvals":0})");
  auto e = ev("claude", "Stop");
  e.cwd = "/w";
  engine->ingest(e);
  clock.advance_ms(600'000);  // stale, still listed and still the cached state
  // The connection flag and the number of approvals are the arguments of the call; the sessions
  // and the global state come from the engine.
  EXPECT_EQ(status_response_text(engine->status_response(true, 2)),
            R"({"ble_connected":true,"sessions":[{"id":"claude:s1","source":"claude","state":"done","cwd":"/w",)"
            R"("path":"/w","started_at":1700000000000,"last_event_at":1700000000000}],"global_state":"done",)"
            R"("pending_approvals":2})");
}

TEST(SessionJson, ToolInputKeys) {
  // The keys are sorted whatever their order in the input, and their values play no part.
  EXPECT_EQ(tool_input_keys_text(nlohmann::json::parse(R"({"path":1,"command":2,"description":3})")),
            "command,description,path");
  // Sorting goes by character code: capitals before small letters, and "a" before the longer "a_".
  EXPECT_EQ(tool_input_keys_text(nlohmann::json::parse(R"({"b":1,"B":2,"a_":3,"a":4})")), "B,a,a_,b");
  // An object without keys gives an empty text, while a string, an array or no value gives none at
  // all, so the two cases stay distinct.
  EXPECT_EQ(tool_input_keys_text(nlohmann::json::object()), "");
  EXPECT_EQ(tool_input_keys_text(nlohmann::json("x")), std::nullopt);
  EXPECT_EQ(tool_input_keys_text(nlohmann::json::array()), std::nullopt);
  EXPECT_EQ(tool_input_keys_text(std::nullopt), std::nullopt);
}
