// Focusing a terminal on a Linux desktop as a new user meets it: openbox on a private X server,
// an agent started through nimbet-run in one xterm, another xterm in front; focus_terminal of
// `nimbet --headless` brings the agent's xterm to the front.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/private_tmux.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";
const std::string kRun = std::string(NIMBET_BIN_DIR) + "/nimbet-run";
const std::string kHook = std::string(NIMBET_BIN_DIR) + "/nimbet-hook";

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

}  // namespace

TEST(XtermFocus, FocusTerminalRaisesTheAgentsXtermUnderOpenbox) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xterm", "/usr/bin/tmux", "/usr/bin/xdotool"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool;
  }
  Child xvfb({.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
  auto number = xvfb.wait_for_line("", 20s);
  ASSERT_TRUE(number) << xvfb.err_so_far();
  const std::string display = ":" + number->substr(0, number->find_first_of("\r\n"));
  Child openbox({.argv = {"/usr/bin/openbox", "--sm-disable"}, .env_set = {{"DISPLAY", display}}});
  auto x = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return run({.argv = std::move(args), .env_set = {{"DISPLAY", display}}}, 10s);
  };
  // The window manager is up once it names itself on the root window.
  ASSERT_TRUE(poll_until([&] {
    return run({.argv = {"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, .env_set = {{"DISPLAY", display}}})
               .out.find("window id") != std::string::npos;
  })) << openbox.err_so_far();
  // The pid that owns the active window.
  auto active_pid = [&] {
    auto r = x({"getactivewindow", "getwindowpid"});
    return r.exit_code == 0 ? std::atoi(r.out.c_str()) : -1;
  };

  Port7337Lock port_lock;
  PrivateTmux tmux;
  TempDir home, data, root, project;
  const fs::path bin = root.path() / "bin", rec = root.path() / "rec";
  fs::create_directories(bin);
  fs::create_directories(rec);
  // A Claude stand-in: its hook event (through the real hook program) names its tmux session,
  // then it stays until the test ends.
  std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                << "echo '{\"hook_event_name\":\"SessionStart\",\"session_id\":\"X1\",\"cwd\":\""
                                << project.str() << "\"}' | '" << kHook << "' --source claude-code\n"
                                << "touch '" << rec.string() << "/posted'\n"
                                << "exec sleep 600\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);

  auto env = tmux.env();
  env["HOME"] = home.str();
  env["XDG_DATA_HOME"] = data.str();
  env["NT_DEBUG_LOG"] = "";
  env["DISPLAY"] = display;
  Child nimbet({.argv = {kNimbet, "--headless"}, .env_set = env, .env_unset = {"TMUX", "TMUX_PANE"},
                .keep_stdin_open = true});
  ASSERT_TRUE(nimbet.wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet.err_so_far();

  auto term_env = tmux.env();
  term_env["HOME"] = home.str();
  term_env["DISPLAY"] = display;
  term_env["PATH"] = bin.string() + ":/usr/bin:/bin";
  Child agent_term({.argv = {"/usr/bin/xterm", "-T", "agent", "-e", kRun, "claude"},
                    .env_set = term_env,
                    .env_unset = {"TMUX", "TMUX_PANE", "NIMBET_SERVER", "NIMBET_HOOK_LOG"},
                    .cwd = project.str()});
  ASSERT_TRUE(nimbet.wait_for_err("[state_engine] applied launcher terminal meta session=X1", 30s))
      << nimbet.err_so_far();
  ASSERT_TRUE(poll_until([&] { return active_pid() == agent_term.pid(); })) << active_pid();

  // The session knows its terminal by name, though the hook's events carry no pid.
  nimbet.write_stdin(R"({"id":1,"cmd":"list_active_terminals","args":{}})" "\n");
  auto line = nimbet.wait_for_line(R"("id":1)");
  ASSERT_TRUE(line) << nimbet.out_so_far();
  auto listed = nlohmann::json::parse(*line)["ok"];
  ASSERT_EQ(listed.size(), 1u) << *line;
  EXPECT_EQ(listed[0]["terminal_app"], "xterm");

  // Another xterm comes to the front.
  Child other_term({.argv = {"/usr/bin/xterm", "-T", "other", "-e", "/bin/sleep", "600"},
                    .env_set = {{"DISPLAY", display}, {"HOME", home.str()}}});
  ASSERT_TRUE(poll_until([&] { return active_pid() == other_term.pid(); })) << active_pid();

  nimbet.write_stdin(R"({"id":2,"cmd":"focus_terminal","args":{}})" "\n");
  line = nimbet.wait_for_line(R"("id":2)", 20s);
  ASSERT_TRUE(line) << nimbet.out_so_far() << nimbet.err_so_far();
  EXPECT_EQ(*line, R"({"id":2,"ok":null})") << nimbet.err_so_far();
  EXPECT_TRUE(poll_until([&] { return active_pid() == agent_term.pid(); }))
      << "active pid " << active_pid() << " agent xterm " << agent_term.pid() << "\n" << nimbet.err_so_far();

  nimbet.signal(SIGTERM);
  EXPECT_EQ(nimbet.wait().exit_code, 0);
}
