// Running commands "inside WSL" (locally here), the cached WSL facts, and the install and tmux
// configuration commands in a temporary home.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/lib.h"
#include "core/files.h"
#include "fakes/app_rig.h"
#include "fakes/private_tmux.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/fake/fake_wsl_facts.h"
#include "program/command_table.h"
#include "tmux/wsl_integration.h"

using namespace nimbet;
using namespace nimbet::tmux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces existing content. The mode is set explicitly
// afterwards, so the umask of the test run has no influence on it.
void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// An application with a WslIntegration wired to fakes and two temporary folders, one as the home
// and one as the program's folder. Tests use it either through the command table with call, or
// directly through wsl.
struct Rig : test::AppRig {
  std::shared_ptr<platform::FakeWslFacts> facts = std::make_shared<platform::FakeWslFacts>();
  std::shared_ptr<platform::FakeKnownFolders> folders = std::make_shared<platform::FakeKnownFolders>();
  std::shared_ptr<platform::FakeProcessRunner> fake_runner = std::make_shared<platform::FakeProcessRunner>();
  test::TempDir home, exe_dir;
  std::shared_ptr<platform::FakeExecutablePath> exe =
      std::make_shared<platform::FakeExecutablePath>(exe_dir.path() / "nimbet");
  // The application keeps the object it was given in the constructor. A test that assigns a new
  // one here has to call it directly, because call would still reach the first.
  std::shared_ptr<WslIntegration> wsl;
  app::CommandBridge bridge{app, program::command_table()};
  // The terminal's $PATH: none of the machine's own folders.
  std::optional<std::string> search_path;

  // Without an argument the scripted runner is used; the tests that need a real tmux pass a real
  // runner.
  explicit Rig(std::shared_ptr<platform::ProcessRunner> runner = nullptr) {
    folders->home = home.path();
    // The lambda reads search_path at the time of the call, so a test can set it after
    // construction. It holds this, so a Rig must stay where it was built.
    wsl = std::make_shared<WslIntegration>(WslIntegration::Options{
        clock, facts, folders, runner ? runner : fake_runner, exe, [this] { return search_path; }});
    app.manage(wsl);
  }
  // A success comes back as JSON, so a plain text reply has its quotes, which the tests look for
  // as the first character. An error is the bare message behind "error: ".
  std::string call(std::string_view cmd) {
    auto r = app::call_command(bridge, cmd, "{}");
    return r ? *r : "error: " + r.error();
  }
};

