/*
 * Runs small shell scripts through LinuxProcessRunner and checks the ProcessOutcome: the output,
 * the way the program ended, and that a killed program is really gone. script() writes the
 * programs into a temporary folder and run_awaitable drives the runner's coroutine to its result.
 * Scripts that hang first write their pid to a file, which read_pid and process_gone use
 * afterwards. Tests that loop over use_pidfd expect the same results from both ways of waiting for
 * the end.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/files.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/process_runner.h"

using namespace std::chrono_literals;
using nimbet::platform::LinuxProcessRunner;
using nimbet::platform::ProcessOutcome;
using nimbet::platform::ProcessRequest;
using nimbet::test::run_awaitable;
using nimbet::test::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir.path() / name;
  // The stream is a temporary and closes with this statement; Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// Signal 0 sends nothing and just looks the pid up. A zombie is still found, so true means the
// child was reaped as well as killed.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gives -1 when there is no file. Callers must check for that before process_gone, because kill
// takes -1 as every process it may signal.
pid_t read_pid(const fs::path& file) {
  auto text = nimbet::files::read_file(file);
  return text ? static_cast<pid_t>(std::stol(*text)) : -1;
}

// Ends once `file` exists (polled on the caller's executor).
asio::awaitable<void> wait_for_file(fs::path file) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!fs::exists(file)) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace

TEST(LinuxProcessRunner, OutcomesWithAndWithoutPidfd) {
  TempDir dir;
  // The brackets make an empty argument visible and show where one ends and the next begins.
  const std::string echo_args = script(dir, "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const std::string reads_stdin = script(dir, "stdin", "cat; echo end");
  const std::string fails = script(dir, "fails", "echo partial; echo oops >&2; exit 3");
  // Fills both pipes far beyond their buffers, standard error first: only a reader that
  // drains both at once sees the end.
  const std::string floods = script(dir, "floods", "head -c 1000000 /dev/zero >&2; head -c 1500000 /dev/zero");
  // The script signals itself, so it ends by a signal and has no exit code.
  const std::string killed = script(dir, "killed", "kill -TERM $$");

  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "polling");
    LinuxProcessRunner runner({.use_pidfd = pidfd});
    // The limit turns a runner that hangs into a TimedOut outcome instead of a test that does not
    // end.
    auto run = [&](std::string program, std::vector<std::string> args) {
      return run_awaitable(runner.run({.program = std::move(program), .args = std::move(args), .limit = 10s}));
    };

    // No shell: quotes, blanks, substitutions and empty elements arrive as given.
    auto a = run(echo_args, {"a b", "$(echo hi)", "'q'", "", "*"});
    EXPECT_TRUE(a.success());
    EXPECT_EQ(a.out, "[a b][$(echo hi)]['q'][][*]");

    // cat stops at the end of its input, so a request without input must give the program an ended
    // stdin, not the test's own.
    auto in = run(reads_stdin, {});
    EXPECT_EQ(in.out, "end\n");

    auto f = run(fails, {});
    EXPECT_EQ(f.kind, ProcessOutcome::Kind::Exited);
    EXPECT_EQ(f.exit_code, 3);
    EXPECT_EQ(f.out, "partial\n");
    EXPECT_EQ(f.err, "oops\n");
    EXPECT_FALSE(f.success());

    auto big = run(floods, {});
    EXPECT_TRUE(big.success());
    EXPECT_EQ(big.err.size(), 1000000u);
    EXPECT_EQ(big.out.size(), 1500000u);

    auto k = run(killed, {});
    EXPECT_EQ(k.kind, ProcessOutcome::Kind::Exited);
    // A death by signal is still of kind Exited; the code of -1 and the signal number tell it from
    // a normal exit, and success() has to take that into account.
    EXPECT_EQ(k.exit_code, -1);
    EXPECT_EQ(k.signal, SIGTERM);
    EXPECT_FALSE(k.success());
  }
}

TEST(LinuxProcessRunner, ProgramIsFoundOnTheChildrensPath) {
  TempDir bin, empty;
  script(bin, "nt-probe-tool", "echo found \"$MARK\"");
  fs::path not_executable = bin.path() / "nt-plain";
  std::ofstream(not_executable) << "echo never\n";

  // The search must use the PATH given here, not the test's own. The script gets by with this one
  // folder because echo is built into the shell.
  LinuxProcessRunner runner({.env = {{"PATH", bin.str()}, {"MARK", "m1"}}});
  auto ok = run_awaitable(runner.run({.program = "nt-probe-tool", .limit = 10s}));
  EXPECT_EQ(ok.out, "found m1\n");

  // A file that is found but may not be executed is told apart from one that is not found.
  auto denied = run_awaitable(runner.run({.program = "nt-plain", .limit = 10s}));
  EXPECT_EQ(denied.kind, ProcessOutcome::Kind::SpawnFailed);
  EXPECT_EQ(denied.error, "Permission denied");

  LinuxProcessRunner nothing({.env = {{"PATH", empty.str()}}});
  auto missing = run_awaitable(nothing.run({.program = "nt-probe-tool", .limit = 10s}));
  EXPECT_EQ(missing.kind, ProcessOutcome::Kind::SpawnFailed);
  EXPECT_EQ(missing.error, "No such file or directory");

  // nullopt takes MARK out of the child's environment. The full path is used because PATH is left
  // as it was.
  LinuxProcessRunner unset({.env = {{"MARK", std::nullopt}}});
  auto no_mark = run_awaitable(unset.run({.program = (bin.path() / "nt-probe-tool").string(), .limit = 10s}));
  EXPECT_EQ(no_mark.out, "found \n");
}

TEST(LinuxProcessRunner, TimeLimitKillsTheProgram) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // exec lets sleep take over the shell's pid, so the pid in the file is that of the process to be
  // killed. Without it, killing the shell would leave sleep running.
  const std::string hangs = script(dir, "hangs", "echo $$ > " + pid_file.string() + "; echo started; exec sleep 30");
  for (bool pidfd : {true, false}) {
    // A pid left from the round before is already gone and would pass the last check even if this
    // program had not started.
    fs::remove(pid_file);
    LinuxProcessRunner runner({.use_pidfd = pidfd});
    auto start = std::chrono::steady_clock::now();
    auto o = run_awaitable(runner.run({.program = hangs, .limit = 500ms}));
    // Far below the 30 seconds of sleep, yet loose enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(o.kind, ProcessOutcome::Kind::TimedOut);
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0) << "the script did not start within the limit";
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST(LinuxProcessRunner, CallerThatStopsWaitingKillsTheProgram) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // The pid is written under another name and then moved, because wait_for_file looks for the name
  // alone: a file written in place could be seen while still empty.
  const std::string hangs = script(dir, "hangs", "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                                                     ".tmp " + pid_file.string() + "; exec sleep 30");
  LinuxProcessRunner runner;
  auto r = run_awaitable([&]() -> asio::awaitable<std::variant<ProcessOutcome, std::monostate>> {
    ProcessRequest req{.program = hangs, .limit = 20s};
    // The first side to finish cancels the other, and the expression ends when both have. The
    // program is therefore already dealt with when the pid is checked; index 1 means that the file
    // came first.
    co_return co_await (runner.run(std::move(req)) || wait_for_file(pid_file));
  }());
  EXPECT_EQ(r.index(), 1u);
  pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
}

TEST(LinuxProcessRunner, WaitingHoldsNoThread) {
  using namespace asio::experimental::awaitable_operators;
  // The program ends only after another coroutine on the same single thread has made the
  // flag file: a runner that blocked its thread would reach its time limit instead.
  TempDir dir;
  const fs::path flag = dir.path() / "flag";
  const std::string waits = script(dir, "waits", "while [ ! -e " + flag.string() + " ]; do sleep 0.01; done; echo seen");
  LinuxProcessRunner runner;
  auto make_flag = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(30ms);
    co_await t.async_wait(asio::use_awaitable);
    std::ofstream(flag) << "x";
  };
  auto r = run_awaitable([&]() -> asio::awaitable<ProcessOutcome> {
    ProcessRequest req{.program = waits, .limit = 10s};
    // Waits for both sides. make_flag returns nothing, so the combined result is the outcome
    // alone.
    ProcessOutcome o = co_await (runner.run(std::move(req)) && make_flag());
    co_return o;
  }());
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "seen\n");
}
