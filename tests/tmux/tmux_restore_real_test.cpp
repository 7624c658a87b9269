// The start-up restore and recover scan against a tmux server of the test's own.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/process_runner.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_persist.h"
#include "tmux/tmux_restore.h"

namespace nimbet::tmux {
namespace {

// Member order is also the order of construction: folder, runner, sessions folder, clock, bridge.
// The log capture comes last and stays open for the whole test, so lines from both the restore and
// the scan can be looked up in it.
struct RealTmux {
  test::TempDir tmpdir;
  std::shared_ptr<platform::LinuxProcessRunner> runner = std::make_shared<platform::LinuxProcessRunner>(
      platform::LinuxProcessRunner::Options{
          .env = {{"TMUX_TMPDIR", tmpdir.str()}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}}});
  test::TempDir sessions;
  ManualClock clock{1'765'900'000'000};
  std::shared_ptr<TmuxBridge> bridge = new_tmux_bridge(sessions.path(), runner, clock);
  log::Capture logs;

  // A destructor body runs before the members go away, so the runner and the socket folder are
  // still usable for this last call.
  ~RealTmux() { (void)tmux({"kill-server"}); }
  Result<std::string> tmux(std::vector<std::string> args) { return test::run_awaitable(run_tmux(*runner, std::move(args))); }
  // A detached session running `command`, with extra new-session arguments.
  void session(const std::string& name, std::vector<std::string> extra, std::vector<std::string> command) {
    std::vector<std::string> args{"-f", "/dev/null", "new-session", "-d", "-s", name, "-x", "80", "-y", "24"};
    // Extra options must come before the command, because tmux treats what follows its options as
    // the program to run.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), command.begin(), command.end());
    ASSERT_TRUE(tmux(args));
  }
};

PersistedSession saved(std::string name, std::string id) {
  return PersistedSession{.tmux_name = std::move(name), .ai_session_id = std::move(id), .tool = "claude", .cwd = "/p",
                          .launcher = std::nullopt, .spawned_at = 100};
}

TEST(RealTmuxStart, RestoresLiveAgentsAndRecoversLauncherSessions) {
  RealTmux t;
  t.session("nt-0000000a", {}, {"sleep", "600"});                               // an agent still running
  t.session("nt-0000000b", {}, {"sh"});                                         // back at a shell
  t.session("nt-0000000d", {"-e", "NT_TMUX_SESSION=nt-0000000d"}, {"sleep", "600"});  // launcher, unbound
  t.session("nt-0000000e", {"-e", "NT_TMUX_SESSION=nt-00000001"}, {"sleep", "600"});  // another name
  // The file must exist before the restore reads it. S1 has a running program, S2 only a shell,
  // and S3 names a session that was never started.
  ASSERT_TRUE(files::write_atomic(t.bridge->persist_path(),
                                  persisted_sessions_text({saved("nt-0000000a", "S1"), saved("nt-0000000b", "S2"),
                                                           saved("nt-0000000c", "S3")})));

  EXPECT_EQ(test::run_awaitable(restore_bindings(*t.bridge)), 1u);
  EXPECT_TRUE(t.bridge->binding("S1"));
  EXPECT_FALSE(t.bridge->binding("S2") || t.bridge->binding("S3"));
  // A pane back at its shell and a missing session are dropped for the same logged reason; neither
  // has an agent left to control.
  EXPECT_TRUE(t.logs.contains("[NT_TRACE][tmux:restore_skip] ai_session=S2 tmux_name=nt-0000000b reason=no_live_cli"));
  EXPECT_TRUE(t.logs.contains("[NT_TRACE][tmux:restore_skip] ai_session=S3 tmux_name=nt-0000000c reason=no_live_cli"));
  // The restore also rewrites the file, so the dropped entries are not offered again at the next
  // start.
  auto file = parse_persisted_sessions(files::read_file(t.bridge->persist_path()).value_or(""));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ(file->front().ai_session_id, "S1");

  // Run after the restore, so S1 is already bound. A session qualifies when its NT_TMUX_SESSION
  // equals its own name: 0000000d does, 0000000e carries another name, and 0000000a was started
  // without the variable.
  EXPECT_EQ(test::run_awaitable(recover_launcher_sessions(*t.bridge)), 1u);
  const auto pending = t.bridge->pending();
  ASSERT_TRUE(pending.contains("nt-0000000d"));
  EXPECT_FALSE(pending.contains("nt-0000000e") || pending.contains("nt-0000000a"));
  // No folder was passed when the session was started, so the scan has to find it from the live
  // session.
  EXPECT_FALSE(pending.at("nt-0000000d").cwd.empty());
}

TEST(RealTmuxStart, NoServerDropsNothingItCannotJudge) {
  RealTmux t;
  ASSERT_TRUE(files::write_atomic(t.bridge->persist_path(), persisted_sessions_text({saved("nt-0000000a", "S1")})));
  // tmux answers "no server running": the session is gone.
  EXPECT_EQ(test::run_awaitable(restore_bindings(*t.bridge)), 0u);
  EXPECT_EQ(test::run_awaitable(recover_launcher_sessions(*t.bridge)), 0u);
  // Without a server there is nothing to list: the scan returns 0 and does not log that it
  // completed.
  EXPECT_FALSE(t.logs.contains("recover_scan_done"));
}

}  // namespace
}  // namespace nimbet::tmux