// Uses real child processes. A command that ran gives a result even when it failed; one that could
// not be started or ran into the limit gives none.
TEST(RunWsl, RealChildrenPrintFailHangAndFloodBothPipes) {
  platform::LinuxProcessRunner runner;
  auto ok = run_wsl(runner, {"sh", "-c", "printf ' hi\\n'"});
  ASSERT_TRUE(ok);
  // The output is passed on as it was written, with the leading blank and the newline.
  EXPECT_EQ(ok->out, " hi\n");
  EXPECT_TRUE(ok->success);
  // Exit code 3 still yields a result, with the output kept and success false.
  auto bad = run_wsl(runner, {"sh", "-c", "echo no; exit 3"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->out, "no\n");
  EXPECT_FALSE(bad->success);
  EXPECT_FALSE(run_wsl(runner, {"nimbet-no-such-program"}));

  // Killed at the limit: absent, partial output dropped, the child gone.
  test::TempDir dir;
  // The shell writes its own pid here. exec then turns that same process into sleep, so the pid
  // names the process that has to be killed.
  const auto pid_file = dir.path() / "pid";
  EXPECT_FALSE(run_wsl(runner, {"sh", "-c", "echo $$ > " + pid_file.string() + "; echo partial; exec sleep 30"}, 300ms));
  const pid_t pid = std::stoi(files::read_file(pid_file).value_or("0"));
  // Needed before the kill below: with pid 0 the call would address the test's own process group
  // and succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that nobody
  // has waited for would still exist, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);

  // More than a pipe holds on both streams: read while it runs, so it finishes well in time.
  auto flood = run_wsl(runner, {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\000' a; head -c 1048576 /dev/zero >&2"}, 3000ms);
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->success);
  EXPECT_EQ(flood->out.size(), 1048576u);
  // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of text.
  EXPECT_TRUE(flood->out == std::string(1048576, 'a'));
}

// A failed lookup of the name or of the home is remembered for 30 seconds and then tried again,
// while a found value is kept from then on. Both halves move the manual clock, so nothing here
// waits.
TEST(WslFactsCache, AFailedLookupWaitsThirtySecondsAFoundOneIsKept) {
  // No WSL named: the user's home, and the name asked for once per 30 s.
  {
    Rig r;
    EXPECT_EQ(r.wsl->launcher_home(), r.home.path());
    r.call("cli_install_status");
    // launcher_home has already asked for the name, so the status command adds no second lookup.
    EXPECT_EQ(r.facts->lookups(), 1);
    r.clock.advance(29s);
    r.call("cli_install_status");
    EXPECT_EQ(r.facts->lookups(), 1);
    // Now exactly 30 seconds have passed since the failed lookup, and that is enough for a new
    // one.
    r.clock.advance(1s);
    r.call("cli_install_status");
    EXPECT_EQ(r.facts->lookups(), 2);
    EXPECT_EQ(r.facts->home_lookups(), 0);
  }
  // A WSL named whose home cannot be found: no home at all, all three false.
  {
    Rig r;
    r.facts = std::make_shared<platform::FakeWslFacts>("Ubuntu");
    // Built anew because the options of the first object hold the old facts. From here on the test
    // has to go through r.wsl and not through call.
    r.wsl = std::make_shared<WslIntegration>(WslIntegration::Options{r.clock, r.facts, r.folders, r.fake_runner, r.exe});
    EXPECT_EQ(cli_install_status_json(r.wsl->cli_install_status()).dump(),
              R"({"installed":false,"removable":false,"tmux_available":false,"tmux_conf_exists":false,"xclip_available":false})");
    r.wsl->cli_install_status();
    // The name was found at the first try, and the missing home is remembered as a failure, so the
    // second status adds no lookup of either.
    EXPECT_EQ(std::pair(r.facts->lookups(), r.facts->home_lookups()), std::pair(1, 1));
    r.clock.advance(30s);
    r.facts->home = r.home.path() / "wsl";
    fs::create_directories(*r.facts->home / ".local/bin");
    // An empty file is enough for tmux_conf_exists.
    write(*r.facts->home / ".tmux.conf", "");
    EXPECT_EQ(cli_install_status_json(r.wsl->cli_install_status()).dump(),
              R"({"installed":false,"removable":false,"tmux_available":true,"tmux_conf_exists":true,"xclip_available":true})");
    r.clock.advance(300s);
    r.wsl->cli_install_status();
    // The home was looked up once more after the 30 seconds, found, and then kept through the 300
    // seconds. The name needed just its first lookup.
    EXPECT_EQ(std::pair(r.facts->lookups(), r.facts->home_lookups()), std::pair(1, 2));
    // Two pairs for four status calls: while the home was unknown, neither program was asked.
    EXPECT_EQ(r.fake_runner->argvs(), (std::vector<std::vector<std::string>>{{"-V"}, {"-version"}, {"-V"}, {"-version"}}));
  }
}

TEST(CliInstall, StatusInstallAndUninstall) {
  Rig r;
  EXPECT_EQ(r.call("cli_install_status"),
            R"({"installed":false,"removable":false,"tmux_available":true,"tmux_conf_exists":false,"xclip_available":true})");
  // Exit code 1 here and the failed start on the next line both count as not available. These
  // replies stay in force, which is why the later status in this test also shows false for both.
  r.fake_runner->on({"-V"}, platform::ProcessOutcome::exited(1));
  r.fake_runner->on({"-version"}, platform::ProcessOutcome::spawn_failed("No such file or directory"));
  EXPECT_EQ(r.call("cli_install_status"),
            R"({"installed":false,"removable":false,"tmux_available":false,"tmux_conf_exists":false,"xclip_available":false})");
  // argvs holds no program name, so the program behind "-version" is checked through calls.
  EXPECT_EQ(r.fake_runner->calls().back().program, "xclip");

  // The source: a directory named like the launcher is passed over; "binaries" gives the
  // Linux build, never its ".d" sibling.
  fs::create_directories(r.exe_dir.path() / "nimbet-run");
  // The only file near the right name at this point, so the install has to fail instead of copying
  // it.
  write(r.exe_dir.path() / "binaries/nimbet-run-x86_64-unknown-linux-gnu.d", "deps");
  EXPECT_EQ(r.call("install_cli_to_path"), "error: 程序目录中缺少 nimbet-run（安装命令行工具需要它）");
  write(r.exe_dir.path() / "binaries/nimbet-run-x86_64-unknown-linux-gnu", "#!/bin/sh\necho linux\n");
  EXPECT_EQ(find_launcher_build(r.exe_dir.path()), r.exe_dir.path() / "binaries/nimbet-run-x86_64-unknown-linux-gnu");
  // Three builds now exist. The plain name under "binaries" wins over both the name with the
  // platform suffix and the one under "resources".
  write(r.exe_dir.path() / "resources/nimbet-run", "resources");
  // The mark is what lets later calls recognise the installed file as a launcher copy; without it
  // the second install and the uninstall would be refused.
  const std::string launcher = "#!/bin/sh\n# " + std::string(kLauncherMark) + "\necho exact\n";
  write(r.exe_dir.path() / "binaries/nimbet-run", launcher);
  EXPECT_EQ(find_launcher_build(r.exe_dir.path()), r.exe_dir.path() / "binaries/nimbet-run");

  const auto target = r.home.path() / ".local/bin/nimbet";
  EXPECT_EQ(r.call("install_cli_to_path"),
            "\"已安装到 ~/.local/bin/nimbet，在终端里用 `nimbet run <tool>` 启动\"");
  EXPECT_EQ(files::read_file(target).value_or(""), launcher);
  // The source was written with mode 0644, so the 0755 has to come from the installer and not from
  // the copied file.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  // A running copy keeps its file: the new one is renamed over it.
  struct stat before{};
  ::stat(target.c_str(), &before);
  EXPECT_EQ(r.call("install_cli_to_path").substr(0, 1), "\"");
  struct stat after{};
  ::stat(target.c_str(), &after);
  // Both files exist at the moment of the rename, so their inode numbers must differ. Writing into
  // the existing file would have kept the number.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(r.call("cli_install_status"),
            R"({"installed":true,"removable":true,"tmux_available":false,"tmux_conf_exists":false,"xclip_available":false})");

  EXPECT_EQ(r.call("uninstall_cli_from_path"), "\"已从 ~/.local/bin 卸载 nimbet\"");
  EXPECT_FALSE(fs::exists(target));
  // Removing a tool that is not there is reported as a success with its own text, not as an error.
  EXPECT_EQ(r.call("uninstall_cli_from_path"), "\"命令行工具未安装\"");

  // A directory in the way: neither copied over nor deleted.
  fs::create_directories(target / "x");
  EXPECT_EQ(r.call("install_cli_to_path"), "error: ~/.local/bin/nimbet 已存在且不是 nimbet-run 的副本，未改动");
  EXPECT_EQ(r.call("uninstall_cli_from_path"), "error: ~/.local/bin/nimbet 不是 nimbet-run 的副本，未删除");
  EXPECT_TRUE(fs::exists(target / "x"));
  // A copy that cannot be removed (its folder is read-only; not for root, who may anyway).
  fs::remove_all(target);
  write(target, launcher);
  // Deleting a file needs write permission on its folder, not on the file itself.
  fs::permissions(target.parent_path(), fs::perms(0555));
  if (::geteuid() != 0) {
    // Just the beginning is compared, since the system's own error text follows.
    EXPECT_EQ(r.call("uninstall_cli_from_path").rfind("error: 删除失败：", 0), 0u);
  }
  // Write permission has to come back before the folder tree can be deleted on the next line.
  fs::permissions(target.parent_path(), fs::perms(0755));
  fs::remove_all(r.home.path() / ".local");
  // A plain file where the folder should be makes creating ~/.local/bin fail.
  write(r.home.path() / ".local", "a file");
  EXPECT_EQ(r.call("install_cli_to_path").rfind("error: 创建 ~/.local/bin 失败：", 0), 0u);

  Rig no_exe;
  no_exe.exe = std::make_shared<platform::FakeExecutablePath>(fail("readlink: gone"));
  no_exe.wsl = std::make_shared<WslIntegration>(
      WslIntegration::Options{no_exe.clock, no_exe.facts, no_exe.folders, no_exe.fake_runner, no_exe.exe});
  EXPECT_EQ(no_exe.wsl->install_cli_to_path().error(), "readlink: gone");
  Rig no_home;
  // Works after construction because the integration shares this object and reads the home at the
  // time of the call. That also lets the later lines use call.
  no_home.folders->home.reset();
  // The launcher build is present, so the error below can come from nothing but the missing home.
  write(no_home.exe_dir.path() / "nimbet-run", "x");
  // The password entry stands in for $HOME: here it names some home, the fake none.
  EXPECT_EQ(no_home.wsl->install_cli_to_path().error(), "无法定位 HOME 目录");
  EXPECT_EQ(no_home.call("uninstall_cli_from_path"), "\"命令行工具未安装\"");
  EXPECT_EQ(no_home.call("cli_install_status"),
            R"({"installed":false,"removable":false,"tmux_available":false,"tmux_conf_exists":false,"xclip_available":false})");
}

// ~/.local/bin/nimbet may be the desktop program of a per-user install, or a link: what is there
// is told by the content of the file it leads to, and only a launcher copy (a regular file) is
// ever replaced or removed.
TEST(CliInstall, OnlyALauncherCopyIsEverReplacedOrRemoved) {
  // The content is told apart by these marks. The launcher mark alone means a launcher copy.
  // Together with the id it is a desktop program, so the id has to outweigh the launcher mark;
  // otherwise the desktop program would be taken for a copy and replaced.
  const std::string mark(kLauncherMark), id = "cn.nimbet.desktop", hand_over(kHandOverMark);
  std::string straddling(1 << 20, 'x');  // the mark across the scan's two pieces
  // The mark begins 5 bytes before the end of the first 1048576 bytes and runs on beyond it. A
  // scan that looks at each piece alone would miss it.
  straddling.replace((1 << 20) - 5, mark.size(), mark);
  const std::string desktop_with_run = mark + id + hand_over;
  const struct Case {
    const char* what;
    std::string content;  // empty: a link to the launcher build
    // Means beside the file that holds the content. For a link without it, the loop puts a
    // launcher beside the link instead.
    bool launcher_beside;
    bool link;            // a link to the content, which lies in a folder of its own
    CliTarget kind;
  } cases[] = {
      {"the user's own script", "#!/bin/sh\necho mine\n", false, false, CliTarget::Other},
      {"an older launcher copy", "old\n" + mark + "\n", false, false, CliTarget::Launcher},
      {"a copy whose mark straddles two pieces", straddling + "tail", false, false, CliTarget::Launcher},
      {"a desktop program with run", desktop_with_run, true, false, CliTarget::DesktopWithRun},
      {"a desktop program with run but no launcher", desktop_with_run, false, false, CliTarget::Desktop},
      {"an older desktop program", mark + id, true, false, CliTarget::Desktop},
      {"a link to the launcher build", "", false, true, CliTarget::Launcher},
      {"a link to another desktop program with run", desktop_with_run, true, true, CliTarget::DesktopWithRun},
      {"a link to a desktop program whose launcher is beside the link only", desktop_with_run, false, true,
       CliTarget::Desktop},
      {"a link to the user's own script", "#!/bin/sh\necho mine\n", false, true, CliTarget::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    const std::string build = "#!/bin/sh\n# " + mark + "\necho current\n";
    // The build to install is present in each case, so a refusal below is caused by what lies at
    // the target.
    write(r.exe_dir.path() / "nimbet-run", build);
    const auto target = r.home.path() / ".local/bin/nimbet";
    fs::create_directories(target.parent_path());
    // Three places: the launcher build itself for empty content, a folder of its own for other
    // links, and the target for a plain file.
    const auto file = c.content.empty() ? r.exe_dir.path() / "nimbet-run"
                      : c.link         ? r.home.path() / "elsewhere/nimbet"
                                       : target;
    if (!c.content.empty()) write(file, c.content, fs::perms(0755));
    if (c.link) fs::create_symlink(file, target);
    if (c.launcher_beside) write(file.parent_path() / "nimbet-run", build, fs::perms(0755));
    // A decoy: the neighbour of the link must not count, because the launcher is looked for beside
    // the file the link leads to.
    if (c.link && !c.launcher_beside) write(target.parent_path() / "nimbet-run", build, fs::perms(0755));
    EXPECT_EQ(classify_cli_target(target, r.exe_dir.path() / "nimbet"), c.kind);
    const bool runs_launcher = c.kind == CliTarget::Launcher || c.kind == CliTarget::DesktopWithRun;
    // A link to a launcher is installed but not removable, since the file behind it is not a copy
    // made by the installer.
    const bool copy = c.kind == CliTarget::Launcher && !c.link;
    const auto status = r.wsl->cli_install_status();
    EXPECT_EQ(status.installed, runs_launcher);
    EXPECT_EQ(status.removable, copy);

    // Both commands run before anything is checked. A copy is replaced and then removed; in the
    // other cases neither command may change a thing.
    const std::string installed = r.call("install_cli_to_path");
    const std::string removed = r.call("uninstall_cli_from_path");
    if (copy) {
      EXPECT_EQ(installed.substr(0, 1), "\"");
      EXPECT_EQ(removed, "\"已从 ~/.local/bin 卸载 nimbet\"");
      EXPECT_FALSE(fs::exists(target));
      // The target is gone now, so the checks for an untouched file below do not apply.
      continue;
    }
    // Untouched, whatever was asked.
    EXPECT_EQ(fs::symlink_status(target).type(), c.link ? fs::file_type::symlink : fs::file_type::regular);
    if (!c.content.empty()) {
      EXPECT_TRUE(files::read_file(file).value_or("") == c.content);
    }
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(target), file);
      // For a link the reply depends on what it leads to: a program that can run the launcher
      // means nothing needs installing, and anything else is an error.
      EXPECT_EQ(installed, runs_launcher ? "\"~/.local/bin/nimbet 是一个链接，它指向的程序已能在终端里运行 `nimbet run "
                                           "<tool>`，无需再安装\""
                                         : "error: ~/.local/bin/nimbet 是一个链接，未改动");
      EXPECT_EQ(removed, "error: ~/.local/bin/nimbet 是一个链接，不是命令行工具的副本，未删除");
      continue;
    }
    EXPECT_EQ(installed, c.kind == CliTarget::DesktopWithRun
                             ? "\"~/.local/bin/nimbet 就是 Nimbet 桌面程序，它本身就能在终端里运行 `nimbet run "
                               "<tool>`，无需再安装\""
                         : c.kind == CliTarget::Desktop
                             ? "error: ~/.local/bin/nimbet 是 Nimbet 桌面程序，未改动；它不能运行 `nimbet run`，请先更新它"
                             : "error: ~/.local/bin/nimbet 已存在且不是 nimbet-run 的副本，未改动");
    EXPECT_EQ(removed, c.kind == CliTarget::Other
                           ? "error: ~/.local/bin/nimbet 不是 nimbet-run 的副本，未删除"
                           : "error: ~/.local/bin/nimbet 是 Nimbet 桌面程序本身，不是命令行工具的副本，未删除");
  }

  // The running program's own file, whatever its content, under any name that leads to it.
  Rig r;
  const auto bin = r.home.path() / ".local/bin";
  // The content carries no mark at all, so the file can be recognised solely as the running
  // program itself.
  write(bin / "nimbet", "the desktop program", fs::perms(0755));
  write(bin / "nimbet-run", "#!/bin/sh\n# " + mark + "\n", fs::perms(0755));
  EXPECT_EQ(classify_cli_target(bin / "nimbet", bin / "nimbet"), CliTarget::DesktopWithRun);
  fs::create_symlink(bin / "nimbet", r.home.path() / "link");
  // The comparison has to follow links, since this path differs from the program's own but leads
  // to the same file.
  EXPECT_EQ(classify_cli_target(r.home.path() / "link", bin / "nimbet"), CliTarget::DesktopWithRun);
  // Without the launcher beside it the same program can no longer serve the run command, so its
  // kind drops to Desktop.
  fs::remove(bin / "nimbet-run");
  EXPECT_EQ(classify_cli_target(bin / "nimbet", bin / "nimbet"), CliTarget::Desktop);
  EXPECT_EQ(classify_cli_target(bin / "none", bin / "nimbet"), CliTarget::Absent);
  fs::create_symlink(r.home.path() / "gone", r.home.path() / "broken");
  // A broken link is not the same as nothing there: as Other it is refused, while Absent would let
  // the installer write to that name.
  EXPECT_EQ(classify_cli_target(r.home.path() / "broken", bin / "nimbet"), CliTarget::Other);
}

