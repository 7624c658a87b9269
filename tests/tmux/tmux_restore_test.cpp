// The start-up restore, the recover scan, env_line_value and the route-seed states, with a
// scripted tmux.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/log.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_process_runner.h"
#include "tmux/tmux_persist.h"
#include "tmux/tmux_restore.h"
#include "tools/tool_profiles.h"

namespace nimbet::tmux {
namespace {

using platform::FakeProcessRunner;
using platform::ProcessOutcome;

// The tests below write this name out again inside the expected log lines and tmux error texts, so
// a change here has to be made in those literals too.
constexpr const char* kA = "nt-0000000a";
constexpr const char* kB = "nt-0000000b";

// A fresh set of collaborators for one tmux bridge. Members are initialised in the order they are
// declared, so dir, clock and runner have to stay above bridge, which is built from them.
struct World {
  test::TempDir dir;
  ManualClock clock{1'765'900'000'000};
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<TmuxBridge> bridge = new_tmux_bridge(dir.path(), runner, clock);
  log::Capture logs;

  std::filesystem::path file() const { return dir.path() / "tmux_sessions.json"; }
  // ASSERT_TRUE needs a function that returns void. When the write fails it ends this helper but
  // not the calling test, which goes on without the file.
  void save(const std::vector<PersistedSession>& s) const {
    ASSERT_TRUE(files::write_atomic(file(), persisted_sessions_text(s)));
  }
  // A missing file and one that does not parse both come back as an empty list. A test that has to
  // tell these apart from a stored "[]" reads the raw text instead.
  std::vector<PersistedSession> saved() const {
    auto text = files::read_file(file());
    if (!text) return {};
    return parse_persisted_sessions(*text).value_or(std::vector<PersistedSession>{});
  }
  // Scripts the reply to list-panes for one session. The "=" makes tmux match the whole session
  // name instead of a prefix. The restore tests and the route-seed test both go through here, with
  // output in different forms.
  void panes(const std::string& name, ProcessOutcome out) { runner->on({"list-panes", "-t", "=" + name + ":"}, out); }
};

// The defaults make a typical claude entry, so a test spells out just the fields it is about. The
// designated initialisers have to follow the order of the struct's members.
PersistedSession entry(std::string name, std::string id, std::string tool = "claude") {
  return PersistedSession{.tmux_name = std::move(name), .ai_session_id = std::move(id), .tool = std::move(tool),
                          .cwd = "/p", .launcher = std::nullopt, .spawned_at = 100};
}

// A pane line is a dead flag followed by the command. The first line that is not blank settles the
// case: "\n0 claude\n1 zsh\n" restores because of "0 claude", while "0 login\n0 node\n" does not,
// although node runs in the second pane. A missing command counts as live, and shell names are
// compared whole, so "bashx" passes.
TEST(Restore, FirstPaneLineDecides) {
  struct Case {
    const char* name;
    ProcessOutcome panes;
    // Drives all the expectations of the loop: the returned count, the binding, which of the two
    // log lines appears, and whether the entry stays in the file.
    bool restored;
  } cases[] = {
      {"node", ProcessOutcome::exited(0, "0 node\n"), true},
      {"claude after a blank line", ProcessOutcome::exited(0, "\n0 claude\n1 zsh\n"), true},
      {"no command", ProcessOutcome::exited(0, "0\n"), true},
      {"bashx", ProcessOutcome::exited(0, "0 bashx\n"), true},
      {"one letter", ProcessOutcome::exited(0, "0 x\n"), true},
      {"dead pane", ProcessOutcome::exited(0, "1 node\n"), false},
      {"login shell", ProcessOutcome::exited(0, "0 -bash\n"), false},
      {"zsh", ProcessOutcome::exited(0, "0 zsh\n"), false},
      {"login", ProcessOutcome::exited(0, "0 login\n0 node\n"), false},
      {"no line", ProcessOutcome::exited(0, ""), false},
      {"gone", ProcessOutcome::exited(1, "", "can't find session: nt-0000000a\n"), false},
  };
  // A new World per case, because the binding, the saved file and the captured logs of one case
  // would otherwise answer for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.save({entry(kA, "S1")});
    w.panes(kA, c.panes);
    EXPECT_EQ(test::run_awaitable(restore_bindings(*w.bridge)), c.restored ? 1u : 0u);
    EXPECT_EQ(w.bridge->binding("S1").has_value(), c.restored);
    EXPECT_EQ(w.logs.contains("[NT_TRACE][tmux:restore] ai_session=S1 tmux_name=nt-0000000a tool=claude"), c.restored);
    // The same reason is logged for a dead pane, a plain shell, empty output and a session that is
    // gone, so the log alone does not tell these apart.
    EXPECT_EQ(w.logs.contains("[NT_TRACE][tmux:restore_skip] ai_session=S1 tmux_name=nt-0000000a reason=no_live_cli"),
              !c.restored);
    // The restore also rewrites the file: an entry that was not restored is dropped from it and is
    // not tried again at the next start.
    EXPECT_EQ(w.saved().size(), c.restored ? 1u : 0u);
  }
}

// A tmux that cannot be started says nothing about the sessions, so their entries are kept and
// bound unverified. A tmux that runs and reports no server has answered: the sessions are gone and
// the entries go with them.
TEST(Restore, KeepsEntriesTmuxCannotBeAskedAbout) {
  World w;
  w.save({entry(kA, "S1"), entry(kB, "S2", "codex")});
  w.runner->set_default(ProcessOutcome::spawn_failed("No such file or directory"));
  // Unverified entries count as restored, so both are in the result and in the restore_done line.
  EXPECT_EQ(test::run_awaitable(restore_bindings(*w.bridge)), 2u);
  EXPECT_EQ(w.saved().size(), 2u);
  EXPECT_TRUE(w.logs.contains("[NT_TRACE][tmux:restore_unverified] ai_session=S2 tmux_name=nt-0000000b err=failed to spawn tmux"));
  EXPECT_TRUE(w.logs.contains("[NT_TRACE][tmux:restore_done] restored=2"));

  World none;
  none.save({entry(kA, "S1"), entry(kB, "S2")});
  // The exit code makes the difference to the world above: here tmux was started and gave a reply,
  // so the entries may be dropped.
  none.runner->set_default(ProcessOutcome::exited(1, "", "no server running on /tmp/tmux-0/default\n"));
  EXPECT_EQ(test::run_awaitable(restore_bindings(*none.bridge)), 0u);
  EXPECT_TRUE(none.saved().empty());
}

// Having no file is the normal first start: it counts as an empty list and logs no parse failure.
// A file that does not parse is logged. Both end with "[]" on disk.
TEST(Restore, MissingAndInvalidFiles) {
  World missing;
  EXPECT_EQ(test::run_awaitable(restore_bindings(*missing.bridge)), 0u);
  EXPECT_TRUE(missing.logs.contains("[NT_TRACE][tmux:restore_done] restored=0"));
  EXPECT_FALSE(missing.logs.contains("restore_parse_failed"));
  // The "?" stands for an unreadable file, so this line also proves that the restore created the
  // file and did not merely leave it absent.
  EXPECT_EQ(files::read_file(missing.file()).value_or("?"), "[]");

  World invalid;
  ASSERT_TRUE(files::write_atomic(invalid.file(), "{"));
  (void)test::run_awaitable(restore_bindings(*invalid.bridge));
  EXPECT_TRUE(invalid.logs.contains("[NT_TRACE][tmux:restore_parse_failed] err="));
  // The broken text is overwritten, so the next restore reads a valid empty list and does not
  // report the same parse failure again.
  EXPECT_EQ(files::read_file(invalid.file()).value_or("?"), "[]");
}

// S1 is bound to kB before the restore and saved with kA; the saved entry has to win. A plain
// emplace in the restore would keep the existing kB, since emplace does not overwrite a key that
// is present.
TEST(Restore, ReplacesABindingOfTheSameSession) {
  World w;
  w.bridge->with_bindings([](BindingMap& m) { m.emplace("S1", new_tmux_binding(kB, "S1", "codex", "/old", std::nullopt, 1)); });
  w.save({entry(kA, "S1")});
  w.panes(kA, ProcessOutcome::exited(0, "0 claude\n"));
  (void)test::run_awaitable(restore_bindings(*w.bridge));
  EXPECT_EQ(w.bridge->binding("S1")->tmux_name, kA);
}

// The first line with the name and a "=" is taken, even when its value is empty:
// "NT_TMUX_SESSION=\nNT_TMUX_SESSION=x\n" gives "" and not "x". Blanks and the "\r" around a line
// are trimmed. tmux prints "-NAME" for a variable marked as removed; that line has no value, so
// the search goes on to "y".
TEST(EnvLineValue, FirstMatchingLineDecides) {
  const std::tuple<const char*, std::optional<std::string>> cases[] = {
      {"NT_TMUX_SESSION=nt-0000000a\n", "nt-0000000a"},
      {"  NT_TMUX_SESSION=v \r\nNT_TMUX_SESSION=w\n", "v"},
      {"NT_TMUX_SESSION=\nNT_TMUX_SESSION=x\n", ""},
      {"-NT_TMUX_SESSION\nNT_TMUX_SESSION=y", "y"},
      {"OTHER=1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(env_line_value(out, "NT_TMUX_SESSION"), want) << out;
}

// A listed session is registered when its name has the launcher's form, it has no controllable
// binding, it is not pending yet, and its own NT_TMUX_SESSION variable names that same session.
// Here kB and e meet these conditions.
TEST(RecoverScan, RegistersLauncherSessionsWithoutBinding) {
  World w;
  const std::string c = "nt-0000000c", d = "nt-0000000d", e = "nt-0000000e", f = "nt-0000000f";
  // "nt-foo" and "mine" do not have the launcher's name form. The blanks around e show that listed
  // names are trimmed before they are compared.
  w.runner->on({"list-sessions"}, ProcessOutcome::exited(0, std::string(kA) + "\n" + kB + "\nnt-foo\n" + c + "\n" + d +
                                                                "\n " + e + " \n" + f + "\nmine\n"));
  // kA is bound (controllable), kB only uncontrollably; c is pending already (fresh); d has
  // another name in its variable; e is a launcher session; f has no variable.
  w.bridge->with_bindings([&](BindingMap& m) {
    m.emplace("S1", new_tmux_binding(kA, "S1", "claude", "", std::nullopt, 1));
    auto b = new_tmux_binding(kB, "S2", "claude", "", std::nullopt, 1);
    // A binding that has lost control of its session does not protect it from the scan, so kB is
    // registered as pending although S2 still points at it.
    b.controllable = false;
    b.uncontrollable_since = w.bridge->now_secs();
    m.emplace("S2", b);
  });
  // Read once and used for the seeded entries and for the check of registered_at further down, so
  // the times compare exactly.
  const auto now = w.bridge->now_secs();
  w.bridge->with_pending([&](PendingMap& p) {
    p.emplace(c, new_pending_registration("codex", "", std::nullopt, now));
    // Exactly 1800 seconds old and not among the listed sessions; the scan is expected to remove
    // it.
    p.emplace("nt-00000099", new_pending_registration("codex", "", std::nullopt, now - 1800));
  });
  for (const auto& n : {std::string(kB), e})
    w.runner->on({"show-environment", "-t", "=" + n + ":"}, ProcessOutcome::exited(0, "NT_TMUX_SESSION=" + n + "\n"));
  // The variable in d names another session, so it does not prove that the launcher started d, and
  // d stays out.
  w.runner->on({"show-environment", "-t", "=" + d + ":"}, ProcessOutcome::exited(0, "NT_TMUX_SESSION=nt-00000001\n"));
  w.runner->on({"show-environment", "-t", "=" + f + ":"}, ProcessOutcome::exited(1, "", "unknown variable\n"));
  // The folder is found after a blank line and between blanks: "\n /w/e \n" becomes "/w/e".
  w.runner->on({"display-message", "-p", "-t", "=" + e + ":"}, ProcessOutcome::exited(0, "\n /w/e \n"));
  // Failing to learn the folder does not stop the registration: kB is still recorded, with an
  // empty cwd that the log shows as "-".
  w.runner->on({"display-message", "-p", "-t", "=" + std::string(kB) + ":"}, ProcessOutcome::exited(1, "", "x"));

  // Counts the new registrations, kB and e. Session c was pending before the scan and is not
  // counted.
  EXPECT_EQ(test::run_awaitable(recover_launcher_sessions(*w.bridge)), 2u);
  const auto pending = w.bridge->pending();
  EXPECT_EQ(pending.at(e).cwd, "/w/e");
  // The scan does not learn which tool runs in the session, so the field stays empty.
  EXPECT_EQ(pending.at(e).tool, "");
  EXPECT_EQ(pending.at(e).registered_at, now);
  EXPECT_EQ(pending.at(kB).cwd, "");
  // The existing registration is left alone; replacing it would lose the tool name that the scan
  // cannot supply.
  EXPECT_EQ(pending.at(c).tool, "codex");
  EXPECT_FALSE(pending.contains(d) || pending.contains(f) || pending.contains("nt-foo") || pending.contains(kA));
  EXPECT_FALSE(pending.contains("nt-00000099"));  // stale, pruned
  EXPECT_TRUE(w.logs.contains("[NT_TRACE][tmux:recover_pending] tmux_name=nt-0000000e cwd=/w/e"));
  EXPECT_TRUE(w.logs.contains("[NT_TRACE][tmux:recover_pending] tmux_name=nt-0000000b cwd=-"));
  // The name filter has to come before any question about a single session, so no command may
  // carry nt-foo as its target.
  for (const auto& argv : w.runner->argvs())
    for (const auto& a : argv) EXPECT_NE(a, "=nt-foo:");
}

// No running server is an ordinary state at start-up, so the scan returns 0 and leaves a single
// debug entry.
TEST(RecoverScan, NoServerLogsAtDebugOnly) {
  World w;
  w.runner->on({"list-sessions"}, ProcessOutcome::exited(1, "", "no server running on /tmp/x\n"));
  EXPECT_EQ(test::run_awaitable(recover_launcher_sessions(*w.bridge)), 0u);
  const auto entries = w.logs.entries();
  // Has to be an ASSERT: the lines below index entries[0].
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, spdlog::level::debug);
  EXPECT_TRUE(entries[0].text.find("[NT_TRACE][tmux:recover_scan_skip] err=tmux list-sessions failed") !=
              std::string::npos);
}

TEST(RouteSeed, StateTextAndPaneOutcomes) {
  auto b = new_tmux_binding(kA, "S1", "claude", "/p", std::nullopt, 1);
  // The expected text pins the alphabetical key order and the single newline at the end. The slash
  // commands are taken from the tool table, so a change to that list does not break this test.
  EXPECT_EQ(relay_seed_state(b, 1765900000000),
            R"({"controllable":true,"cwd":"/p","secondary":true,"session_id":"S1","slash_commands":)" +
                tools::slash_commands_json("claude")["slash_commands"].dump() +
                R"(,"src":"claude","state":"idle","ts":1765900000000,"turn_start":true})"
                "\n");

  World w;
  const std::string c = "nt-0000000c";
  w.bridge->with_bindings([&](BindingMap& m) {
    m.emplace("S1", new_tmux_binding(kA, "S1", "claude", "/p", std::nullopt, 1));  // live
    m.emplace("S2", new_tmux_binding(kB, "S2", "claude", "/p", std::nullopt, 1));  // no pane
    m.emplace("S3", new_tmux_binding(c, "S3", "claude", "/p", std::nullopt, 1));   // tmux unavailable
    // S4 shares the live session kA with S1, so its absence from the seeds can only come from the
    // set of replayed ids passed in below.
    m.emplace("S4", new_tmux_binding(kA, "S4", "claude", "/p", std::nullopt, 1));  // replayed already
  });
  w.panes(kA, ProcessOutcome::exited(0, "%1\n"));
  w.panes(kB, ProcessOutcome::exited(1, "", "can't find session\n"));
  // A timeout is no answer about the pane, unlike the exit code 1 for kB.
  w.panes(c, ProcessOutcome::timed_out());
  auto seeds = test::run_awaitable(collect_relay_seeds(*w.bridge, {"S4"}, 1765900000000));
  ASSERT_EQ(seeds.size(), 1u);
  // The collected seed has to be byte for byte the text that relay_seed_state gives for the same
  // binding and time.
  EXPECT_EQ(seeds[0], relay_seed_state(*w.bridge->binding("S1"), 1765900000000));
  // A session reported as gone loses its controllable flag. One that tmux gave no answer about
  // keeps it and is merely skipped this time.
  EXPECT_FALSE(w.bridge->binding("S2")->controllable);
  EXPECT_TRUE(w.bridge->binding("S3")->controllable);
  EXPECT_TRUE(w.logs.contains("[NT_TRACE][tmux:relay_route_seed] ai_session=S1 tmux_name=nt-0000000a tool=claude"));
  EXPECT_TRUE(w.logs.contains(
      "[NT_TRACE][tmux:relay_route_seed_skip] ai_session=S3 tmux_name=nt-0000000c reason=tmux_unavailable err="));
}

}  // namespace
}  // namespace nimbet::tmux
