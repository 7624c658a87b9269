// The project launcher with fakes for the facts, the program it runs (the tmux check), the
// desktop's folder picker and the terminal; the script and its folder are real files in a
// temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "app/blocking_worker.h"
#include "fakes/child_process.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/fake/fake_terminal_launcher.h"
#include "platform/fake/fake_wsl_facts.h"
#include "tmux/project_launcher.h"

using namespace nimbet;
using namespace nimbet::tmux;
namespace fs = std::filesystem;
using Outcome = platform::ProcessOutcome;

namespace {

// Answers from a thread of its own, as the desktop's chooser answers from the GTK thread.
struct StandInPicker final : FolderPicker {
  // The answer for the next pick: a path, an empty optional when the user cancels, or an error.
  FolderChoice next = std::optional<std::string>("/home/u/p");
  std::vector<std::string> titles;
  std::vector<std::thread> answering;
  // Destroying a std::thread that is still joinable ends the process, so each answering thread is
  // joined first.
  ~StandInPicker() override {
    for (auto& t : answering) t.join();
  }
  void pick_folder(std::string title, std::function<void(FolderChoice)> done) override {
    titles.push_back(std::move(title));
    // The choice is copied when the picker is opened, so a test may set next again without
    // touching an answer already on its way. done runs on the new thread, so the launcher has to
    // cope with being resumed from there.
    answering.emplace_back([done = std::move(done), choice = next] { done(choice); });
  }
};

// Everything a launch needs, set up so that it succeeds unless a test changes something. Members
// are initialised in the order declared: wsl is built from the fakes above it and deps from wsl,
// the picker, the terminal and the worker, so neither may move up.
struct Rig {
  // Milliseconds. The clock moves only when told to, so two launches in a row get the same time.
  ManualClock clock{1'772'000'000'123};
  std::shared_ptr<platform::FakeWslFacts> facts = std::make_shared<platform::FakeWslFacts>();
  std::shared_ptr<platform::FakeKnownFolders> folders = std::make_shared<platform::FakeKnownFolders>();
  std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
  test::TempDir home, tmp, exe_dir;
  // The program's path lies in exe_dir, which is why the constructor puts nimbet-run there: the
  // launcher is looked for beside the program.
  WslIntegration wsl{{clock, facts, folders, runner, std::make_shared<platform::FakeExecutablePath>(exe_dir.path() / "nimbet")}};
  platform::FakeTerminalLauncher terminal;
  StandInPicker picker;
  app::BlockingWorker worker{1};
  // 4242 is the process id that goes into the script's file name, followed by the clock's
  // milliseconds.
  LaunchDeps deps{wsl, &picker, terminal, worker, tmp.path(), 4242, clock};
  Rig() {
    folders->home = home.path();
    std::ofstream(exe_dir.path() / "nimbet-run") << "launcher";
  }
  void pick(const std::string& folder) { picker.next = std::optional<std::string>(folder); }
  std::string launch(std::string_view tool) { return launch_with(deps, tool); }
  // Runs one launch to its end and turns the outcome into a single string for the tables: "error:
  // ..." for a failure, "null" for a cancelled pick, otherwise the result's JSON. It takes deps so
  // that a test can pass a changed copy.
  static std::string launch_with(const LaunchDeps& deps, std::string_view tool) {
    auto r = test::run_awaitable(launch_tool_for_project(deps, std::string(tool)));
    if (!r) return "error: " + r.error();
    return project_launch_result_json(*r);
  }
  // Names of the programs run through the process runner, in order. Terminals aren't among them;
  // those are recorded by the fake terminal launcher.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : runner->calls()) out.push_back(c.program);
    return out;
  }
};

