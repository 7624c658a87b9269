// The four terminal focus commands called by name through the command bridge, over a state
// engine fed hook events (scripted probe), the fake window system, a recording program
// runner and the manual wall clock; and the click-time resolution of a record's terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/blocking_worker.h"
#include "app/lib.h"
#include "core/event_sink.h"
#include "desktop/panel_commands.h"
#include "fakes/byte_listener.h"
#include "fakes/fake_session_probe.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_window_system.h"
#include "program/command_table.h"
#include "state/state_engine.h"
#include "tmux/focus_commands.h"
#include "tmux/terminal_focus.h"

using namespace nimbet;
using std::chrono::milliseconds;

namespace {

// One launch asked of the recording runner; FocusRig keeps these in call order.
struct Run {
  std::string program;
  std::vector<std::string> args;
};

// Wires the real focus code to fakes, so a test scripts the probe, windows, clock and program
// results, then calls commands by name. Member order matters: members are built top to bottom, so
// what `app`, `guard`, `thread` and `bridge` refer to must be declared above them.
struct FocusRig {
  test::TempDir dir;
  ManualClock clock{1'700'000'000'000};
  RecordingEventSink events;
  app::AppHandle app{events, clock, dir.path(), dir.path()};
  // Not owned: the object moves into the engine, so this pointer is good only while the engine
  // lives.
  test::FakeSessionProbe* probe = nullptr;
  std::shared_ptr<state::StateEngine> engine;
  std::shared_ptr<platform::FakeWindowSystem> windows = std::make_shared<platform::FakeWindowSystem>();
  std::mutex mu;
  std::vector<milliseconds> sleeps;
  std::vector<Run> runs;
  // Exit code given to a launched program. The default of 1 counts as failure and 0 as success. It
  // is read without `mu`, so replace it only between commands.
  std::function<Result<int>(const std::string&)> program_answer = [](const std::string&) { return Result<int>(1); };
  std::shared_ptr<tmux::TerminalFocus> focus;
  boost::asio::io_context runtime;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{runtime.get_executor()};
  // Starts running as soon as it is initialised, so `runtime` and `guard` must already exist.
  // Without the guard, run() would find no work and return at once.
  std::thread thread{[this] { runtime.run(); }};
  app::CommandBridge bridge{app, program::command_table()};

  // The empty port list keeps ordinary tests from posting to an editor extension; default options
  // would try the real ports.
  explicit FocusRig(tmux::FocusTabOptions tab = {.ports = {}}) {
    auto p = std::make_unique<test::FakeSessionProbe>();
    // Taken before the move below, which leaves `p` null.
    probe = p.get();
    engine = std::make_shared<state::StateEngine>(clock, std::move(p));
    app.manage(engine);
    // The setting is loaded from the rig's directory each time the callback runs, so a test may
    // write the file after building the rig. Sleeps are recorded and return at once, so polling
    // costs no real time.
    focus = std::make_shared<tmux::TerminalFocus>(tmux::TerminalFocus::Options{
        .windows = windows,
        .worker = std::make_shared<app::BlockingWorker>(1),
        .single_window_focus = [this] { return desktop::load_pet_settings(dir.path()).single_window_focus; },
        .sleep =
            [this](milliseconds d) {
              std::lock_guard lk(mu);
              sleeps.push_back(d);
            },
        .run_program =
            [this](const std::string& program, const std::vector<std::string>& args) {
              {
                // Held only for the append; the block ends before `program_answer` runs, so an
                // answer may itself take `mu`.
                std::lock_guard lk(mu);
                runs.push_back({program, args});
              }
              return program_answer(program);
            },
        .focus_tab = std::move(tab)});
    app.manage(focus);
    app.set_runtime(runtime);
  }
  ~FocusRig() {
    // The thread must be joined in this body, before any member is destroyed: destroying a
    // joinable std::thread ends the process. stop() lets run() return even if handlers are still
    // queued.
    guard.reset();
    runtime.stop();
    thread.join();
  }

