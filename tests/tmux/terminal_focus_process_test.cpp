/*
 * Checks how an agent's process is tied to the terminal window it runs in. From a pid the parents
 * are walked into a chain, a known terminal is looked for on that chain, and the foreground window
 * is accepted by its owner's pid or by a hint found in its title. Fake process tables, fake
 * windows and a manual clock stand in for the system, so the outcomes depend on the values set
 * here. The last test joins these parts through TerminalSessionProbe inside a StateEngine and
 * follows a session from its first event until its process has ended.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "platform/fake/fake_platform.h"
#include "state/state_engine.h"
#include "tmux/focus_commands.h"
#include "tmux/session_probe.h"
#include "tmux/terminal_focus_process.h"
#include "tmux/wsl_integration.h"

using namespace nimbet;
using namespace nimbet::tmux;
using platform::FakeForegroundWindow;
using platform::FakeProcessTable;
using platform::ForegroundWindowInfo;
using Chain = std::vector<uint32_t>;

TEST(PidChain, WalksParentsUpToEight) {
  FakeProcessTable t;
  t.add(1, 0, "init");
  // A process that is its own parent must end the walk instead of filling the chain with the same
  // pid.
  t.add(5, 5, "self");
  t.add(40, 1, "child-of-init");
  t.add(41, 999, "orphan");  // its parent has gone: listed, and the walk ends there
  for (uint32_t p = 100; p < 112; ++p) t.add(p, p + 1, "deep");  // 100 -> 101 -> ... -> 112 (missing)
  EXPECT_EQ(pid_chain(t, 1), Chain{1});
  EXPECT_EQ(t.lookups(), 0);  // a pid below 2 is not looked up
  EXPECT_EQ(pid_chain(t, 0), Chain{0});
  EXPECT_EQ(pid_chain(t, 5), Chain{5});
  // Pid 1 is left out when reached as a parent, though it is listed when it is the pid asked for.
  EXPECT_EQ(pid_chain(t, 40), Chain{40});
  EXPECT_EQ(pid_chain(t, 41), (Chain{41, 999}));
  EXPECT_EQ(pid_chain(t, 77), Chain{77});  // unknown pid
  // The eight entries include the starting pid, so the walk stops at 107 although 108 is in the
  // table.
  EXPECT_EQ(pid_chain(t, 100), (Chain{100, 101, 102, 103, 104, 105, 106, 107}));
  // Four listed processes and then 112, the missing parent of 111, give five entries, so here the
  // gap ends the walk and not the limit.
  EXPECT_EQ(pid_chain(t, 108), (Chain{108, 109, 110, 111, 112}));
}

TEST(TerminalResolve, NamesAndChains) {
  FakeProcessTable t;
  t.add(10, 11, "agent.exe");
  t.add(11, 12, "bash.exe");
  t.add(12, 13, "wsl.exe");
  t.add(13, 1, "WindowsTerminal.exe");
  t.add(20, 21, "node");
  t.add(21, 1, "Code.exe");
  t.add(22, 23, "node");
  // Only a lower-case .exe is cut off: this name stays CODE.EXE, which is no known app. Letter
  // case alone does not prevent a match, as "code - insiders.exe" below shows.
  t.add(23, 1, "CODE.EXE");
  t.add(24, 1, "kitty");
  t.add(25, 1, "code - insiders.exe");
  t.add(26, 1, "Windows-Terminal-Preview");  // 16 bytes or more never match
  struct Case {
    uint32_t pid;
    std::optional<state::TerminalAppMatch> found;
  };
  // The match carries the terminal's own pid, not the agent's: pid 10 passes bash and wsl and ends
  // at 13. The name is reported as the process spells it, so 25 keeps its small letters.
  const std::vector<Case> cases = {
      {10, state::TerminalAppMatch{"WindowsTerminal", 13}},
      {20, state::TerminalAppMatch{"Code", 21}},
      {22, std::nullopt},
      {24, state::TerminalAppMatch{"kitty", 24}},
      {25, state::TerminalAppMatch{"code - insiders", 25}},
      {26, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_terminal_app(t, c.pid), c.found) << c.pid;
  EXPECT_EQ(process_name(t, 23), "CODE.EXE");
  EXPECT_EQ(process_name(t, 21), "Code");
  EXPECT_EQ(process_name(t, 0), std::nullopt);  // present, but nameless
  EXPECT_EQ(process_name(t, 99), std::nullopt);
}

// An agent under a shell under the terminal, as a Linux desktop starts them.
TEST(TerminalResolve, LinuxTerminalsByProcessName) {
  // An empty reported name means that no terminal may be found.
  struct Case {
    std::string name, program, reported;
  };
  // The program name helps where the process name is cut short or is only an alias:
  // x-terminal-emul is reported as xterm or konsole according to the program, and not at all when
  // the program is unknown.
  const std::vector<Case> cases = {
      {"gnome-terminal-", "gnome-terminal-server", "gnome-terminal-server"},  // the name is cut at 15 bytes
      {"konsole", "", "konsole"},
      {"xfce4-terminal", "", "xfce4-terminal"},
      {"xterm", "", "xterm"},
      {"tilix", "", "tilix"},
      {"terminator", "python3.11", "terminator"},  // a script: the name tells, not the interpreter
      {"foot", "", "foot"},
      {"kitty", "", "kitty"},
      {"alacritty", "", "alacritty"},
      {"wezterm-gui", "", "wezterm-gui"},
      {"ghostty", "", "ghostty"},
      {"x-terminal-emul", "xterm", "xterm"},  // started through the Debian alternative
      {"x-terminal-emul", "konsole", "konsole"},
      {"x-terminal-emul", "", ""},
      {"python3", "python3.11", ""},
  };
  for (const auto& c : cases) {
    FakeProcessTable t;
    t.add(10, 11, "claude");
    t.add(11, 12, "bash");
    t.add(12, 1, c.name, c.program);
    const auto expected =
        c.reported.empty() ? std::nullopt : std::optional(state::TerminalAppMatch{c.reported, 12});
    EXPECT_EQ(resolve_terminal_app(t, 10), expected) << c.name << " " << c.program;
  }
}

TEST(TerminalResolve, FailureLogAndDiagnosticDescribeTheChain) {
  FakeProcessTable t;
  t.add(30, 20, "bash");
  t.add(20, 1, "sshd");
  t.add(50, 51, "x.exe");  // 51 is gone
  // The capture must exist before the calls below, since the log lines they write are what is
  // compared.
  log::Capture capture;
  EXPECT_FALSE(resolve_terminal_app(t, 30));
  EXPECT_FALSE(resolve_terminal_app(t, 50));
  // Each failed resolve writes one line with the whole chain, child first. The second name of an
  // entry has .exe removed, so x.exe gives gui:x, and a pid missing from the table shows as a
  // question mark.
  EXPECT_EQ(capture.texts("terminal_focus_process"),
            (std::vector<std::string>{"[focus] terminal resolve FAILED for pid=30: chain 30(bash, gui:bash) -> "
                                      "20(sshd, gui:sshd)",
                                      "[focus] terminal resolve FAILED for pid=50: chain 50(x.exe, gui:x) -> 51(?)"}));
  // The list is compared as text, so adding, removing or reordering a known app means changing
  // this string as well.
  const std::string apps =
      "known_terminal_apps=[Terminal,iTerm,iTerm2,Warp,WezTerm,Alacritty,kitty,Hyper,Tabby,Ghostty,Code,"
      "Code - Insiders,Cursor,Windsurf,Trae,Tabby,WindowsTerminal,wezterm-gui,gnome-terminal-server,kgx,ptyxis,"
      "konsole,yakuake,xfce4-terminal,mate-terminal,lxterminal,qterminal,terminology,xterm,uxterm,urxvt,rxvt,tilix,"
      "terminator,guake,tilda,sakura,foot,footclient,st]";
  // The app field is filled for bash and sshd too, so a value there is a candidate name and not a
  // match. The last ppid is 1, which the chain itself leaves out.
  EXPECT_EQ(terminal_resolve_diagnostic(t, 30),
            "pid=30 tty=None " + apps +
                " chain=30(proc=bash,ppid=Some(20),app=Some(\"bash\")) -> 20(proc=sshd,ppid=Some(1),app=Some(\"sshd\"))");
  EXPECT_EQ(terminal_resolve_diagnostic(t, 77), "pid=77 tty=None " + apps + " chain=77(proc=?,ppid=None,app=None)");
}

TEST(ForegroundMatch, WindowRules) {
  struct Case {
    std::string name;
    std::optional<ForegroundWindowInfo> window;
    Chain pids;
    std::vector<std::string> hints;
    // The handle is reported even when the window does not match; it is absent only when there is
    // no window.
    state::ForegroundMatch result;
  };
  const ForegroundWindowInfo w{.handle = 4242, .visible = true, .title = "Proj - bash", .owner_pid = 77};
  // Works on a copy of w, so each case differs from the good window only in the field it changes.
  auto with = [&](auto change) {
    auto c = w;
    change(c);
    return c;
  };
  // The hidden, blank-title and ownerless windows would otherwise match by pid or hint, which
  // shows that these checks come before both. A one-letter hint is ignored even when the title
  // equals it. The unicode literals are split because B, E, b and e are hex digits and would be
  // read as part of the escape before them.
  const std::vector<Case> cases = {
      {"no window", std::nullopt, {77}, {"proj"}, {false, std::nullopt}},
      {"hidden", with([](auto& x) { x.visible = false; }), {77}, {"proj"}, {false, 4242}},
      {"blank title", with([](auto& x) { x.title = " \t"; }), {77}, {"proj"}, {false, 4242}},
      {"no owner", with([](auto& x) { x.owner_pid = 0; }), {77}, {"proj"}, {false, 4242}},
      {"owner in pids", w, {1, 77}, {}, {true, 4242}},
      {"title hint, trimmed, any case", w, {1}, {" PROJ "}, {true, 4242}},
      {"hint too short", with([](auto& x) { x.title = "a"; }), {}, {"a"}, {false, 4242}},
      {"no hint matches", w, {1}, {"other", "x"}, {false, 4242}},
      {"unicode title", with([](auto& x) { x.title = "\xC3\x9C" "BER - zsh"; }), {}, {"\xC3\xBC" "ber"}, {true, 4242}},
  };
  for (const auto& c : cases) {
    FakeForegroundWindow fw;
    fw.set(c.window);
    EXPECT_EQ(foreground_matches_session(fw, c.pids, c.hints), c.result) << c.name;
  }
}

TEST(TitleHints, BasenameAndSourceHints) {
  // Both kinds of slash separate, and trailing ones are dropped first: "a\\b/c//" gives c. A path
  // of nothing but separators has no name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bases = {
      {"C:\\work\\proj\\", "proj"}, {"/home/u/proj", "proj"}, {"///", std::nullopt}, {"", std::nullopt},
      {"proj", "proj"},             {"a\\b/c//", "c"},        {"\\", std::nullopt}};
  for (const auto& [in, out] : bases) EXPECT_EQ(path_basename(in), out) << in;

  const std::vector<std::pair<std::string, std::vector<std::string>>> sources = {
      {"claude", {"Claude Code", "Claude"}},   {" Claude-Code ", {"Claude Code", "Claude"}},
      {"claude code", {"Claude Code", "Claude"}}, {"codex-cli", {"codex"}},
      {"opencode", {"opencode"}},              {"Qwen Code", {"qwen"}},
      {"nimbet", {"CodeBuddy", "Nimbet"}},     {"code-buddy", {"CodeBuddy", "Nimbet"}},
      {"cursor", {}},                          {"", {}}};
  for (const auto& [source, hints] : sources) {
    std::vector<std::string> got;
    tool_title_hints(source, got);
    EXPECT_EQ(got, hints) << source;
  }
  // Duplicates are found without regard to case and the first spelling stays: claude and Claude
  // are both skipped after CLAUDE, the blank hint is dropped, and only Claude Code is added.
  std::vector<std::string> list{"CLAUDE"};
  push_title_hint(list, "  ");
  push_title_hint(list, "claude");
  tool_title_hints("claude", list);
  EXPECT_EQ(list, (std::vector<std::string>{"CLAUDE", "Claude Code"}));
}

TEST(WslLiveness, AnswersAreCachedForFiveSeconds) {
  ManualClock clock;
  FakeProcessTable t;
  t.add(5, 1, "agent");
  WslLiveness wsl(clock, t);
  EXPECT_TRUE(wsl.wsl_pid_alive(5));
  EXPECT_FALSE(wsl.wsl_pid_alive(6));
  t.remove(5);
  t.add(6, 1, "late");
  // The table now says the opposite for both pids, so the old answers at 4999 ms can only come
  // from the cache.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(wsl.wsl_pid_alive(5));
  EXPECT_FALSE(wsl.wsl_pid_alive(6));  // a dead answer is cached like a live one
  // At exactly 5000 ms the answers are looked up again. The reads one millisecond earlier did not
  // extend their life.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(wsl.wsl_pid_alive(5));
  EXPECT_TRUE(wsl.wsl_pid_alive(6));
}

// The engine with the terminal bridge's probe over a fake process table and window.
TEST(TerminalSessionProbe, EngineCapturesWindowByHintAndResolvesTerminal) {
  ManualClock clock{1'000'000};
  auto processes = std::make_shared<FakeProcessTable>();
  processes->add(42, 30, "claude");
  processes->add(30, 20, "bash");
  processes->add(20, 1, "kitty");
  auto window = std::make_shared<FakeForegroundWindow>();
  // Owner 555 is not in the agent's chain, so the window can be captured only through the hint
  // proj, found in the title whatever its case.
  window->set(ForegroundWindowInfo{.handle = 9001, .visible = true, .title = "PROJ — vim", .owner_pid = 555});
  auto probe = std::make_unique<TerminalSessionProbe>(clock, processes, window);

  // The folder name comes before the tool's names. These checks must run before the probe is moved
  // into the engine.
  EXPECT_EQ(probe->title_hints(std::string("/home/u/proj"), "claude-code"),
            (std::vector<std::string>{"proj", "Claude Code", "Claude"}));
  // The folder is itself called claude, so the tool's hint Claude is a duplicate and is left out.
  EXPECT_EQ(probe->title_hints(std::string("/w/claude"), "claude"), (std::vector<std::string>{"claude", "Claude Code"}));
  EXPECT_EQ(probe->title_hints(std::string("///"), "codex"), (std::vector<std::string>{"codex"}));
  EXPECT_EQ(probe->title_hints(std::nullopt, "gemini"), (std::vector<std::string>{}));

  state::StateEngine engine(clock, std::move(probe));
  state::RawHookEvent e;
  e.source = "claude-code";
  e.event = "PreToolUse";
  e.session_id = "s";
  e.cwd = "/home/u/proj";
  e.pid = 42;
  engine.ingest(e);
  auto s = engine.live_sessions().at(0);
  EXPECT_EQ(s.pid_chain, (Chain{42, 30, 20}));
  EXPECT_EQ(s.terminal_hwnd, 9001);
  EXPECT_EQ(s.terminal_app, "kitty");
  EXPECT_EQ(s.terminal_pid, 20u);

  // The agent ended: the session leaves after 10 minutes (its cwd is a Linux path, so the
  // WSL liveness check decides).
  processes->remove(42);
  // Ten minutes also outlast the five-second liveness cache, so the removal of pid 42 can be
  // noticed.
  clock.advance_ms(600'000);
  e.session_id = "t";
  // The second session carries no pid, so it is not tied to the process that ended. Its arrival
  // leaves one live session, t, which shows that s has gone.
  e.pid.reset();
  engine.ingest(e);
  EXPECT_EQ(engine.live_sessions().size(), 1u);
  EXPECT_EQ(engine.live_sessions()[0].id, "claude-code:t");
}