TEST(ProjectLauncher, ToolsChecksAndTheResult) {
  const struct {
    const char* name;
    const char* want;
  } tools[] = {
      {"claude-code", R"({"project_path":"/home/u/p","tool":"claude","command":"nimbet run 'claude'"})"},
      {"cursor", R"({"project_path":"/home/u/p","tool":"cursor","command":"nimbet run 'cursor-agent' 'agent'"})"},
      {"Kiro", R"({"project_path":"/home/u/p","tool":"kiro","command":"nimbet run 'kiro-cli' '--agent' 'nimbet'"})"},
      {"kimi", R"({"project_path":"/home/u/p","tool":"kimi","command":"nimbet run 'kimi-cli' '--yolo'"})"},
      {"qoder", R"({"project_path":"/home/u/p","tool":"qoder","command":"nimbet run 'qodercli'"})"},
      {"Vim", "error: 暂不支持从桌面启动 Vim"},
  };
  // A new rig for each tool, so that no calls, titles or scripts carry over.
  for (const auto& t : tools) {
    Rig r;
    log::Capture logs;
    EXPECT_EQ(r.launch(t.name), t.want) << t.name;
    // Logged before the tool is judged: the line appears for the refused Vim as well, and it keeps
    // the name as given, so "Kiro" stays capitalised although the result says "kiro".
    EXPECT_TRUE(logs.contains(std::string("[NT_TRACE][project_launcher:entry] tool=") + t.name +
                              " windows=false macos=false"));
  }
  {
    Rig r;
    log::Capture logs;
    r.launch("cursor");
    EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:windows_start] tool=cursor key=cursor command=cursor-agent"));
    EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:wsl_command_ok] command=tmux"));
    // "command" is built into the shell, so the check has to go through sh -c. The recorded argv
    // leaves out the program itself, which is checked by name below.
    EXPECT_EQ(r.runner->argvs().front(),
              (std::vector<std::string>{"-c", "command -v -- 'tmux' >/dev/null 2>&1"}));
    EXPECT_EQ(r.picker.titles, std::vector<std::string>{"选择要用 Cursor Agent 打开的项目文件夹"});
    EXPECT_EQ(r.programs(), std::vector<std::string>{"sh"});
  }
  // Without a home, or without tmux, no picker is shown.
  {
    Rig r;
    r.folders->home.reset();
    log::Capture logs;
    EXPECT_EQ(r.launch("codex"), "error: 无法定位 HOME 目录");
    EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:windows_no_wsl]"));
    // The home is looked up first, so its absence stops the launch before even the tmux check
    // runs.
    EXPECT_TRUE(r.programs().empty());
    EXPECT_TRUE(r.picker.titles.empty());
  }
  {
    Rig r;
    r.facts = std::make_shared<platform::FakeWslFacts>("Ubuntu");  // named, but no home
    // r.wsl was built with the earlier facts, and assigning r.facts doesn't reach it. A second
    // integration is needed to see the new ones.
    WslIntegration named{{r.clock, r.facts, r.folders, r.runner, std::make_shared<platform::FakeExecutablePath>(
                                                                     fs::path("/x/nimbet"))}};
    EXPECT_EQ(Rig::launch_with(LaunchDeps{named, &r.picker, r.terminal, r.worker, r.tmp.path(), 1, r.clock}, "codex"),
              "error: 无法定位 HOME 目录");
  }
  // A shell that finds no tmux, one that can't be started and one that takes too long are all
  // reported as missing_tmux.
  for (auto missing : {Outcome::exited(1), Outcome::spawn_failed("No such file"), Outcome::timed_out()}) {
    Rig r;
    r.runner->on({"-c"}, missing);
    log::Capture logs;
    EXPECT_EQ(r.launch("codex"), "error: missing_tmux");
    EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:wsl_command_missing] command=tmux"));
    EXPECT_EQ(r.programs(), std::vector<std::string>{"sh"});
    EXPECT_TRUE(r.picker.titles.empty());
  }
  {
    Rig r;
    fs::remove(r.exe_dir.path() / "nimbet-run");
    EXPECT_EQ(r.launch("codex"), "error: 程序目录中缺少 nimbet-run（安装命令行工具需要它）");
    // The shell has already run, so the missing launcher is noticed after the tmux check, not
    // before it.
    EXPECT_EQ(r.programs(), std::vector<std::string>{"sh"});
  }
}