  // One hook event at the current clock; the agent's pid is alive.
  void event(std::string source, std::optional<std::string> session, std::string ev, std::optional<std::string> cwd,
             std::optional<uint32_t> pid) {
    // Marks the pid alive before the event is ingested. The probe's lock ends with this block, so
    // the engine never ingests while this thread holds it.
    if (pid) {
      auto lk = probe->lock();
      probe->alive[*pid] = true;
      probe->wsl_alive[*pid] = true;
    }
    state::RawHookEvent e;
    e.source = std::move(source);
    e.session_id = std::move(session);
    e.event = std::move(ev);
    e.cwd = std::move(cwd);
    e.pid = pid;
    engine->ingest(e);
  }
  // Scripts the probe to name the application that hosts `pid`, with that application's own pid.
  // The tests call it before the event whose session needs it.
  void terminal(uint32_t pid, std::string name, uint32_t app_pid) {
    auto lk = probe->lock();
    probe->terminals[pid] = {std::move(name), app_pid};
  }
  void window(int64_t h, uint32_t pid, std::string title) {
    windows->add({.handle = h, .details = {.title = std::move(title), .class_name = "XTerm", .owner_pid = pid}});
  }

  // Folds result and error into one prefixed string, so a single comparison checks both the
  // outcome and the text. A command without a value gives "ok:null".
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto r = app::call_command(bridge, cmd, args);
    return r ? "ok:" + *r : "err:" + r.error();
  }
  // "level message" of every activity entry, in order; cleared.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : events.named("log:entry")) {
      auto j = e.json();
      EXPECT_EQ(j["source"], "focus");
      out.push_back(j["level"].get<std::string>() + " " + j["message"].get<std::string>());
    }
    // Drops events of every name, not just log entries. Tests also call entries() merely to
    // discard what came before the step they check.
    events.clear();
    return out;
  }
  std::vector<Run> program_runs() {
    std::lock_guard lk(mu);
    return runs;
  }
};

using Lines = std::vector<std::string>;

}  // namespace

// The four events fall at 0, 10, 20 and 30 ms after the clock's start, which is what the expected
// `last_event_at` values and the order of the rows rest on.
TEST(FocusCommands, ListAndStatus) {
  FocusRig r;
  r.event("claude", "S1", "PreToolUse", "/home/u/proj", 11);
  r.clock.advance_ms(10);
  r.event("codex", "S2", "PreToolUse", "/", 12);  // no last component, no terminal: not listed
  r.clock.advance_ms(10);
  r.terminal(13, "kitty", 50);
  r.event("gemini", std::nullopt, "Stop", std::nullopt, 13);
  r.clock.advance_ms(10);
  r.event("cursor", "S4", "PreToolUse", "C:\\w\\app\\", std::nullopt);  // no pid: never listed

  // Either a directory name or a known terminal is enough to be listed: the gemini row has only
  // kitty, the claude row only "proj". An event without a session id appears as "default".
  EXPECT_EQ(r.call("list_active_terminals"),
            "ok:["
            R"({"session_id":"default","source":"gemini","state":"done","cwd":null,"cwd_short":null,"pid":13,)"
            R"("terminal_app":"kitty","last_event_at":1700000000020},)"
            R"({"session_id":"S1","source":"claude","state":"working","cwd":"/home/u/proj","cwd_short":"proj",)"
            R"("pid":11,"terminal_app":null,"last_event_at":1700000000000}])");
  EXPECT_EQ(r.call("single_window_focus_status"),
            R"(ok:{"platform":"other","supported":false,"permission_granted":false,"enabled":false,"stored":false})");
  // Neither query writes to the activity log.
  EXPECT_TRUE(r.entries().empty());
}

// Session A is 1000 ms older but waits for approval, which outranks the newer working session. Of
// the two windows owned by its pid 21, only 501 has "proj" in its title.
TEST(FocusCommands, ChoosesByPriorityThenTimeAndRaisesTheWindow) {
  FocusRig r;
  r.event("claude", "A", "PermissionRequest", "/home/u/proj", 21);
  r.clock.advance_ms(1000);
  r.event("claude", "W", "PreToolUse", "/home/u/newer", 22);
  r.window(500, 22, "newer - bash");
  r.window(501, 21, "proj - bash");
  r.window(502, 21, "Settings");

  EXPECT_EQ(r.call("focus_terminal"), "ok:null");
  EXPECT_EQ(r.windows->active_window(), 501);
  // A click logs two entries, the pick and then the outcome. With no settings file written,
  // single_window_focus reads as true.
  EXPECT_EQ(r.entries(),
            (Lines{"info click -> picked session id=A state=Approval src=claude cwd=Some(\"/home/u/proj\") tty=None "
                   "terminal_app=None terminal_pid=None hint=Some(\"proj\") single_window_focus=true",
                   "info ✓ native single-window OK (app_pid=21, hint=\"proj, Claude Code, Claude\", pid + title hint "
                   "\"proj\"; hwnd=501; foreground_confirmed=true) — siblings preserved"}));

  // The same session again after the 400 ms window: the cached window now.
  r.clock.advance_ms(400);
  // Exactly 400 ms after the first click is already outside the window; 399 ms is still inside.
  // The lookup by pid reaches the same session, so the window found earlier is reused.
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":21})"), "ok:null");
  EXPECT_NE(r.entries().back().find("(app_pid=21, hint=\"proj, Claude Code, Claude\", cached-window; hwnd=501;"),
            std::string::npos);
}

