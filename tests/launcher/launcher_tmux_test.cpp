// nimbet-run with a real tmux whose server started earlier from another environment: the
// launcher's variables reach the agent through the private file and the exec step, never
// through a command line; and the notices after the session ends or is detached.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/fake_desktop.h"
#include "fakes/private_tmux.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

const std::string kRun = std::string(NIMBET_BIN_DIR) + "/nimbet-run";

// A file that is missing or cannot be read gives an empty string, not an error. Reading up to the
// end of the stream also suits /proc files, whose reported size is 0.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Tells only that the file exists, not that its writer is done, so a file used as a signal must be
// created after the data it announces.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every process's command line that contains `needle`.
std::vector<std::string> cmdlines_containing(const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Process directories in /proc have purely numeric names; the rest, such as self, is skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) {
      // Arguments in cmdline are separated by zero bytes, replaced here only to make the failure
      // message readable. The search above ran on the raw form, so a needle spanning two arguments
      // would not be found.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      hits.push_back(pid + ": " + cmdline);
    }
  }
  return hits;
}

class LauncherRealTmux : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  TempDir root;
  fs::path bin = root.path() / "bin";
  fs::path rec = root.path() / "rec";
  fs::path runtime = root.path() / "runtime";
  // Differs for each test, so a hit in /proc can only come from this test's own launcher, tmux or
  // agent.
  std::string secret;

  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running. script is needed to give the
    // launcher a terminal.
    if (!fs::exists("/usr/bin/tmux") || !fs::exists("/usr/bin/script")) GTEST_SKIP() << "needs tmux and script";
    for (const auto& d : {bin, rec, runtime}) fs::create_directories(d);
    secret = "s3cret-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    // The agent records what it sees, then stays until the test releases it (bounded).
    std::ofstream(bin / "agent") << "#!/bin/sh\n"
                                 << "env > '" << (rec / "agent.env").string() << "'\n"
                                 << "ls -A '" << runtime.string() << "' > '" << (rec / "runtime.ls").string() << "'\n"
                                 << "touch '" << (rec / "ready").string() << "'\n"
                                 << "i=0; while [ ! -e '" << (rec / "release").string()
                                 << "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
    // The temporary stream is closed at the end of its statement, so the script is complete before
    // it becomes executable. It touches ready last, which means both recordings are finished once
    // that file exists. The bound is 400 rounds of 0.05 s, about 20 seconds.
    fs::permissions(bin / "agent", fs::perms::owner_all);
  }

  // nimbet-run on a pty of its own, talking to `desk`.
  std::unique_ptr<Child> start(PrivateTmux& tmux, FakeDesktop& desk, const std::string& tool) {
    auto env = tmux.env();
    // The temporary directory comes first, so the tool name "agent" finds the script written by
    // SetUp.
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["TERM"] = "xterm";
    env["SECRET_TOKEN"] = secret;
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["NIMBET_SERVER"] = desk.url();
    // script takes its command as one shell string, hence the quoting, and its e flag hands on the
    // exit status that the tests check. TMUX is removed because tmux refuses to nest sessions, and
    // the WSL variables so that the launcher behaves as on plain Linux.
    return std::make_unique<Child>(ChildOptions{
        .argv = {"/usr/bin/script", "-qec", shell_quote({kRun, "run", tool}), "/dev/null"},
        .env_set = env,
        .env_unset = {"TMUX", "TMUX_PANE", "WSL_DISTRO_NAME", "WSL_INTEROP"},
        .keep_stdin_open = true});
  }

  std::string registered_name(FakeDesktop& desk) {
    EXPECT_TRUE(desk.wait_for_requests(1));
    std::smatch m;
    // The match object keeps iterators into this string, so it has to be a named variable and not
    // a temporary.
    std::string body = request_body(desk.requests().at(0));
    static const std::regex re("\"tmux_name\":\"(nt-[0-9a-f]{8})\"");
    EXPECT_TRUE(std::regex_search(body, m, re)) << body;
    // A failed match leaves m empty, and the caller gets an empty name.
    return m.size() > 1 ? m[1].str() : "";
  }
};

}  // namespace