// The choice has layers: an empty outer optional means there is no picker at all, while a
// FolderChoice inside it holds a path, nothing, or an error. An empty path counts as cancelling,
// and cancelling is a null result rather than an error.
TEST(ProjectLauncher, PickerOutcomes) {
  const struct {
    const char* name;
    std::optional<FolderChoice> choice;  // none: no desktop, so no picker
    const char* want;
  } cases[] = {
      {"cancelled", std::optional<std::string>(), "null"},
      {"nothing chosen", std::optional<std::string>(""), "null"},
      {"failed", fail("the window system has stopped"), "error: 无法打开文件夹选择器: the window system has stopped"},
      {"headless", std::nullopt,
       "error: 无法打开文件夹选择器: a folder picker needs the desktop; nimbet runs with --headless"},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.choice) r.picker.next = *c.choice;
    // Changed on a copy, so only this launch goes without a picker.
    LaunchDeps deps = r.deps;
    if (!c.choice) deps.picker = nullptr;
    log::Capture logs;
    EXPECT_EQ(Rig::launch_with(deps, "codex"), c.want) << c.name;
    EXPECT_TRUE(fs::is_empty(r.tmp.path())) << c.name;  // no script
    EXPECT_TRUE(r.terminal.started().empty()) << c.name;
    EXPECT_EQ(r.programs(), std::vector<std::string>{"sh"}) << c.name;  // tmux was checked first
    // Checked both ways: the cancelled line must appear when the result is null and must be absent
    // when the picker failed.
    EXPECT_EQ(logs.contains("[NT_TRACE][project_launcher:windows_cancelled]"), std::string(c.want) == "null") << c.name;
  }
}