TEST(FocusCommands, AConfirmedEditorWindowAlsoAsksTheExtension) {
  // The listener and the promise are declared before the rig so that they outlive it; the rig's
  // options hold a reference to the promise.
  test::ByteListener extension;
  std::promise<void> sent;
  FocusRig r({.ports = {extension.port()}, .on_done = [&sent] { sent.set_value(); }});
  {
    auto lk = r.probe->lock();
    // The agent is pid 71 but the editor window belongs to its ancestor 70, so the match needs the
    // chain. The extension is sent the whole chain, 71 first.
    r.probe->chains[71] = {71, 70};
  }
  r.event("cursor", "S", "PreToolUse", "/home/u/proj", 71);
  r.window(900, 70, "main.rs — Cursor");
  ASSERT_EQ(r.call("focus_terminal"), "ok:null") << testing::PrintToString(r.entries());
  // The request goes out apart from the command, whose answer does not wait for it. Wait for
  // on_done before reading what the listener got; the limit turns a lost callback into a failure
  // instead of a hang.
  ASSERT_EQ(sent.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(extension.received(), std::vector<std::string>{tmux::focus_tab_request(extension.port(), {71, 70})});
}

TEST(FocusCommands, NothingFocusableAndUnknownPids) {
  FocusRig r;
  EXPECT_EQ(r.call("focus_terminal"), "err:No active focusable terminal session");
  // A session whose cwd is "/" exists but yields no directory name, and no terminal is known for
  // it, so it fails just as an empty engine does, even when asked for by its own pid.
  r.event("claude", "S", "PreToolUse", "/", 31);
  EXPECT_EQ(r.call("focus_terminal"), "err:No active focusable terminal session");
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":31})"), "err:No focusable terminal session for pid");
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":999})"), "err:No focusable terminal session for pid");
  EXPECT_EQ(r.entries(), (Lines{"warn no active session with resolved terminal_app",
                                "warn no active session with resolved terminal_app",
                                "warn no focusable session for pid=31", "warn no focusable session for pid=999"}));
  // Refused while the arguments are decoded, because the pid is unsigned.
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":-1})"),
            "err:invalid args `pid` for command `focus_terminal_by_pid`: invalid value: integer `-1`, expected u32");
  EXPECT_TRUE(r.windows->calls().empty());
}

// Hook sessions all carry pid 0: a row of the terminal menu names its session, and pid 0
// names none.
TEST(FocusCommands, EachMenuRowFocusesItsOwnSession) {
  FocusRig r;
  r.event("claude", "alpha", "PreToolUse", "/home/u/alpha", 0);
  r.clock.advance_ms(10);
  r.event("claude", "beta", "PreToolUse", "/home/u/beta", 0);
  // The owner pids 700 and 701 belong to no session, so only the title can tell the two windows
  // apart.
  r.window(601, 700, "alpha - bash");
  r.window(602, 701, "beta - bash");
  // substr(3) cuts off "ok:". An error answer would not parse as JSON and would fail the test
  // here.
  const auto rows = nlohmann::json::parse(r.call("list_active_terminals").substr(3));
  ASSERT_EQ(rows.size(), 2u);
  // Clears earlier entries, so front() in the loop is the pick entry of that row's click.
  r.entries();
  for (const auto& row : rows) {
    const std::string id = row["session_id"];
    SCOPED_TRACE(id);
    r.clock.advance_ms(1000);
    nlohmann::json args{{"source", row["source"]}, {"sessionId", id}};
    EXPECT_EQ(r.call("focus_terminal", args.dump()), "ok:null");
    EXPECT_EQ(r.windows->active_window(), id == "alpha" ? 601 : 602);
    // The trailing space makes the whole id match, not just the start of a longer one.
    EXPECT_NE(r.entries().front().find("picked session id=" + id + " "), std::string::npos);
  }
  r.clock.advance_ms(1000);
  // Source and session must both match: "alpha" exists, but under claude.
  EXPECT_EQ(r.call("focus_terminal", R"({"source":"codex","sessionId":"alpha"})"), "err:No focusable terminal session");
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":0})"), "err:No focusable terminal session for pid");
  EXPECT_EQ(r.entries(),
            (Lines{"warn no focusable session for source=codex session=alpha", "warn no focusable session for pid=0"}));
}