// A terminal runs the first `nimbet` on its search path: where that one answers `nimbet run`
// (a system-wide install, say) the tool is installed already and Install writes nothing; a copy
// at ~/.local/bin/nimbet never goes in front of a desktop program there.
TEST(CliInstall, TheFirstNimbetOnTheSearchPathDecides) {
  const std::string mark(kLauncherMark), id = "cn.nimbet.desktop", hand_over(kHandOverMark);
  const std::string launcher = "#!/bin/sh\n# " + mark + "\n";
  // One `nimbet` to place under the home. The mode matters: the row with 0644 shows that a file
  // without execute permission is passed over, as a shell would do.
  struct Program {
    std::string folder;   // under the rig's home
    std::string content;  // empty: a link to ../desk/nimbet, a desktop program with its launcher
    bool launcher_beside = false;
    fs::perms mode = fs::perms(0755);
  };
  // The program found first gives the installed flag. The install is also refused when a desktop
  // program comes later on the path, because the copy in ~/.local/bin would hide it; that is the
  // row where the user's own script stands in front of one.
  const struct Case {
    const char* what;
    std::vector<Program> programs;
    std::vector<std::string> search_path;  // folders under the home
    bool installed;
    std::string install;  // the reply; empty: the launcher is copied
  } cases[] = {
      {"a system-wide desktop program with its launcher", {{"usr/bin", mark + id + hand_over, true}}, {"usr/bin"}, true,
       "\"PATH 上的 @/usr/bin/nimbet 已能在终端里运行 `nimbet run <tool>`，无需再安装\""},
      {"a launcher on the path", {{"opt/bin", launcher}}, {"usr/bin", "opt/bin"}, true,
       "\"PATH 上的 @/opt/bin/nimbet 已能在终端里运行 `nimbet run <tool>`，无需再安装\""},
      {"a link on the path to a desktop program with its launcher", {{"usr/bin", ""}}, {"usr/bin"}, true,
       "\"PATH 上的 @/usr/bin/nimbet 已能在终端里运行 `nimbet run <tool>`，无需再安装\""},
      {"an older desktop program", {{"usr/bin", mark + id, true}}, {"usr/bin"}, false,
       "error: PATH 上的 @/usr/bin/nimbet 是 Nimbet 桌面程序，~/.local/bin/nimbet 会挡在它前面，未安装；它不能运行 "
       "`nimbet run`，请先更新它"},
      {"a desktop program with its launcher behind the user's own nimbet",
       {{"mine", "#!/bin/sh\necho mine\n"}, {"usr/bin", mark + id + hand_over, true}}, {"mine", "usr/bin"}, false,
       "error: PATH 上的 @/usr/bin/nimbet 是 Nimbet 桌面程序，~/.local/bin/nimbet 会挡在它前面，未安装"},
      {"the user's own nimbet", {{"mine", "#!/bin/sh\necho mine\n"}}, {"mine"}, false, ""},
      {"a desktop program that cannot be run", {{"usr/bin", mark + id + hand_over, true, fs::perms(0644)}}, {"usr/bin"},
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    write(r.exe_dir.path() / "nimbet-run", launcher);
    const std::string home = r.home.str();
    for (const auto& p : c.programs) {
      const fs::path at = r.home.path() / p.folder / "nimbet";
      if (p.content.empty()) {
        write(r.home.path() / "desk/nimbet", mark + id + hand_over, fs::perms(0755));
        write(r.home.path() / "desk/nimbet-run", launcher, fs::perms(0755));
        fs::create_directories(at.parent_path());
        // A relative link is resolved from the folder it lies in: from usr/bin two levels up is
        // the home, and from there it leads to desk/nimbet.
        fs::create_symlink("../../desk/nimbet", at);
      } else {
        write(at, p.content, p.mode);
      }
      if (p.launcher_beside) write(at.parent_path() / "nimbet-run", launcher, fs::perms(0755));
    }
    // The path begins with a relative folder and, because a colon follows each folder, ends with
    // an empty entry. Neither may change the outcome.
    std::string search_path = "relative:";
    for (const auto& folder : c.search_path) search_path += home + "/" + folder + ":";
    r.search_path = search_path;
    EXPECT_EQ(r.wsl->cli_install_status().installed, c.installed);
    // Nothing lies at ~/.local/bin/nimbet yet, so there is nothing to remove even when the tool
    // counts as installed.
    EXPECT_FALSE(r.wsl->cli_install_status().removable);

    const auto copy = r.home.path() / ".local/bin/nimbet";
    std::string want = c.install.empty() ? "\"已安装到 ~/.local/bin/nimbet，在终端里用 `nimbet run <tool>` 启动\"" : c.install;
    // The temporary home is known only at run time, so the table writes "@" in its place.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, home);
    EXPECT_EQ(r.call("install_cli_to_path"), want);
    EXPECT_EQ(fs::exists(copy), c.install.empty());
    // The fresh copy can be removed although ~/.local/bin is not on the search path of this test.
    if (c.install.empty()) EXPECT_TRUE(r.wsl->cli_install_status().removable);
  }
  // With a WSL named, the search path is that distribution's: ours is not asked.
  Rig r;
  r.facts = std::make_shared<platform::FakeWslFacts>("Ubuntu");
  r.facts->home = r.home.path();
  write(r.exe_dir.path() / "nimbet-run", launcher);
  // An executable launcher on our own search path. It would make the status true if that path were
  // consulted.
  write(r.home.path() / "usr/bin/nimbet", launcher, fs::perms(0755));
  r.wsl = std::make_shared<WslIntegration>(WslIntegration::Options{
      r.clock, r.facts, r.folders, r.fake_runner, r.exe, [&] { return std::optional(r.home.str() + "/usr/bin"); }});
  // Asked directly, because call would reach the object built without a named WSL.
  EXPECT_FALSE(r.wsl->cli_install_status().installed);
}

// The file is created only when nothing has its name, and then handed to a running tmux with
// source-file. That second step may fail without failing the command; it just changes the reply.
TEST(TmuxConfig, WrittenOnlyWhereNothingIsAndLoadedIntoARunningServer) {
  const auto golden = files::read_file(fs::path(NIMBET_SOURCE_DIR) / "tests/tmux/golden/tmux.conf");
  ASSERT_TRUE(golden);
  {
    Rig r;
    r.fake_runner->on({"source-file"}, platform::ProcessOutcome::exited(1, "", "no server running"));
    const auto conf = r.home.path() / ".tmux.conf";
    EXPECT_EQ(r.call("apply_tmux_config"), "\"已创建 " + conf.string() + "（下次启动 tmux 时生效）\"");
    EXPECT_EQ(files::read_file(conf).value_or(""), *golden);
    // The configuration has to be the single entry in the home, so no temporary file may be left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(r.home.path()), fs::directory_iterator()), 1);
  }
  // Any entry there is left alone.
  const std::string kept = "error: 检测到你已有 ~/.tmux.conf，未做任何改动 —— tmux 配置交由你自行管理。";
  // The three kinds are an empty file, a folder and a link that leads nowhere.
  for (int kind = 0; kind < 3; ++kind) {
    Rig r;
    const auto conf = r.home.path() / ".tmux.conf";
    if (kind == 0) write(conf, "");
    if (kind == 1) fs::create_directories(conf);
    if (kind == 2) fs::create_symlink(r.home.path() / "missing", conf);
    EXPECT_EQ(r.call("apply_tmux_config"), kept) << kind;
    // symlink_status looks at the entry itself; following the link would report that nothing is
    // there.
    EXPECT_EQ(fs::symlink_status(conf).type(),
              kind == 0 ? fs::file_type::regular : kind == 1 ? fs::file_type::directory : fs::file_type::symlink);
    // Writing through the broken link would have created its destination, so this has to stay
    // absent.
    EXPECT_FALSE(fs::exists(r.home.path() / "missing"));
  }
  Rig no_home;
  no_home.folders->home.reset();
  EXPECT_EQ(no_home.wsl->apply_tmux_config().error(), "无法定位 HOME 目录");
}

TEST(TmuxConfig, SourceFileReachesAPrivateServer) {
  test::PrivateTmux server;
  // TMUX tells a tmux client which server to use. The two variables are given no value here, so
  // that a test started from inside tmux does not reach the server around it.
  std::map<std::string, std::optional<std::string>> env{{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};
  // Assigned after the defaults, so the private server's own settings win where both name the same
  // variable.
  for (const auto& [k, v] : server.env()) env[k] = v;
  Rig r(std::make_shared<platform::LinuxProcessRunner>(platform::LinuxProcessRunner::Options{.env = env}));
  const auto conf = r.home.path() / ".tmux.conf";
  EXPECT_EQ(r.call("apply_tmux_config"), "\"已创建 " + conf.string() + " 并对运行中的会话立即生效\"");
  // Asks the server itself for an option from the file, which proves that the configuration was
  // loaded and not merely written.
  EXPECT_EQ(server.tmux({"show-options", "-gv", "set-titles-string"}).out, "#S #{b:pane_current_path}\n");

  // No server under that folder: the text for the next start.
  test::TempDir empty;
  // tmux looks for its socket below TMUX_TMPDIR. The folder is empty, so source-file finds no
  // server and the command still succeeds with the text for the next start.
  Rig later(std::make_shared<platform::LinuxProcessRunner>(
      platform::LinuxProcessRunner::Options{.env = {{"TMUX", std::nullopt}, {"TMUX_TMPDIR", empty.str()}}}));
  EXPECT_EQ(later.call("apply_tmux_config"),
            "\"已创建 " + (later.home.path() / ".tmux.conf").string() + "（下次启动 tmux 时生效）\"");
}

}  // namespace
