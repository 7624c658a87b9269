// nimbet-run against the real nimbet --headless and a real tmux on a private server: the
// agent's hook event binds the registered session, and when tmux returns the launcher
// prints the session id and how to resume; a detached session gets the reattach line.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/private_tmux.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";
const std::string kRun = std::string(NIMBET_BIN_DIR) + "/nimbet-run";

bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(LauncherEndToEnd, BoundSessionPrintsItsIdAndDetachPrintsReattach) {
  if (!fs::exists("/usr/bin/tmux") || !fs::exists("/usr/bin/script") || !fs::exists("/usr/bin/curl"))
    GTEST_SKIP() << "needs tmux, script and curl";
  Port7337Lock port_lock;
  PrivateTmux tmux;
  TempDir home, data, root;
  const fs::path bin = root.path() / "bin", rec = root.path() / "rec";
  fs::create_directories(bin);
  fs::create_directories(rec);
  // A Claude stand-in: posts one hook event naming its tmux session, then (when asked to)
  // stays until the test releases it.
  std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                << "curl -s -o /dev/null -H 'Content-Type: application/json' -d "
                                   "'{\"source\":\"claude\",\"event\":\"SessionStart\",\"session_id\":\"'\"$AGENT_ID\"'\","
                                   "\"nt_tmux_session\":\"'\"$NT_TMUX_SESSION\"'\"}' http://127.0.0.1:7337/state\n"
                                << "touch '" << rec.string() << "/posted-'\"$AGENT_ID\"\n"
                                << "[ -n \"$STAY\" ] || exit 0\n"
                                << "i=0; while [ ! -e '" << rec.string() << "/release' ] && [ $i -lt 400 ]; do "
                                   "sleep 0.05; i=$((i+1)); done\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);

  auto env = tmux.env();
  env["HOME"] = home.str();
  env["XDG_DATA_HOME"] = data.str();
  env["NT_DEBUG_LOG"] = "";
  Child nimbet({.argv = {kNimbet, "--headless"}, .env_set = env, .env_unset = {"TMUX", "TMUX_PANE"}});
  ASSERT_TRUE(nimbet.wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet.err_so_far();

  auto launch = [&](const std::string& agent_id, bool stay) {
    auto e = tmux.env();
    e["PATH"] = bin.string() + ":/usr/bin:/bin";
    e["TERM"] = "xterm";
    e["AGENT_ID"] = agent_id;
    if (stay) e["STAY"] = "1";
    return std::make_unique<Child>(ChildOptions{
        .argv = {"/usr/bin/script", "-qec", shell_quote({kRun, "claude"}), "/dev/null"},
        .env_set = e,
        .env_unset = {"TMUX", "TMUX_PANE", "NIMBET_SERVER", "WSL_DISTRO_NAME", "WSL_INTEROP"},
        .keep_stdin_open = true});
  };

  // The agent ends: the desktop bound its session, so the id and the resume lines follow.
  auto ended = launch("S1", false);
  auto r = ended->wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(rec / "posted-S1"));
  EXPECT_NE(r.out.find("\r\n[nimbet] 会话 id：S1\r\n[nimbet] 恢复此会话：\r\n    claude --resume S1\r\n"
                       "    nimbet run claude --resume S1   # 恢复并保留远程控制\r\n"),
            std::string::npos)
      << r.out;
  auto registered = nimbet.wait_for_line("[NT_TRACE][desktop:tmux_register_http] tmux_name=nt-");
  ASSERT_TRUE(registered) << nimbet.out_so_far();
  EXPECT_NE(registered->find(R"("source":"tmux")"), std::string::npos) << *registered;

  // The user detaches: the session lives on and the launcher says how to come back.
  auto detached = launch("S2", true);
  ASSERT_TRUE(wait_for_file(rec / "posted-S2")) << detached->out_so_far();
  auto sessions = tmux.tmux({"list-sessions", "-F", "#{session_name}"}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sessions, m, std::regex("nt-[0-9a-f]{8}"))) << sessions;
  const std::string name = m.str();
  EXPECT_EQ(tmux.tmux({"detach-client", "-s", "=" + name}).exit_code, 0);
  r = detached->wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\r\n[nimbet] 已分离，会话仍在后台运行（手机仍可远程控制）。\r\n    tmux attach -t " + name +
                       "   # 重新连接\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("会话 id"), std::string::npos);
  // The bound session carries the desktop's badge.
  EXPECT_EQ(tmux.tmux({"show-options", "-v", "-t", "=" + name + ":", "status-right"}).out, "\xF0\x9F\x93\xB1 nt\n");
  std::ofstream(rec / "release") << "";

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait().exit_code, 0);
}