TEST(FocusCommands, RepeatedClicksWithin400MsAreDropped) {
  FocusRig r;
  r.event("claude", "S", "PreToolUse", "/home/u/proj", 41);
  r.event("codex", "T", "PreToolUse", "/home/u/other", 42);
  r.window(600, 41, "proj");
  r.window(601, 42, "other");
  // Counts calls on the window system, one for each raise here; a dropped click adds none.
  auto raises = [&] { return r.windows->calls().size(); };

  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":41})"), "ok:null");
  r.entries();
  r.clock.advance_ms(250);
  // A dropped click still answers ok, so only the log and the raise count show that nothing was
  // done.
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":41})"), "ok:null");
  r.clock.advance_ms(149);  // 399 after the first
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":41})"), "ok:null");
  EXPECT_EQ(r.entries(), (Lines{"info deduped repeated focus request for session=S",
                                "info deduped repeated focus request for session=S"}));
  EXPECT_EQ(raises(), 1u);
  // The window runs from the last click that was carried out, not from dropped ones: this click
  // comes 51 ms after a dropped one, yet it raises the window.
  r.clock.advance_ms(51);  // 450 after the first
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":41})"), "ok:null");
  EXPECT_EQ(raises(), 2u);
  // Another session 300 ms later is its own key.
  r.clock.advance_ms(300);
  EXPECT_EQ(r.call("focus_terminal_by_pid", R"({"pid":42})"), "ok:null");
  EXPECT_EQ(raises(), 3u);
  EXPECT_EQ(r.windows->active_window(), 601);
}

TEST(FocusCommands, FailuresAndTheEditorCommandLine) {
  FocusRig r;
  test::TempDir project;
  const std::string cwd = project.str();
  // The agent is pid 51 and its host application Code is pid 52, which owns the window below.
  r.terminal(51, "Code", 52);
  r.event("vscode", "S", "PreToolUse", cwd, 51);
  r.window(700, 52, "editor");
  // The raise is accepted but window 1 stays in front, so the confirmation can never succeed.
  r.windows->set_activation_takes_effect(false);
  r.windows->set_active(1);

  // Raised but never seen in front.
  EXPECT_EQ(r.call("focus_terminal"),
            "err:the X11 window did not become active (pid match; hwnd=700; foreground_confirmed=false)");
  auto lines = r.entries();
  EXPECT_EQ(lines.back(),
            "error focus failed: the X11 window did not become active (pid match; hwnd=700; "
            "foreground_confirmed=false)");
  {
    std::lock_guard lk(r.mu);
    // Six checks 25 ms apart, 150 ms in all, before the raise is given up.
    EXPECT_EQ(r.sleeps, std::vector<milliseconds>(6, milliseconds(25)));
  }

  // No window list: the editor's tool is tried; it fails, then succeeds.
  r.windows->fail_list("no X display (nimbet runs headless)");
  // Steps past the 400 ms window; otherwise the click would be dropped and answered with ok. The
  // later steps do the same.
  r.clock.advance_ms(1000);
  // The tool exits with 1 here, and the message reports the window failure, not the tool's exit
  // code.
  EXPECT_EQ(r.call("focus_terminal"),
            "err:could not raise a window of Code (X11 focus failed: listing the X11 windows: no X display "
            "(nimbet runs headless))");
  EXPECT_EQ(r.entries().back(),
            "error focus failed: could not raise a window of Code (X11 focus failed: "
            "listing the X11 windows: no X display (nimbet runs headless))");
  r.program_answer = [](const std::string&) { return Result<int>(0); };
  r.clock.advance_ms(1000);
  EXPECT_EQ(r.call("focus_terminal"), "ok:null");
  EXPECT_EQ(r.entries().back(), "info ✓ via IDE CLI (Code --reuse-window " + cwd + ") — siblings preserved");
  auto runs = r.program_runs();
  // Only the two clicks without a window list ran the tool; the first click, which raised a window
  // but could not confirm it, did not.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].program, "code");
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"--reuse-window", cwd}));

  // The worker's job fails.
  r.program_answer = [](const std::string&) -> Result<int> { throw std::runtime_error("worker gone"); };
  r.clock.advance_ms(1000);
  // An exception thrown inside the worker's job comes back as an error of the command and does not
  // escape from the call.
  EXPECT_EQ(r.call("focus_terminal"), "err:Task join error: worker gone");
  EXPECT_EQ(r.entries().back(), "error focus failed: Task join error: worker gone");
}