TEST(ProjectLauncher, FolderConversions) {
  const struct {
    const char* picked;
    std::optional<std::string> distro;
    const char* want;
  } cases[] = {
      {"/home/u/My Projects", std::nullopt, "/home/u/My Projects"},
      {"C:\\Users\\user\\proj", std::nullopt, "/mnt/c/Users/user/proj"},
      {"\\\\?\\D:\\proj\\x", std::nullopt, "/mnt/d/proj/x"},
      {"\\\\wsl.localhost\\ubuntu\\home\\user\\app", "Ubuntu", "/home/user/app"},
      {"\\\\wsl.localhost/Ubuntu/home", "Ubuntu", "/home"},
      {"\\\\wsl$\\Ubuntu\\", "Ubuntu", "/"},
      {"\\\\wsl$\\Ubuntu", "Ubuntu", "/"},
      {"\\\\wsl.localhost\\Debian\\home", "Ubuntu", "error"},
      {"\\\\WSL.localhost\\Ubuntu\\home", "Ubuntu", "error"},
      {"\\\\wsl.localhost\\Ubuntu\\home", std::nullopt, "error"},
      {"\\\\server\\share\\x", "Ubuntu", "error"},
      {"relative", std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    auto p = wsl_folder_path(c.picked, c.distro);
    // The usual refusal is shortened to "error" to keep the table readable. Any other message is
    // compared as it is, and so fails the row.
    EXPECT_EQ(p ? *p : (p.error() == "该路径无法在终端中打开" ? "error" : p.error()), c.want) << c.picked;
  }
  Rig r;
  r.pick("C:\\it's");
  log::Capture logs;
  // The result keeps the folder as picked, not its /mnt/c form. The doubled backslash is JSON
  // escaping; the log line below holds a single one.
  EXPECT_EQ(r.launch("codex"), R"({"project_path":"C:\\it's","tool":"codex","command":"nimbet run 'codex'"})");
  EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:windows_folder] path=C:\\it's default_distro="));
  r.pick("\\\\server\\x");
  EXPECT_EQ(r.launch("codex"), "error: 该路径无法在终端中打开");
}

TEST(ProjectLauncher, ScriptTextRunsTheLauncherInTheFolder) {
  const auto golden = files::read_file(fs::path(NIMBET_SOURCE_DIR) / "tests/tmux/golden/launch_script.sh");
  ASSERT_TRUE(golden);
  const auto cursor = *tool_command("cursor");
  const auto script = wsl_launch_script("/home/u/My Projects/it's", cursor, "/opt/it's/bin/nimbet-run");
  EXPECT_EQ(script, *golden);
  // A single quote can't be escaped inside single quotes, so the text is closed, the quote is
  // added within double quotes, and the text is opened again.
  EXPECT_EQ(shell_single_quote("a'b"), "'a'\"'\"'b'");

  // Run by bash: the launcher given, never a `nimbet` on PATH or in ~/.local/bin (there the
  // desktop program may sit).
  test::TempDir home, project, bin, install;
  // The decoys write to the same file as the real launcher, so running one of them would show up
  // in the comparison of "ran" below.
  for (const auto& decoy : {bin.path() / "nimbet", bin.path() / "nimbet-run", home.path() / ".local/bin/nimbet"}) {
    fs::create_directories(decoy.parent_path());
    std::ofstream(decoy) << "#!/bin/sh\necho decoy > \"$HOME/ran\"\n";
    fs::permissions(decoy, fs::perms(0755));
  }
  // A space and a single quote in both the folder and the launcher's path, so that a mistake in
  // quoting either breaks the run.
  const auto folder = project.path() / "My Projects" / "it's";
  fs::create_directories(folder);
  const auto launcher = install.path() / "it's bin" / "nimbet-run";
  fs::create_directories(launcher.parent_path());
  // Records its arguments and working directory, then exits with 7, a status that the script must
  // pass on in its closing message.
  std::ofstream(launcher) << "#!/bin/sh\necho \"$@|$(pwd)\" > \"$HOME/ran\"\nexit 7\n";
  fs::permissions(launcher, fs::perms(0755));
  const auto text = wsl_launch_script(folder.string(), cursor, launcher);
  // SHELL is a program that exits at once, so a shell started from it can't hold up the test. PATH
  // begins with the folder of decoys.
  test::ChildOptions o{.argv = {"/bin/bash", "-c", text},
                       .env_set = {{"HOME", home.str()}, {"SHELL", "/bin/true"}, {"PATH", bin.str() + ":/usr/bin:/bin"}}};
  auto ran = test::run(o);
  EXPECT_EQ(files::read_file(home.path() / "ran").value_or(""), "run cursor-agent agent|" + folder.string() + "\n");
  EXPECT_EQ(ran.out, "\nnimbet exited with status 7\n");

  // The launcher gone since (Nimbet moved or removed): said, and nothing else runs.
  fs::remove(launcher);
  // The record of the first run has to go, or the check at the end would find it and prove
  // nothing.
  fs::remove(home.path() / "ran");
  auto missing = test::run(o);
  EXPECT_EQ(missing.err, "nimbet-run not found at " + launcher.string() + ". Reinstall Nimbet.\n");
  EXPECT_FALSE(fs::exists(home.path() / "ran"));
}

TEST(ProjectLauncher, ScriptInAPrivateFolderAndTheTerminal) {
  Rig r;
  // A link planted where a predictable name would be, pointing somewhere that must stay as it is.
  const auto target = r.tmp.path() / "victim";
  std::ofstream(target) << "keep";
  // The clock stands still, so the name is known beforehand: nimbet-launch-4242-1772000000123.sh.
  // Writing straight to that path in the temporary folder would go through the link and overwrite
  // the target.
  const auto planted = r.tmp.path() / ("nimbet-launch-4242-" + std::to_string(r.clock.wall_ms()) + ".sh");
  fs::create_symlink(target, planted);
  log::Capture logs;
  ASSERT_EQ(r.launch("claude").substr(0, 1), "{");
  ASSERT_EQ(r.launch("claude").substr(0, 1), "{");  // the same millisecond
  EXPECT_EQ(files::read_file(target).value_or(""), "keep");
  EXPECT_EQ(fs::read_symlink(planted), target);

  const auto started = r.terminal.started();
  ASSERT_EQ(started.size(), 2u);
  std::vector<fs::path> scripts;
  // Each terminal gets bash -ic with the command as one last argument, "exec " and the script's
  // path. Dropping those 5 characters leaves the path.
  for (const auto& argv : started) {
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
              (std::vector<std::string>{"fake-terminal", "-e", "bash", "-ic"}));
    ASSERT_TRUE(argv.back().starts_with("exec "));
    scripts.emplace_back(argv.back().substr(5));
  }
  // Both scripts have the same file name, since pid and time are equal. What keeps them apart is a
  // folder of their own for each launch, directly under the temporary folder.
  ASSERT_NE(scripts[0], scripts[1]);
  for (const auto& s : scripts) {
    EXPECT_EQ(s.filename(), planted.filename());
    EXPECT_EQ(s.parent_path().parent_path(), r.tmp.path());
    EXPECT_TRUE(s.parent_path().filename().string().starts_with("nimbet-launch-"));
    for (const auto& p : {s, s.parent_path()}) {
      // lstat doesn't follow links, so a link in place of the script or its folder would be seen
      // as such. The mask 07777 removes the file type and leaves the permission bits, which must
      // give the owner everything and others nothing.
      struct stat st{};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
      EXPECT_EQ(st.st_uid, ::getuid());
    }
    EXPECT_EQ(files::read_file(s).value_or(""), wsl_launch_script("/home/u/p", *tool_command("claude"), r.exe_dir.path() / "nimbet-run"));
    EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:write_wsl_launch_script] path=" + s.string()));
    EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:spawn_wsl_terminal] script=" + s.string()));
  }
  EXPECT_TRUE(logs.contains("[NT_TRACE][project_launcher:spawn_terminal] program=fake-terminal"));

  r.terminal.no_terminal = "no terminal program found";
  EXPECT_EQ(r.launch("claude"), "error: 无法打开终端: no terminal program found");
  // Cleared first, so that the next launch gets as far as starting the terminal and meets the
  // second error.
  r.terminal.no_terminal.reset();
  r.terminal.start_error = "Permission denied";
  EXPECT_EQ(r.launch("claude"), "error: 无法打开终端: Permission denied");
  // The folder doesn't exist, so the write fails. rfind with position 0 tests for a prefix only,
  // as the system's own reason follows it.
  auto unwritable = write_wsl_launch_script("x", r.tmp.path() / "none", 1, 2);
  EXPECT_EQ(unwritable.error().rfind("无法写入启动脚本: ", 0), 0u);
}