TEST_F(LauncherRealTmux, EnvironmentReachesTheAgentWithoutAnyCommandLine) {
  PrivateTmux tmux;
  // The running server knows nothing of the launcher's variables.
  EXPECT_EQ(tmux.tmux({"show-environment", "-g"}).out.find(secret), std::string::npos);
  // The first reply answers the registration, the second the lookup made after the session has
  // ended.
  FakeDesktop desk({FakeDesktop::ok_json(R"({"status":"registered"})"),
                    FakeDesktop::ok_json(R"({"ai_session_id":"S1","found":true,"tool":"agent"})")});
  auto launcher = start(tmux, desk, "agent");
  const std::string name = registered_name(desk);
  ASSERT_TRUE(wait_for_file(rec / "ready")) << launcher->out_so_far() << launcher->err_so_far();

  // The agent is still held at this point, so the launcher, the tmux processes and the agent are
  // all there to be searched.
  EXPECT_EQ(cmdlines_containing(secret), std::vector<std::string>{});
  // The added newline lets the searches below anchor a name at the start of a line, even on the
  // first one.
  const std::string agent_env = "\n" + slurp(rec / "agent.env");
  EXPECT_NE(agent_env.find("\nSECRET_TOKEN=" + secret + "\n"), std::string::npos) << agent_env;
  EXPECT_NE(agent_env.find("\nNT_TMUX_SESSION=" + name + "\n"), std::string::npos) << agent_env;
  // start() removed TMUX_PANE, so its presence shows that the agent runs inside a tmux pane.
  EXPECT_NE(agent_env.find("\nTMUX_PANE=%"), std::string::npos);
  EXPECT_EQ(slurp(rec / "runtime.ls"), "");  // the file was gone before the agent ran
  EXPECT_TRUE(fs::is_empty(runtime));
  // The session's own environment names it, for the desktop's start-up scan.
  EXPECT_EQ(tmux.tmux({"show-environment", "-t", "=" + name, "NT_TMUX_SESSION"}).out, "NT_TMUX_SESSION=" + name + "\n");

  // Lets the agent leave its loop, which ends the session. The checks that need a live session
  // have to come before this.
  std::ofstream(rec / "release") << "";
  auto r = launcher->wait(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[nimbet] 会话 id：S1"), std::string::npos) << r.out;
  // Even with an id found, no hint on resuming is printed for a tool called "agent".
  EXPECT_EQ(r.out.find("恢复此会话"), std::string::npos);
  ASSERT_EQ(desk.requests().size(), 2u);
  EXPECT_EQ(request_body(desk.requests()[1]), "{\"tmux_name\":\"" + name + "\"}");
}

TEST_F(LauncherRealTmux, DetachingLeavesTheSessionAndPrintsHowToReattach) {
  PrivateTmux tmux;
  FakeDesktop desk;
  auto launcher = start(tmux, desk, "agent");
  const std::string name = registered_name(desk);
  ASSERT_TRUE(wait_for_file(rec / "ready")) << launcher->out_so_far();
  // The "=" asks tmux for an exact session name; without it a prefix would match as well.
  EXPECT_EQ(tmux.tmux({"detach-client", "-s", "=" + name}).exit_code, 0);
  auto r = launcher->wait(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The lines end in \r\n because the output passes through a pty, which turns each newline into
  // that pair.
  EXPECT_NE(r.out.find("[nimbet] 已分离，会话仍在后台运行（手机仍可远程控制）。\r\n    tmux attach -t " + name +
                       "   # 重新连接\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(desk.requests().size(), 1u);  // no lookup for a live session
  EXPECT_EQ(tmux.tmux({"has-session", "-t", "=" + name}).exit_code, 0);
  // Releases the agent now, so it does not sit out its 20 seconds.
  std::ofstream(rec / "release") << "";
}