TEST(FocusCommands, PickEntryReadsThePetSetting) {
  FocusRig r;
  r.event("claude", std::nullopt, "Stop", "C:\\work\\proj\\", 61);
  r.window(800, 61, "x");
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the click reads it.
    std::ofstream(r.dir.path() / "pet_settings.json") << R"({"bubble_level":"compact","single_window_focus":false})";
  }
  EXPECT_EQ(r.call("focus_terminal"), "ok:null");
  // The hint is the last path component, with backslashes as separators and the trailing one
  // ignored. The log prints the path in escaped form, so each backslash is doubled there and
  // doubled again in this literal.
  EXPECT_EQ(r.entries().front(),
            "info click -> picked session id=default state=Done src=claude cwd=Some(\"C:\\\\work\\\\proj\\\\\") "
            "tty=None terminal_app=None terminal_pid=None hint=Some(\"proj\") single_window_focus=false");
}

TEST(ResolveTerminalAtClick, FromTheRecordOrThePidChain) {
  test::TempDir dir;
  ManualClock clock;
  RecordingEventSink events;
  app::AppHandle app(events, clock, dir.path(), dir.path());
  test::FakeSessionProbe probe;
  // Pid 30 is the only one the probe can resolve; for 31 it has no terminal.
  probe.terminals[30] = {"WezTerm", 20};
  auto record = [](std::optional<std::string> cwd, std::optional<uint32_t> pid) {
    state::SessionRecord r;
    r.source = "claude";
    r.session_id = "S";
    r.cwd = std::move(cwd);
    r.pid = pid;
    return r;
  };
  struct Case {
    const char* name;
    state::SessionRecord rec;
    std::string app;
    std::optional<uint32_t> app_pid;
    std::vector<uint32_t> pids;
  };
  // The record has its own terminal name and pid, so kitty must win although the probe would
  // answer WezTerm for pid 30.
  auto known = record("/home/u/proj", 30);
  known.terminal_app = "kitty";
  known.terminal_pid = 50;
  known.pid_chain = std::vector<uint32_t>{30, 29, 50};
  auto chain = record("/home/u/proj", 30);
  chain.pid_chain = std::vector<uint32_t>{30, 25, 20};
  // A name without an application pid does not count as known: the probe is still asked, and the
  // recorded name is kept when it finds nothing.
  auto app_only = record(std::nullopt, 31);
  app_only.terminal_app = "Alacritty";
  // When nothing resolves, the name falls back to "the terminal" and the pid list to the record's
  // own pid. That pid also stands in as application pid for a Windows cwd or none, but not for a
  // Linux cwd or pid 0.
  Case cases[] = {
      {"known", known, "kitty", 50, {30, 29, 50}},
      {"resolved", chain, "WezTerm", 20, {30, 25, 20}},
      {"wsl cwd", record("/home/u/proj", 31), "the terminal", std::nullopt, {31}},
      {"windows cwd", record("C:\\work\\proj", 31), "the terminal", 31, {31}},
      {"app without pid", app_only, "Alacritty", 31, {31}},
      {"hook pid 0", record("/home/u/proj", 0), "the terminal", std::nullopt, {0}},  // the probe is not asked
  };
  for (const auto& c : cases) {
    auto t = tmux::resolve_terminal_at_click(app, probe, c.rec);
    EXPECT_EQ(t.app, c.app) << c.name;
    EXPECT_EQ(t.app_pid, c.app_pid) << c.name;
    EXPECT_EQ(t.pids, c.pids) << c.name;
  }
  // Four of the six cases ask the probe: "resolved", "wsl cwd", "windows cwd" and "app without
  // pid".
  EXPECT_EQ(probe.count("resolve_terminal_app"), 4);  // not for the record that knows its terminal
  auto logged = events.named("log:entry");
  // Only a lookup that finds a terminal is logged, here the one for pid 30.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].json()["message"],
            "resolved terminal at click time session=S source_pid=Some(30) app=WezTerm app_pid=20");
  // A trailing slash is ignored for the name but kept in the path.
  auto t = tmux::resolve_terminal_at_click(app, probe, record("/home/u/proj/", 31));
  EXPECT_EQ(t.cwd_name, "proj");
  EXPECT_EQ(t.cwd, "/home/u/proj/");
}
