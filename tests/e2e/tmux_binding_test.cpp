// A hook event that names a launcher's tmux session binds the agent session to it, against
// `nimbet --headless` and a real tmux on a private server.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include "core/files.h"
#include "tmux/tmux_persist.h"
#include "fakes/child_process.h"
#include "fakes/http_client.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";

std::string tmux_path() {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"}) {
    if (fs::exists(p)) return p;
  }
  return "tmux";
}

// Runs tmux on a server of its own: TMUX_TMPDIR puts the socket in a temporary folder, and TMUX is
// unset because inside a tmux session it would point the client at the outer server. The
// kill-server in TearDown therefore hits only this one, and it runs before the folder members are
// destroyed.
class TmuxBindingEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override { tmux({"kill-server"}); }

  ChildResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), tmux_path());
    return run({.argv = args, .env_set = {{"TMUX_TMPDIR", tmux_dir.str()}}, .env_unset = {"TMUX", "TMUX_PANE"}});
  }

  TempDir tmux_dir, home, data;
};

}  // namespace

TEST_F(TmuxBindingEndToEnd, HookEventBindsTheLaunchersSession) {
  // This command starts the server, so only it needs -f, which keeps the user's tmux configuration
  // out. The sleep keeps the session alive during the test.
  ASSERT_EQ(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "nt-0000abcd", "sleep", "600"}).exit_code, 0);
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "foo", "sleep", "600"}).exit_code, 0);

  Port7337Lock port_lock;
  // Taken before the program starts, in whole seconds, so the stored spawned_at may be equal but
  // not smaller.
  const uint64_t started_at = static_cast<uint64_t>(std::time(nullptr));
  // The same TMUX_TMPDIR lets the program find the test's server.
  Child nimbet({.argv = {kNimbet, "--headless"},
                .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}, {"NT_DEBUG_LOG", ""}, {"TMUX_TMPDIR", tmux_dir.str()}},
                .env_unset = {"TMUX", "TMUX_PANE"}});
  ASSERT_TRUE(nimbet.wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet.err_so_far();

  auto reply = http_exchange(
      7337, build_request({.body = R"({"source":"claude","event":"SessionStart","session_id":"S1","cwd":"/tmp/p",)"
                                   R"("nt_tmux_session":"nt-0000abcd"})"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  ASSERT_TRUE(nimbet.wait_for_err("[NT_TRACE][tmux:bind] ai_session=S1 tmux_name=nt-0000abcd tool=claude"))
      << nimbet.err_so_far();
  // The test made the session itself, so no launch is registered and the program has to rebuild
  // the entry from the live pane. There is no wait here: this line must already be out when the
  // bind line is.
  EXPECT_NE(nimbet.err_so_far().find("[NT_TRACE][tmux:recover] ai_session=S1 tmux_name=nt-0000abcd tool=claude "
                                     "(rebuilt from live pane; no pending registration)"),
            std::string::npos);

  auto text = nimbet::files::read_file(home.path() / ".nimbet" / "sessions" / "tmux_sessions.json");
  ASSERT_TRUE(text);
  auto stored = nimbet::tmux::parse_persisted_sessions(*text);
  ASSERT_TRUE(stored) << *text;
  ASSERT_EQ(stored->size(), 1u);
  const auto& s = stored->front();
  EXPECT_EQ(s.tmux_name, "nt-0000abcd");
  EXPECT_EQ(s.ai_session_id, "S1");
  EXPECT_EQ(s.tool, "claude");
  EXPECT_EQ(s.cwd, "/tmp/p");
  EXPECT_FALSE(s.launcher);
  EXPECT_GE(s.spawned_at, started_at);
  // Writing the parsed sessions again must give the same bytes, so the file holds nothing that the
  // parser drops.
  EXPECT_EQ(*text, nimbet::tmux::persisted_sessions_text(*stored));
  // The = asks tmux for the exact session name instead of a prefix match, and the colon marks it
  // as a session.
  auto badge = tmux({"show-options", "-v", "-t", "=nt-0000abcd:", "status-right"});
  EXPECT_EQ(badge.out, "\xF0\x9F\x93\xB1 nt\n");

  // Any other tmux session stays out of reach of /state.
  auto refused = http_exchange(
      7337, build_request({.body = R"({"source":"claude","event":"SessionStart","session_id":"S2","cwd":"/tmp/p",)"
                                   R"("nt_tmux_session":"foo"})"}));
  ASSERT_TRUE(refused);
  // The sender still gets 200; the refusal is looked for in the trace.
  EXPECT_EQ(refused->status, 200);
  ASSERT_TRUE(nimbet.wait_for_err(
      R"([NT_TRACE][tmux:bind_refused] ai_session=S2 tmux_name="foo" reason=invalid_name)"))
      << nimbet.err_so_far();
  EXPECT_NE(tmux({"show-options", "-v", "-t", "=foo:", "status-right"}).out, "\xF0\x9F\x93\xB1 nt\n");

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait().exit_code, 0);
}