// Uses the real Linux launcher. A script named x-terminal-emulator, first on PATH, writes its
// arguments and environment to files, while TMUX and TMUX_PANE are set as they would be inside a
// tmux session.
TEST(ProjectLauncher, LinuxTerminalGetsTheCommandWithoutTmux) {
  test::TempDir bin, out;
  const auto fake = bin.path() / "x-terminal-emulator";
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (out.path() / "argv").string() << "\nenv > "
                      << (out.path() / "env").string() << "\n";
  fs::permissions(fake, fs::perms(0755));
  // Copied into a string, because a pointer from getenv may no longer be valid after setenv.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.str() + ":" + old_path).c_str(), 1);
  ::setenv("TMUX", "/tmp/tmux-0/default,1,0", 1);
  ::setenv("TMUX_PANE", "%1", 1);
  platform::LinuxTerminalLauncher terminal;
  // The result is kept and asserted only after the environment has been put back. A failing ASSERT
  // returns at once and would leave the changed variables to later tests.
  auto st = spawn_wsl_terminal(terminal, "/tmp/d/s.sh");
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("TMUX");
  ::unsetenv("TMUX_PANE");
  ASSERT_TRUE(st) << st.error();
  // The terminal runs on its own, so its files are awaited for up to 2 seconds (200 * 10 ms). env
  // is written last, so argv is complete once it exists; the pause after the loop gives env itself
  // time to fill.
  for (int i = 0; i < 200 && !fs::exists(out.path() / "env"); ++i) ::usleep(10'000);
  ::usleep(50'000);
  EXPECT_EQ(files::read_file(out.path() / "argv").value_or(""), "-e\nbash\n-ic\nexec /tmp/d/s.sh\n");
  const auto env = files::read_file(out.path() / "env").value_or("");
  // Shows that the environment was really recorded; on an empty file the next check would pass for
  // nothing. That search for "TMUX" covers TMUX_PANE too.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("TMUX"), std::string::npos);
}

}  // namespace
