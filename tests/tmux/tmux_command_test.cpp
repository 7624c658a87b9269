/*
 * Checks the layer that runs tmux and makes sense of its answers. Run tests put a shell script
 * named tmux on PATH and start real processes, which covers output, exit codes, the time limit and
 * a program that cannot be found. Pane lookup and capture use a fake runner that returns scripted
 * outcomes. The last tests follow the failure text onward: it is sorted into a kind by its
 * wording, and the kind selects the description shown in a toast, so a change to the wording of an
 * error can change what the user reads.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "app/app_handle.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/files.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_process_runner.h"
#include "tmux/tmux_command.h"
#include "tmux/tmux_control.h"
#include "tmux/tmux_live.h"

using namespace std::chrono_literals;
using namespace nimbet::tmux;
using nimbet::platform::FakeProcessRunner;
using nimbet::platform::LinuxProcessRunner;
using nimbet::platform::ProcessOutcome;
using nimbet::test::run_awaitable;
using nimbet::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A folder holding a fake `tmux` whose body the test writes; runners see only that folder
// (and the system folders, for `sleep`) on PATH.
struct FakeTmux {
  TempDir bin;
  fs::path args_file = bin.path() / "args";
  void write(const std::string& body) {
    fs::path p = bin.path() / "tmux";
    // The script records its arguments one per line before the body runs, so they are there even
    // if the body fails or hangs. Each run overwrites the list of the one before.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << args_file.string() << "\n"
                     << body << "\n";
    // The file needs the execute bit, or the runner could not start it.
    fs::permissions(p, fs::perms::owner_all);
  }
  // The folder comes first on PATH, so its script is found ahead of a tmux installed on the
  // system.
  LinuxProcessRunner runner() const { return LinuxProcessRunner({.env = {{"PATH", bin.str() + ":/usr/bin:/bin"}}}); }
  std::string args() const { return nimbet::files::read_file(args_file).value_or("<none>"); }
};

}  // namespace

TEST(RunTmux, OutcomesOfTheProgram) {
  struct Case {
    const char* name;
    std::string body;
    nimbet::Result<std::string> expected;
  };
  // Standard output is returned untouched, while standard error is trimmed before it joins the
  // message. The octal 377 is byte 0xFF, which is never valid in UTF-8 and becomes the replacement
  // character EF BF BD. That literal is split before "b" because "b" is a hex digit and would be
  // read as part of the escape.
  const std::vector<Case> cases = {
      {"output kept whole", "printf 'a b\\n\\n'", std::string("a b\n\n")},
      {"no output", "exit 0", std::string()},
      {"invalid UTF-8 replaced", "printf 'a\\377b\\n'", std::string("a\xEF\xBF\xBD" "b\n")},
      {"error exit: trimmed standard error", "echo ' can'\"'\"'t find session: nt-1 ' >&2; echo out; exit 1",
       nimbet::fail("tmux list-panes failed: can't find session: nt-1")},
      {"error exit: invalid UTF-8 in standard error", "printf 'bad \\377\\n' >&2; exit 2",
       nimbet::fail("tmux list-panes failed: bad \xEF\xBF\xBD")},
      {"error exit without a message", "exit 1", nimbet::fail("tmux list-panes failed: ")},
  };
  FakeTmux tmux;
  auto runner = tmux.runner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmux.write(c.body);
    auto r = run_awaitable(run_tmux(runner, {"list-panes", "-t", "=nt-0000abcd:", "-F", "#{pane_id}"}));
    EXPECT_EQ(r, c.expected);
    // The arguments arrive one by one and unchanged; no shell in between expands "#{pane_id}" or
    // treats it as a comment.
    EXPECT_EQ(tmux.args(), "list-panes\n-t\n=nt-0000abcd:\n-F\n#{pane_id}\n");
  }
}

TEST(RunTmux, HangIsKilledAtTheLimit) {
  FakeTmux tmux;
  const fs::path pid_file = tmux.bin.path() / "pid";
  // The shell writes its own pid and then becomes sleep through exec, which keeps that pid. The
  // number in the file is therefore the process that has to be killed.
  tmux.write("echo $$ > " + pid_file.string() + "; exec sleep 30");
  auto runner = tmux.runner();
  auto r = run_awaitable(run_tmux_detailed(runner, {"send-keys", "-t", "%1"}, 400ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TmuxFailure::Kind::TimedOut);
  // The message names the first argument alone, not the whole command line.
  EXPECT_EQ(r.error().text, "tmux send-keys timed out");
  auto pid = nimbet::files::read_file(pid_file);
  ASSERT_TRUE(pid) << "fake tmux did not start within the limit";
  // Signal 0 delivers nothing and just tests whether the pid exists. ESRCH means the child was
  // reaped too, as a zombie would still be found.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunTmux, MissingTmuxFailsToSpawn) {
  TempDir empty;
  // PATH holds one empty folder, so the program lookup fails with the system's "No such file"
  // error.
  LinuxProcessRunner runner({.env = {{"PATH", empty.str()}}});
  auto r = run_awaitable(run_tmux_detailed(runner, {"list-sessions"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TmuxFailure::Kind::SpawnFailed);
  EXPECT_EQ(r.error().text, "failed to spawn tmux: No such file or directory");
  EXPECT_EQ(classify_tmux_error(r.error().text), TmuxErrorKind::TmuxMissing);
}

// The command name in the message is empty, which leaves two blanks in a row. The point is that an
// empty list is handled at all instead of reading a first argument that is not there.
TEST(RunTmux, EmptyArgumentListNamesNoCommand) {
  FakeProcessRunner runner;
  runner.set_default(ProcessOutcome::timed_out());
  EXPECT_EQ(run_awaitable(run_tmux(runner, {})), nimbet::fail("tmux  timed out"));
  runner.set_default(ProcessOutcome::exited(1, "", "boom"));
  EXPECT_EQ(run_awaitable(run_tmux(runner, {})), nimbet::fail("tmux  failed: boom"));
}

// A session name has to be turned into "=name:" by the caller through session_target, while a pane
// id such as "%4" goes to tmux as it is.
TEST(CapturePane, TargetsAsGiven) {
  FakeProcessRunner runner;
  runner.on({"capture-pane"}, ProcessOutcome::exited(0, "screen\n"));
  EXPECT_EQ(run_awaitable(capture_pane(runner, session_target("nt-0000abcd"))), std::string("screen\n"));
  EXPECT_EQ(run_awaitable(capture_pane(runner, "%4")), std::string("screen\n"));
  EXPECT_EQ(runner.argvs(), (std::vector<std::vector<std::string>>{{"capture-pane", "-p", "-t", "=nt-0000abcd:"},
                                                                   {"capture-pane", "-p", "-t", "%4"}}));
}

TEST(LivePane, AnswersOfTheQuery) {
  using State = PaneLookup::State;
  struct Case {
    const char* name;
    ProcessOutcome outcome;
    State state;
    std::string pane;
  };
  // A failed exit or blank output means there is no pane, but a timeout or a failed start leaves
  // the question open. The bridge depends on this difference: it gives up a binding on None and
  // keeps it on Unknown.
  const std::vector<Case> cases = {
      {"first non-blank line", ProcessOutcome::exited(0, "\n\n%7\n%8\n"), State::Live, "%7"},
      {"CR and blanks trimmed", ProcessOutcome::exited(0, " \r\n  %3 \r\n"), State::Live, "%3"},
      {"empty output", ProcessOutcome::exited(0, ""), State::None, ""},
      {"only blank lines", ProcessOutcome::exited(0, "\n \n"), State::None, ""},
      {"session gone", ProcessOutcome::exited(1, "", "can't find session: nt-0000abcd"), State::None, ""},
      {"no server", ProcessOutcome::exited(1, "", "no server running on /tmp/x"), State::None, ""},
      {"timed out", ProcessOutcome::timed_out(), State::Unknown, ""},
      {"cannot start", ProcessOutcome::spawn_failed("No such file or directory"), State::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRunner runner;
    runner.set_default(c.outcome);
    PaneLookup p = run_awaitable(lookup_live_pane(runner, "nt-0000abcd"));
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.pane_id, c.pane);
    // Other callers see only a pane or nothing.
    auto plain = run_awaitable(live_pane_id(runner, "nt-0000abcd"));
    // The plain form folds None and Unknown into an empty optional, so callers that must tell them
    // apart need lookup_live_pane.
    EXPECT_EQ(plain.value_or(""), c.pane);
    // One call for each of the two functions: neither tries again after a failure.
    ASSERT_EQ(runner.calls().size(), 2u);
    EXPECT_EQ(runner.calls()[0].program, "tmux");
    EXPECT_EQ(runner.calls()[0].args,
              (std::vector<std::string>{"list-panes", "-t", "=nt-0000abcd:", "-F", "#{pane_id}"}));
    EXPECT_EQ(runner.calls()[0].limit, kTmuxTimeout);
  }
  FakeProcessRunner timeout;
  timeout.set_default(ProcessOutcome::timed_out());
  EXPECT_EQ(run_awaitable(lookup_live_pane(timeout, "nt-0000abcd")).error, "tmux list-panes timed out");
}

TEST(TmuxErrors, KindAndToastDescription) {
  const std::string missing = "未检测到 tmux。请先安装：sudo apt install tmux，然后重新打开远程控制会话。";
  const std::string gone = "对应的终端会话已经关闭或 tmux pane 已不存在，请重新通过 nimbet run 启动。";
  const std::string unbound = "这个会话还没有绑定到可远程控制的 tmux 会话，请用 nimbet run 启动。";
  const std::string no_options = "当前终端没有可读取的选项菜单，请确认 AI 工具停在可交互的选择界面。";
  const std::string timed_out = "终端响应超时，请确认 AI 工具仍在运行且当前窗口没有被卡住。";
  struct Case {
    std::string error;
    TmuxErrorKind kind;
    std::string description;  // empty: the error text itself
  };
  // Some texts fit two kinds and fix the order of the checks: a failed start wins over "timed out"
  // and over "no options", and "no options" wins over "timed out". "No such file" counts as a
  // missing tmux when tmux is named too; without it the kind is Other.
  const std::vector<Case> cases = {
      {"failed to spawn tmux: x timed out", TmuxErrorKind::TmuxMissing, missing},
      {"FAILED TO SPAWN TMUX: no options", TmuxErrorKind::TmuxMissing, missing},
      {"tmux send-keys failed: sh: 1: tmux: No such file or directory", TmuxErrorKind::TmuxMissing, missing},
      {"SH: NO SUCH FILE OR DIRECTORY", TmuxErrorKind::Other, ""},
      {"tmux list-panes failed: can't find session: nt-1", TmuxErrorKind::SessionGone, gone},
      {"CAN'T FIND PANE %3", TmuxErrorKind::SessionGone, gone},
      {"no live pane", TmuxErrorKind::SessionGone, gone},
      {"tmux session/pane gone", TmuxErrorKind::SessionGone, gone},
      {"session not bound or not controllable", TmuxErrorKind::NotControllable, unbound},
      {"binding uncontrollable", TmuxErrorKind::NotControllable, unbound},
      {"no options in menu; timed out", TmuxErrorKind::NoOptions, no_options},
      {"unable to open picker", TmuxErrorKind::NoOptions, no_options},
      {"菜单没有可选项", TmuxErrorKind::NoOptions, no_options},
      {"TIMED OUT", TmuxErrorKind::TimedOut, timed_out},
      {"tmux display-message timed out", TmuxErrorKind::TimedOut, timed_out},
      {"read timeout", TmuxErrorKind::TimedOut, timed_out},
      // Only ASCII letters are folded: the dotted İ does not become "i".
      {"TİMED OUT", TmuxErrorKind::Other, ""},
      {"Something Else Broke", TmuxErrorKind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(classify_tmux_error(c.error), c.kind);
    // Text of an unknown kind is passed through with its capitals intact, so lower-casing serves
    // the matching alone.
    EXPECT_EQ(tmux_error_description(c.error), c.description.empty() ? c.error : c.description);
  }
  EXPECT_EQ(classify_tmux_error(std::nullopt), TmuxErrorKind::None);
  // Pins the number itself, so adding or moving an enumerator ahead of Other shows up here.
  EXPECT_EQ(static_cast<int>(TmuxErrorKind::Other), 7);
}

TEST(TmuxErrors, ToastCarriesTitleDescriptionAndTone) {
  nimbet::RecordingEventSink events;
  nimbet::ManualClock clock;
  nimbet::app::AppHandle app(events, clock, "/tmp/data", "/tmp/home");
  // The known error text is replaced by its description, while title and tone go through
  // unchanged.
  tmux_error_message(app, "远程控制失败", "tmux list-panes failed: can't find session: nt-1", "error");
  tmux_error_message(app, "远程控制结果回传失败", "Link Lost", "warning");
  auto toasts = events.named("server:toast");
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0].window, "");
  EXPECT_EQ(toasts[0].json(), (nlohmann::json{{"msg", "远程控制失败"},
                                              {"description",
                                               "对应的终端会话已经关闭或 tmux pane 已不存在，请重新通过 nimbet run 启动。"},
                                              {"tone", "error"}}));
  // Compares the raw payload, which also fixes the alphabetical key order, and shows an
  // unrecognised error passed on word for word.
  EXPECT_EQ(toasts[1].payload, R"({"description":"Link Lost","msg":"远程控制结果回传失败","tone":"warning"})");
}
