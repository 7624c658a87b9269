/*
 * Checks how a hook event that names a tmux session ties an AI session to that terminal, and how
 * the tie is later moved, given up or pruned. The binding step ends at once for a session already
 * bound; otherwise it tries a pending registration, then an old binding of the same tmux name,
 * then a live pane. tmux is played by a fake runner, so a test scripts the answers first, fires
 * the event, and then reads the binding map, the argument lists, the captured log and
 * tmux_sessions.json. Bindings put straight into the map skip the file write, so a file found
 * afterwards comes from the step under test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "fakes/fake_session_probe.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_process_runner.h"
#include "state/hook_event.h"
#include "state/state_engine.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_bridge_binding.h"
#include "tmux/tmux_bridge_control.h"
#include "tmux/tmux_persist.h"
#include "tools/tool_profiles.h"

using namespace nimbet::tmux;
using nimbet::platform::FakeProcessRunner;
using nimbet::platform::ProcessOutcome;
using nimbet::test::run_awaitable;
namespace fs = std::filesystem;
using Argvs = std::vector<std::vector<std::string>>;

namespace {

constexpr uint64_t kNow = 1'765'900'100;
const std::string kName = "nt-0000abcd";
const std::string kBadge = "\xF0\x9F\x93\xB1 nt";
// In a tmux target the leading "=" asks for an exact session name instead of a prefix match, and
// the trailing colon marks the text as a session.
const Argvs kListPanes = {{"list-panes", "-t", "=nt-0000abcd:", "-F", "#{pane_id}"}};

// tmux prints one pane id per line, hence the newline that the lookup has to trim off.
ProcessOutcome pane(const std::string& id) { return ProcessOutcome::exited(0, id + "\n"); }
// A failed exit is still an answer from tmux: the session does not exist. The bridge treats it
// differently from a timeout, which says nothing about the session.
ProcessOutcome no_session() { return ProcessOutcome::exited(1, "", "can't find session: nt-0000abcd"); }

// The pid chain starts at the launcher (4242) and ends at the terminal (777), matching the two
// single pid fields.
LauncherTerminalMeta sample_meta() {
  LauncherTerminalMeta m;
  m.launcher_pid = 4242;
  m.launcher_tty = "/dev/pts/3";
  m.launcher_terminal_app = "kitty";
  m.launcher_terminal_pid = 777;
  m.launcher_pid_chain = std::vector<uint32_t>{4242, 4000, 777};
  return m;
}

// A bridge over a fake runner and a manual clock, with a state engine and a log capture.
struct World {
  // An entry in the session table, so that launcher facts have somewhere to go.
  void known_session(const std::string& source, const std::string& session) {
    // The event goes to the engine directly and not through the bridge, so it creates no binding
    // and runs no tmux command.
    nimbet::state::RawHookEvent e;
    e.source = source;
    e.event = "SessionStart";
    e.session_id = session;
    engine.ingest(e);
  }

  // Runs the binding step to its end before returning, so a test can check the results on the next
  // line. The defaults differ on purpose-made fields from the "codex" and "/w" used in setups,
  // which shows whether a value came from the event or from stored data.
  void event(const std::string& session, const std::string& name, const std::string& source = "claude",
             std::optional<std::string> cwd = "/tmp/p") {
    run_awaitable(bind_hook_session(*bridge, engine, source, session, name, std::move(cwd)));
  }

  // Stores the binding under its own session id and replaces an entry already there. Nothing is
  // written to disk on this path.
  void put_binding(TmuxBinding b) {
    bridge->with_bindings([&](BindingMap& m) { m.insert_or_assign(b.ai_session_id, std::move(b)); });
  }

  // The "[NT_TRACE]" lines of the bridge, without their texts after the tag.
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : capture.entries()) {
      if (e.target != "app_lib::tmux_bridge" || !e.text.starts_with("[NT_TRACE]")) continue;
      // The search starts at 10, the length of "[NT_TRACE]", so it finds the bracket that closes
      // the second tag: "[NT_TRACE][tmux:bind] ai_session=S1" is cut to "[NT_TRACE][tmux:bind]".
      // Without a second bracket, npos + 1 wraps to 0 and the tag comes out empty.
      out.push_back(e.text.substr(0, e.text.find(']', 10) + 1));
    }
    return out;
  }
  // Keeps whole entries in log order, so that tests can check level and wording as well as the
  // tag.
  std::vector<nimbet::log::Entry> traces() const {
    std::vector<nimbet::log::Entry> out;
    for (const auto& e : capture.entries()) {
      if (e.target == "app_lib::tmux_bridge") out.push_back(e);
    }
    return out;
  }
  int launcher_applied() const {
    int n = 0;
    // The comparison yields a bool, which adds 1 for a matching line and 0 otherwise. The count
    // covers what was logged since the last capture.clear().
    for (const auto& t : capture.texts("app_lib::state_engine")) n += t.starts_with("[state_engine] applied launcher");
    return n;
  }
  bool file_written() const { return fs::exists(file()); }
  fs::path file() const { return dir.path() / "tmux_sessions.json"; }
  // The placeholder keeps an absent file apart from one that holds an empty list, "[]".
  std::string file_text() const { return nimbet::files::read_file(file()).value_or("<missing>"); }

  // Members are built in the order they stand here, so the folder, clock and runner have to come
  // before the bridge and the engine that are handed them.
  nimbet::test::TempDir dir;
  // The clock counts milliseconds. The extra 250 must be dropped when the bridge converts to
  // seconds, so recorded times equal kNow and are not rounded up.
  nimbet::ManualClock clock{static_cast<int64_t>(kNow) * 1000 + 250};
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<TmuxBridge> bridge = new_tmux_bridge(dir.path(), runner, clock);
  nimbet::state::StateEngine engine{clock, std::make_unique<nimbet::test::FakeSessionProbe>()};
  nimbet::log::Capture capture;
};

// GoogleTest builds a new object for each TEST_F, so bindings, files and log lines do not carry
// over from one test to the next.
class Bridge : public ::testing::Test, public World {};

}  // namespace

// One row per outcome of the binding step; each runs against a fresh bridge.
TEST(BindingStep, Outcomes) {
  // The setup runs before the event and the check after it. The tags and argument lists are
  // compared whole and in order, so an extra tmux call or log line fails the row just as a lost
  // one does.
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::vector<std::string> tags;
    Argvs argv;
    bool file;
    std::function<void(World&)> check;
  };
  // Expected after a fresh bind, whether from a registration or from a live pane. A rebind does
  // not send it, as the status line was set when the terminal was first bound.
  const Argvs badge = {{"set-option", "-t", "=nt-0000abcd:", "status-right", kBadge}};
  auto concat = [](Argvs a, const Argvs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Ties the same tmux name to another session, S0, so that an event for S1 looks like a session
  // change inside one terminal. Its tool is "codex" while the event says "claude", which tells an
  // inherited binding from a rebuilt one.
  auto old_binding = [](World& t) { t.put_binding(new_tmux_binding(kName, "S0", "codex", "/w", sample_meta(), 100)); };

  const std::vector<Case> cases = {
      {"already bound",
       [](World& t) { t.put_binding(new_tmux_binding(kName, "S1", "codex", "/w", std::nullopt, 100)); },
       {},
       {},
       false,
       [](World& t) { EXPECT_EQ(t.bridge->binding("S1")->tool, "codex"); }},
      {"pending registration",
       [](World& t) {
         // Registered 100 seconds before kNow, so the spawned_at check below can tell the
         // registration's time from the time of the bind.
         t.bridge->with_pending([](PendingMap& m) {
           m.emplace(kName, new_pending_registration("codex", "/w", sample_meta(), 1'765'900'000));
         });
       },
       {"[NT_TRACE][tmux:bind]"},
       badge,
       true,
       [](World& t) {
         auto b = t.bridge->binding("S1");
         ASSERT_TRUE(b);
         EXPECT_EQ(b->tool, "codex");
         EXPECT_EQ(b->cwd, "/w");
         EXPECT_EQ(b->launcher, sample_meta());
         EXPECT_EQ(b->spawned_at, 1'765'900'000u);
         EXPECT_TRUE(b->controllable);
         // The bind uses up the registration; a later session in the same terminal cannot claim it
         // again.
         EXPECT_TRUE(t.bridge->pending().empty());
         EXPECT_EQ(t.traces().back().text, "[NT_TRACE][tmux:bind] ai_session=S1 tmux_name=nt-0000abcd tool=codex");
       }},
      {"rebind onto a live pane",
       [&](World& t) {
         old_binding(t);
         // A live pane proves that the terminal outlived the old session, so the binding may move
         // to the new id.
         t.runner->on({"list-panes"}, pane("%1"));
       },
       {"[NT_TRACE][tmux:rebind]"},
       kListPanes,
       true,
       [](World& t) {
         auto b = t.bridge->binding("S1");
         ASSERT_TRUE(b);
         // The entry is moved, not copied: S0 disappears from the map and survives just as the
         // superseded id of S1. Tool, folder, launcher facts and spawn time all come from the old
         // binding.
         EXPECT_FALSE(t.bridge->binding("S0"));
         EXPECT_EQ(b->superseded_session_id, "S0");
         EXPECT_EQ(b->tool, "codex");
         EXPECT_EQ(b->cwd, "/w");
         EXPECT_EQ(b->spawned_at, 100u);
         EXPECT_EQ(b->launcher, sample_meta());
         EXPECT_EQ(t.traces().back().text,
                   "[NT_TRACE][tmux:rebind] old_ai_session=S0 new_ai_session=S1 tmux_name=nt-0000abcd tool=codex");
       }},
      {"old binding's pane gone",
       [&](World& t) {
         old_binding(t);
         // The rule answers both lookups. The first one gives up S0's binding, the second looks
         // for a pane to rebuild S1 from and also finds none, hence two identical argument lists.
         t.runner->on({"list-panes"}, no_session());
       },
       {"[NT_TRACE][tmux:uncontrollable]", "[NT_TRACE][tmux:rebind_skip]"},
       concat(kListPanes, kListPanes),
       true,
       [](World& t) {
         // The old binding stays in memory, marked with the time it was given up, until pruning
         // removes it.
         auto old = t.bridge->binding("S0");
         ASSERT_TRUE(old);
         EXPECT_FALSE(old->controllable);
         EXPECT_EQ(old->uncontrollable_since, kNow);
         EXPECT_FALSE(t.bridge->binding("S1"));
         // The file was written, but with an empty list: an uncontrollable binding is left out of
         // it although the map still holds S0.
         EXPECT_EQ(t.file_text(), "[]");
         auto tr = t.traces();
         EXPECT_EQ(tr[0].text, "[NT_TRACE][tmux:uncontrollable] ai_session=S0 tmux_name=nt-0000abcd");
         EXPECT_EQ(tr[1].text,
                   "[NT_TRACE][tmux:rebind_skip] ai_session=S1 tmux_name=nt-0000abcd reason=no_live_pane (tmux not "
                   "found in PATH, or pane gone)");
       }},
      {"old binding's pane gone, then a pane appears",
       [&](World& t) {
         old_binding(t);
         // The single-use answer serves the first lookup and the standing rule the second, so the
         // pane shows up between giving up S0 and recovering S1.
         t.runner->once({"list-panes"}, no_session());
         t.runner->on({"list-panes"}, pane("%2"));
       },
       {"[NT_TRACE][tmux:uncontrollable]", "[NT_TRACE][tmux:recover]", "[NT_TRACE][tmux:bind]"},
       concat(concat(kListPanes, kListPanes), badge),
       true,
       [](World& t) {
         EXPECT_FALSE(t.bridge->binding("S0")->controllable);
         auto b = t.bridge->binding("S1");
         ASSERT_TRUE(b);
         // The event's tool and no superseded id: once S0 has been given up, S1 is built afresh
         // and inherits nothing from it.
         EXPECT_EQ(b->tool, "claude");
         EXPECT_FALSE(b->superseded_session_id);
       }},
      {"recovered from a live pane",
       [](World& t) { t.runner->on({"list-panes"}, pane("%3")); },
       {"[NT_TRACE][tmux:no_rotation]", "[NT_TRACE][tmux:recover]", "[NT_TRACE][tmux:bind]"},
       concat(kListPanes, badge),
       true,
       [](World& t) {
         auto b = t.bridge->binding("S1");
         ASSERT_TRUE(b);
         // With neither a registration nor an old binding, tool and folder come from the event,
         // the spawn time is the present, and launcher facts are unknown.
         EXPECT_EQ(b->tool, "claude");
         EXPECT_EQ(b->cwd, "/tmp/p");
         EXPECT_FALSE(b->launcher);
         EXPECT_EQ(b->spawned_at, kNow);
         auto tr = t.traces();
         // Finding nothing to move is the ordinary way into recovery and is logged at debug; the
         // recovery itself is logged at info.
         EXPECT_EQ(tr[0].level, spdlog::level::debug);
         EXPECT_EQ(tr[0].text,
                   "[NT_TRACE][tmux:no_rotation] ai_session=S1 tmux_name=nt-0000abcd (no live binding to re-key; "
                   "falling back to live-pane recovery)");
         EXPECT_EQ(tr[1].level, spdlog::level::info);
         EXPECT_EQ(tr[1].text,
                   "[NT_TRACE][tmux:recover] ai_session=S1 tmux_name=nt-0000abcd tool=claude (rebuilt from live "
                   "pane; no pending registration)");
       }},
      {"no binding, no pane",
       [](World& t) { t.runner->on({"list-panes"}, no_session()); },
       {"[NT_TRACE][tmux:no_rotation]", "[NT_TRACE][tmux:rebind_skip]"},
       kListPanes,
       false,
       [](World& t) { EXPECT_TRUE(t.bridge->bindings().empty()); }},
      {"old binding, tmux times out",
       [&](World& t) {
         old_binding(t);
         // A timeout leaves the state of the pane unknown. The old binding must then stay
         // controllable, or one slow tmux call would cut off a working terminal; the step also
         // ends without a second lookup.
         t.runner->on({"list-panes"}, ProcessOutcome::timed_out());
       },
       {"[NT_TRACE][tmux:rebind_skip]"},
       kListPanes,
       false,
       [](World& t) {
         auto old = t.bridge->binding("S0");
         ASSERT_TRUE(old);
         EXPECT_TRUE(old->controllable);
         EXPECT_FALSE(old->uncontrollable_since);
         EXPECT_FALSE(t.bridge->binding("S1"));
         EXPECT_EQ(t.traces()[0].level, spdlog::level::warn);
         EXPECT_EQ(t.traces()[0].text,
                   "[NT_TRACE][tmux:rebind_skip] ai_session=S1 tmux_name=nt-0000abcd reason=tmux_unavailable "
                   "err=tmux list-panes timed out");
       }},
      {"old binding, tmux cannot start",
       [&](World& t) {
         old_binding(t);
         // A tmux that cannot be started is handled like a timeout: no answer, therefore no change
         // to the old binding.
         t.runner->on({"list-panes"}, ProcessOutcome::spawn_failed("No such file or directory"));
       },
       {"[NT_TRACE][tmux:rebind_skip]"},
       kListPanes,
       false,
       [](World& t) {
         EXPECT_TRUE(t.bridge->binding("S0")->controllable);
         EXPECT_NE(t.traces()[0].text.find("reason=tmux_unavailable err=failed to spawn tmux: No such file"),
                   std::string::npos);
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World t;
    // The session has to be in the engine's table before the event, since the bind may pass
    // launcher facts on to it.
    t.known_session("claude", "S1");
    c.setup(t);
    // Drops the lines logged during setup, so that the tags below belong to the one event that
    // follows.
    t.capture.clear();
    t.event("S1", kName);
    EXPECT_EQ(t.tags(), c.tags);
    EXPECT_EQ(t.runner->argvs(), c.argv);
    EXPECT_EQ(t.file_written(), c.file);
    c.check(t);
  }
}

// A name must be "nt-" followed by eight lower-case hex digits and nothing else. Any other name is
// refused before the registrations, the bindings or tmux are consulted.
TEST_F(Bridge, NamesOutsideTheLaunchersFormNeverBind) {
  known_session("claude", "S1");
  runner->on({"list-panes"}, pane("%1"));
  // Each name misses the form in its own way, among them seven digits, nine digits, a "g",
  // upper-case letters, a leading blank and a trailing newline.
  for (std::string name : {"NT-0000ABCD", "nt-0000abc", "foo", "nt-0000abcd5", "nt-0000abcg", "nt-0000ABCD",
                           " nt-0000abcd", "nt-0000abcd\n", ""}) {
    SCOPED_TRACE(name);
    // A registration under the bad name and a live pane are both on offer, so a step that skipped
    // the name check would bind here.
    bridge->with_pending([&](PendingMap& m) { m.insert_or_assign(name, new_pending_registration("codex", "/w", sample_meta(), 1)); });
    capture.clear();
    event("S1", name);
    auto tr = traces();
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr[0].level, spdlog::level::warn);
    // The name is logged in quoted form, so a newline inside it cannot break the log line in two.
    EXPECT_EQ(tr[0].text, "[NT_TRACE][tmux:bind_refused] ai_session=S1 tmux_name=" + nimbet::text::debug_quoted(name) +
                              " reason=invalid_name");
    // A refusal does not use up the registration.
    EXPECT_TRUE(bridge->with_pending([&](const PendingMap& m) { return m.contains(name); }));
  }
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(bridge->bindings().empty());
  EXPECT_FALSE(file_written());
  EXPECT_EQ(launcher_applied(), 0);
  // Between them the two names hold all sixteen lower-case hex digits.
  EXPECT_TRUE(is_launcher_session_name("nt-01234567"));
  EXPECT_TRUE(is_launcher_session_name("nt-89abcdef"));
}

// A blank field in a registration, empty or made of white space, is filled from the event: the
// tool from its source, the folder from its cwd. Sources are reduced to a canonical id, so
// "Claude-Code" gives "claude", and an unknown "SomethingNew" is just lower-cased.
TEST_F(Bridge, RegistrationFallbacks) {
  struct Case {
    const char* name;
    std::string reg_tool, reg_cwd;
    std::string source;
    std::optional<std::string> event_cwd;
    std::string tool, cwd;
  };
  const std::vector<Case> cases = {
      {"registration's own", "my-tool", "/reg", "codex-cli", "/ev", "my-tool", "/reg"},
      {"blank tool: canonical id of the source", "   ", "/reg", "Claude-Code", "/ev", "claude", "/reg"},
      {"blank cwd: the event's", "t", " \t", "claude", "/ev", "t", "/ev"},
      {"blank cwd and no event cwd", "t", "", "claude", std::nullopt, "t", ""},
      {"unknown source lower-cased", "", "", "SomethingNew", "/ev", "somethingnew", "/ev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second row on, kName already has a binding from the row before. The registration
    // still wins, or the tool would be inherited. Its time of 5 is far beyond the pruning age, yet
    // the bind uses it.
    bridge->with_pending([&](PendingMap& m) { m.insert_or_assign(kName, new_pending_registration(c.reg_tool, c.reg_cwd, std::nullopt, 5)); });
    // Each row needs a session id of its own, because an id that is already bound would end the
    // step before the registration is read.
    event("S-" + std::string(c.name), kName, c.source, c.event_cwd);
    auto b = bridge->binding("S-" + std::string(c.name));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tool, c.tool);
    EXPECT_EQ(b->cwd, c.cwd);
    EXPECT_FALSE(b->launcher);
    EXPECT_EQ(b->spawned_at, 5u);
  }
}

TEST_F(Bridge, RepeatEventOnlyReappliesLauncherFacts) {
  known_session("claude", "S1");
  bridge->with_pending([](PendingMap& m) { m.emplace(kName, new_pending_registration("claude", "/w", sample_meta(), 7)); });
  event("S1", kName);
  // The bind itself hands the launcher facts to the engine, whose session entry then shows the
  // terminal, tty and pid chain.
  EXPECT_EQ(launcher_applied(), 1);
  auto snap = engine.live_sessions();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].terminal_app, "kitty");
  EXPECT_EQ(snap[0].terminal_pid, 777u);
  EXPECT_EQ(snap[0].terminal_tty, "/dev/pts/3");
  EXPECT_EQ(snap[0].pid_chain, (std::vector<uint32_t>{4242, 4000, 777}));

  // Removing the file and clearing the calls makes a second write or tmux call visible.
  fs::remove(file());
  runner->clear_calls();
  const BindingMap before = bridge->bindings();
  capture.clear();
  event("S1", kName);
  // The log was cleared, so this 1 is a second application of the facts, made by the repeat event.
  EXPECT_EQ(launcher_applied(), 1);
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_FALSE(file_written());
  EXPECT_TRUE(tags().empty());
  EXPECT_EQ(bridge->bindings().size(), before.size());
  // The same lock shows that the binding was left in place and not rebuilt.
  EXPECT_EQ(bridge->binding("S1")->send_lock, before.at("S1").send_lock);

  // An uncontrollable binding of S to N also ends the step at once.
  run_awaitable(mark_uncontrollable(*bridge, "S1"));
  runner->clear_calls();
  capture.clear();
  event("S1", kName);
  EXPECT_TRUE(runner->calls().empty());
  // The facts are passed on even though the terminal can no longer be controlled.
  EXPECT_EQ(launcher_applied(), 1);
}

TEST_F(Bridge, EmptyLauncherFactsNeverReachTheEngine) {
  known_session("claude", "S1");
  known_session("claude", "S2");
  LauncherTerminalMeta empty_chain;
  // An optional that holds an empty vector still counts as set, so a test for presence alone would
  // take this record for a filled one.
  empty_chain.launcher_pid_chain = std::vector<uint32_t>{};
  put_binding(new_tmux_binding(kName, "S1", "claude", "", LauncherTerminalMeta{}, 1));
  put_binding(new_tmux_binding("nt-0000abce", "S2", "claude", "", empty_chain, 1));
  event("S1", kName);
  event("S2", "nt-0000abce");
  EXPECT_EQ(launcher_applied(), 0);
  // Both sessions are known to the engine, so the zero above cannot come from facts that were sent
  // and then turned down.
  EXPECT_FALSE(capture.contains("launcher meta for unknown session"));
}

TEST_F(Bridge, StaleUncontrollableBindingsArePrunedAt1800Seconds) {
  // Milliseconds are cut to whole seconds, 1999 giving 1, and a clock before the epoch gives 0.
  // The values are unsigned, so an age measured from a later time is also held at 0 instead of
  // wrapping to a huge number.
  EXPECT_EQ(unix_now_secs(nimbet::ManualClock(-5)), 0u);
  EXPECT_EQ(unix_now_secs(nimbet::ManualClock(1'999)), 1u);
  EXPECT_EQ(age_secs(10, 20), 0u);

  auto uncontrollable = [](std::string id, std::optional<uint64_t> since) {
    TmuxBinding b = new_tmux_binding("nt-11111111", id, "claude", "", std::nullopt, 1);
    b.controllable = false;
    b.uncontrollable_since = since;
    return b;
  };
  // Starts from the same five bindings each time, so every step below shows by itself whether it
  // prunes B1800.
  auto fill = [&] {
    bridge->with_bindings([](BindingMap& m) { m.clear(); });
    put_binding(uncontrollable("A1799", kNow - 1799));
    put_binding(uncontrollable("B1800", kNow - 1800));
    put_binding(uncontrollable("Cfuture", kNow + 5000));
    put_binding(uncontrollable("Dnotime", std::nullopt));
    put_binding(new_tmux_binding("nt-22222222", "Elive", "claude", "", std::nullopt, 1));
  };
  // The limit is inclusive: 1799 seconds stay, 1800 go. A time in the future has age 0, a binding
  // without a time has no age to judge, and Elive is kept despite its early spawn time because it
  // is still controllable. The comparison is by position, so it relies on the map yielding its ids
  // in sorted order.
  const std::vector<std::string> survivors = {"A1799", "Cfuture", "Dnotime", "Elive"};
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& [id, b] : bridge->bindings()) out.push_back(id);
    return out;
  };

  // Pure prune.
  fill();
  bridge->with_bindings([](BindingMap& m) { prune_stale_bindings(m, kNow); });
  EXPECT_EQ(ids(), survivors);

  // A repeat event and a step with no binding change do not prune.
  fill();
  runner->on({"list-panes"}, no_session());
  // Elive is already bound to this name, so the step ends at once; S9 finds no pane and binds
  // nothing. All five entries remain, B1800 included.
  event("Elive", "nt-22222222");
  event("S9", kName);
  EXPECT_EQ(bridge->bindings().size(), 5u);

  // Bind prunes.
  runner->on({"list-panes"}, pane("%1"));
  event("S9", kName);
  std::vector<std::string> after_bind = survivors;
  after_bind.push_back("S9");
  EXPECT_EQ(ids(), after_bind);

  // Marking prunes, even when it changes nothing.
  fill();
  run_awaitable(mark_uncontrollable(*bridge, "nobody"));
  EXPECT_EQ(ids(), survivors);

  // Giving up an old binding prunes.
  fill();
  runner->on({"list-panes"}, no_session());
  // S8 arrives in Elive's terminal, whose pane is gone. Elive is marked with the present time, so
  // the prune that follows keeps it while B1800 goes, and S8 gets no binding.
  event("S8", "nt-22222222");
  EXPECT_EQ(ids(), survivors);
  EXPECT_FALSE(bridge->binding("Elive")->controllable);

  // Pending registrations: same age rule.
  PendingMap pending;
  pending.emplace("a", new_pending_registration("", "", std::nullopt, kNow - 1799));
  pending.emplace("b", new_pending_registration("", "", std::nullopt, kNow - 1800));
  pending.emplace("c", new_pending_registration("", "", std::nullopt, kNow + 10));
  prune_stale_pendings(pending, kNow);
  EXPECT_TRUE(pending.contains("a"));
  EXPECT_FALSE(pending.contains("b"));
  EXPECT_TRUE(pending.contains("c"));
}

TEST_F(Bridge, MarkUncontrollableKeepsTheFirstTimeAndWritesOnce) {
  put_binding(new_tmux_binding(kName, "S1", "claude", "/w", std::nullopt, 1));
  run_awaitable(mark_uncontrollable(*bridge, "S1"));
  EXPECT_EQ(file_text(), "[]");
  EXPECT_EQ(bridge->binding("S1")->uncontrollable_since, kNow);
  EXPECT_EQ(tags(), (std::vector<std::string>{"[NT_TRACE][tmux:uncontrollable]"}));

  fs::remove(file());
  // A second marking that took effect would now record kNow + 60. The first time has to stand,
  // because the pruning age is counted from it.
  clock.advance_ms(60'000);
  capture.clear();
  run_awaitable(mark_uncontrollable(*bridge, "S1"));
  EXPECT_EQ(bridge->binding("S1")->uncontrollable_since, kNow);
  EXPECT_FALSE(file_written());
  EXPECT_TRUE(tags().empty());

  // A given-up binding and an unknown session produce the same error, so callers cannot tell them
  // apart by the text.
  EXPECT_EQ(binding_pane_target(*bridge, "S1"), nimbet::fail("session not bound or not controllable"));
  EXPECT_EQ(binding_pane_target(*bridge, "nobody"), nimbet::fail("session not bound or not controllable"));
  EXPECT_FALSE(binding_slash_profile(*bridge, "S1"));
}

TEST_F(Bridge, SlashProfileOfABinding) {
  EXPECT_FALSE(binding_slash_profile(*bridge, "S1"));
  // The event below moves this binding to S1, which is how the profile comes to carry a superseded
  // id. A tool with no slash commands still gets a profile, with an empty list.
  put_binding(new_tmux_binding(kName, "S0", "kimi", "", std::nullopt, 1));
  runner->on({"list-panes"}, pane("%1"));
  event("S1", kName);
  auto profile = binding_slash_profile(*bridge, "S1");
  ASSERT_TRUE(profile);
  // The JSON library keeps object keys in alphabetical order, so the dumped text can be compared
  // as it stands.
  EXPECT_EQ(profile->dump(), R"({"slash_commands":[],"superseded_session_id":"S0","terminal_controllable":true})");

  put_binding(new_tmux_binding("nt-0000abce", "S2", "claude", "", std::nullopt, 1));
  auto claude = binding_slash_profile(*bridge, "S2");
  ASSERT_TRUE(claude);
  nlohmann::json expected = nimbet::tools::slash_commands_json("claude");
  // An empty command list on both sides would make the comparison below pass without showing
  // anything.
  ASSERT_FALSE(expected["slash_commands"].empty());
  expected["terminal_controllable"] = true;
  EXPECT_EQ(*claude, expected);
  // Without a superseded session the key is left out, not set to null.
  EXPECT_FALSE(claude->contains("superseded_session_id"));

  auto target = binding_pane_target(*bridge, "S1");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->tmux_name, kName);
}

TEST_F(Bridge, RebindKeepsTheSendLock) {
  put_binding(new_tmux_binding(kName, "S0", "claude", "", std::nullopt, 1));
  // The lock belongs to the terminal more than to the session: senders holding it before a session
  // change must still exclude those that come after it.
  auto lock = bridge->binding("S0")->send_lock;
  runner->on({"list-panes"}, pane("%1"));
  event("S1", kName);
  event("S2", kName);
  auto b = bridge->binding("S2");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->send_lock, lock);
  // After the moves S0 to S1 to S2, the binding names just its direct predecessor, and the map
  // still has one entry for the terminal.
  EXPECT_EQ(b->superseded_session_id, "S1");
  EXPECT_EQ(bridge->bindings().size(), 1u);
  // A binding made afresh gets a lock of its own.
  bridge->with_pending([](PendingMap& m) { m.emplace("nt-0000abce", new_pending_registration("", "", std::nullopt, 1)); });
  event("S3", "nt-0000abce");
  EXPECT_NE(bridge->binding("S3")->send_lock, lock);
}

// The pane is looked up by session name, then asked by its id whether it is in a mode, and sent
// one cancel if so. When the mode query fails or times out, the pane is still returned and no
// cancel is sent.
TEST_F(Bridge, PaneReadyLeavesCopyModeOnce) {
  struct Case {
    const char* name;
    ProcessOutcome list, mode;
    std::optional<std::string> answer;
    Argvs argv;
  };
  const std::vector<std::string> query = {"display-message", "-p", "-t", "%5", "#{pane_in_mode}"};
  const std::vector<std::string> cancel = {"send-keys", "-t", "%5", "-X", "cancel"};
  // The answer " 1" with its blank and newline counts as 1. In the last row the mode answer is
  // never asked for, since there is no pane to query.
  const std::vector<Case> cases = {
      {"in copy mode", pane("%5"), ProcessOutcome::exited(0, " 1\n"), "%5", {kListPanes[0], query, cancel}},
      {"not in a mode", pane("%5"), ProcessOutcome::exited(0, "0\n"), "%5", {kListPanes[0], query}},
      {"query fails", pane("%5"), ProcessOutcome::exited(1, "", "oops"), "%5", {kListPanes[0], query}},
      {"query times out", pane("%5"), ProcessOutcome::timed_out(), "%5", {kListPanes[0], query}},
      {"no pane", no_session(), ProcessOutcome::exited(0, "1\n"), std::nullopt, kListPanes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each row, so that earlier rules and recorded calls do not leak into the
    // comparison.
    runner = std::make_shared<FakeProcessRunner>();
    bridge = new_tmux_bridge(dir.path(), runner, clock);
    runner->on({"list-panes"}, c.list);
    runner->on({"display-message"}, c.mode);
    // The cancel is made to fail, yet the first row still expects "%5": its result does not affect
    // the answer.
    runner->on({"send-keys"}, ProcessOutcome::exited(1, "", "ignored"));
    const PaneLookup ready = run_awaitable(ensure_pane_ready_lookup(*bridge, kName));
    EXPECT_EQ(ready.state == PaneLookup::State::Live ? std::optional(ready.pane_id) : std::nullopt, c.answer);
    EXPECT_EQ(runner->argvs(), c.argv);
  }
}

// An event without a session id, without a tmux name or with an empty one is dropped silently. An
// empty name given straight to bind_hook_session is refused with a warning instead, so the filter
// sits in this outer function.
TEST(BindTerminalForEvent, RunsOnlyWithASessionAndAName) {
  nimbet::test::TempDir dir;
  nimbet::ManualClock clock;
  auto runner = std::make_shared<FakeProcessRunner>();
  runner->on({"list-panes"}, pane("%1"));
  auto bridge = new_tmux_bridge(dir.path(), runner, clock);
  nimbet::state::StateEngine engine{clock, std::make_unique<nimbet::test::FakeSessionProbe>()};
  nimbet::log::Capture capture;

  auto post = [&](std::optional<std::string> session, std::optional<std::string> name) {
    nimbet::state::RawHookEvent e;
    e.source = "codex";
    e.event = "PreToolUse";
    e.session_id = std::move(session);
    e.nt_tmux_session = std::move(name);
    e.cwd = "/c";
    run_awaitable(bind_terminal_for_event(*bridge, engine, e));
  };
  post(std::nullopt, kName);
  post("S1", std::nullopt);
  post("S1", "");
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(capture.texts("app_lib::tmux_bridge").empty());

  // With both present the event binds by recovery from the live pane. Its kind is PreToolUse, so a
  // session can be bound in mid-run and not just at its start.
  post("S1", kName);
  auto b = bridge->binding("S1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tool, "codex");
  EXPECT_EQ(b->cwd, "/c");
}
