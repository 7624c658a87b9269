// Launcher pieces that touch the file system and other programs: finding tmux and the
// tool, the private environment file and the exec step, and the early exits of the flow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "launch.h"
#include "process.h"
#include "session_env.h"
#include "tool_path.h"

using namespace nimbet::launcher;
using nimbet::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The built program, started as a child by the exec step test; the other tests in this file call
// the launcher's functions directly.
const std::string kRun = std::string(NIMBET_BIN_DIR) + "/nimbet-run";

// The temporary stream closes at the end of its statement, so the script is complete on disk
// before it is made executable and run. An existing script of the same name is overwritten, which
// lets a test change a program's behaviour midway.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Captures what the flow writes to standard output and error.
struct Capture {
  // The buffers and lengths must stay above the two streams. Members are initialised in
  // declaration order, so placed below they would be reset after open_memstream had been given
  // their addresses.
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_len = 0, err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  // Closing comes first because fclose may still write to the buffer. The memory of open_memstream
  // belongs to the caller, so it is freed by hand afterwards.
  ~Capture() {
    std::fclose(out);
    std::fclose(err);
    std::free(out_buf);
    std::free(err_buf);
  }
  // The buffer pointer and length are only up to date after a flush, and a later write may move
  // the buffer, so the text is returned as a copy.
  std::string out_text() {
    std::fflush(out);
    return std::string(out_buf, out_len);
  }
  std::string err_text() {
    std::fflush(err);
    return std::string(err_buf, err_len);
  }
};

}  // namespace

TEST(LauncherToolPath, ResolveTool) {
  TempDir t;
  fs::create_directories(t.path() / "bin1");
  fs::create_directories(t.path() / "bin2" / "dirtool");
  fs::create_directories(t.path() / "mnt");
  write_script(t.path() / "bin2" / "claude", "exit 0\n");
  std::ofstream(t.path() / "bin1" / "plainfile") << "not executable";
  fs::create_symlink(t.path() / "bin2" / "claude", t.path() / "bin1" / "linked");
  // The link's target is never created, so the name exists in bin1 while nothing stands behind it.
  fs::create_symlink(t.path() / "nowhere", t.path() / "bin1" / "dangling");
  const std::string path = (t.path() / "bin1").string() + ":" + (t.path() / "bin2").string();
  Env env({"PATH=" + path});
  // The command field is what the launcher would run. A bare name comes back as typed, not as the
  // path it was found at, and a word with a slash is checked as a path of its own. Folders and
  // dangling links do not count as tools in either form.
  struct Case {
    std::string tool;
    std::optional<std::string> command;
  } cases[] = {
      {"claude", "claude"},
      {"plainfile", "plainfile"},  // executability is not tested
      {"linked", "linked"},
      {"dangling", std::nullopt},
      {"dirtool", std::nullopt},
      {"missing", std::nullopt},
      {"--help", std::nullopt},
      {"", std::nullopt},
      {(t.path() / "bin2" / "claude").string(), (t.path() / "bin2" / "claude").string()},
      {(t.path() / "bin2").string() + "/", std::nullopt},
      {(t.path() / "bin2" / "dirtool").string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_path(c.tool, env, false), c.command) << c.tool;
  // With no PATH at all there is no built-in list of folders to fall back on.
  EXPECT_EQ(resolve_tool_path("claude", Env(), false), std::nullopt);
}

TEST(LauncherToolPath, CodexInsideWsl) {
  TempDir t;
  // The Windows-drive rule itself is a text rule (WindowsDrivePaths); here the PATH walk.
  fs::create_directories(t.path() / "home" / "bin");
  fs::create_directories(t.path() / "other");
  write_script(t.path() / "home" / "bin" / "codex", "exit 0\n");
  fs::create_directories(t.path() / "other" / "codex");  // a directory named codex
  std::string home_bin = (t.path() / "home" / "bin").string();
  std::string other = (t.path() / "other").string();
  // The real script sits in the last entry. The walk has to get past the Windows drive entry and
  // past the folder named codex before it reaches home_bin; stopping at the first entry of that
  // name would return a folder.
  Env env({"PATH=/mnt/c/Users/u/AppData/Roaming/npm:" + other + ":" + home_bin});
  EXPECT_EQ(resolve_tool_path("codex", env, true), home_bin + "/codex");
  // Outside WSL, or for another spelling, the tool is given back as typed.
  EXPECT_EQ(resolve_tool_path("codex", env, false), "codex");
  // The folder alone is not a match, so the result is empty and the typed name is not used as a
  // fallback.
  EXPECT_EQ(resolve_tool_path("codex", Env({"PATH=" + other}), true), std::nullopt);
  EXPECT_EQ(resolve_tool_path("codex", Env(), true), std::nullopt);
}

TEST(LauncherToolPath, TmuxCheckCandidatesAndVersionProbe) {
  TempDir t;
  fs::create_directories(t.path() / "bin");
  fs::create_directories(t.path() / "somedir");
  const std::string missing = (t.path() / "none" / "tmux").string();
  // The only PATH folder is still empty here, so a true result in the next checks can only come
  // from a candidate path.
  Env empty_path({"PATH=" + (t.path() / "bin").string()});
  EXPECT_FALSE(tmux_available({missing}, empty_path));
  EXPECT_FALSE(tmux_available({}, empty_path));
  // Any kind of entry at a candidate counts, a folder too, without running anything.
  EXPECT_TRUE(tmux_available({missing, (t.path() / "somedir").string()}, empty_path));
  // The fake succeeds only when its first argument is -V, so this passes only if the check really
  // asks for the version.
  write_script(t.path() / "bin" / "tmux", "[ \"$1\" = -V ] && { echo 'tmux 9.9'; exit 0; }\nexit 1\n");
  EXPECT_TRUE(tmux_available({missing}, empty_path));
  // The same file now fails, which shows that finding tmux on PATH is not enough; its exit status
  // decides.
  write_script(t.path() / "bin" / "tmux", "exit 1\n");
  EXPECT_FALSE(tmux_available({missing}, empty_path));
}

TEST(LauncherFlow, EarlyExits) {
  TempDir t;
  fs::create_directories(t.path() / "bin");
  const std::string missing = (t.path() / "none").string();
  // The args leave out the program name. Code 2 is a usage error, 1 a missing tmux and 127 an
  // unknown tool. Usage comes first: with no tool named the code is 2 whether tmux is there or
  // not. Only the first "run" is taken as the subcommand, so {"run", "run"} looks for a tool
  // called run.
  struct Case {
    std::vector<std::string> args;
    bool tmux;
    int code;
    std::string err;
  } cases[] = {
      {{}, true, 2, "用法: nimbet run <tool> [args...]\n示例: nimbet run claude\n"},
      {{"run"}, true, 2, "用法: nimbet run <tool> [args...]\n示例: nimbet run claude\n"},
      {{}, false, 2, "用法: nimbet run <tool> [args...]\n示例: nimbet run claude\n"},
      {{"run"}, false, 2, "用法: nimbet run <tool> [args...]\n示例: nimbet run claude\n"},
      // The tmux check comes before the tool.
      {{"run", "no-such-tool"}, false, 1, "[nimbet] 未找到 tmux。请先安装：\n    sudo apt install tmux\n"},
      {{"claude"}, false, 1, "[nimbet] 未找到 tmux。请先安装：\n    sudo apt install tmux\n"},
      {{"--help"}, true, 127,
       "[nimbet] 无法运行 “--help”：未在 PATH 中找到该命令。\n"
       "    请确认工具名拼写正确且已安装（可用 `which --help` 检查）。\n"},
      {{"run", "run"}, true, 127,
       "[nimbet] 无法运行 “run”：未在 PATH 中找到该命令。\n"
       "    请确认工具名拼写正确且已安装（可用 `which run` 检查）。\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the text of one run out of the next comparison.
    Capture cap;
    LaunchContext ctx;
    ctx.args = c.args;
    ctx.env = Env({"PATH=" + (t.path() / "bin").string(), "NIMBET_SERVER=http://127.0.0.1:1"});
    // Any existing entry passes the tmux check, so the temporary folder itself serves as the
    // candidate and no fake tmux is needed.
    ctx.tmux_candidates = {c.tmux ? t.path().string() : missing};
    ctx.out = cap.out;
    ctx.err = cap.err;
    EXPECT_EQ(launch_in_tmux(ctx), c.code) << c.args.size();
    EXPECT_EQ(cap.err_text(), c.err);
    EXPECT_EQ(cap.out_text(), "");
  }
}

TEST(LauncherEnvFile, PrivateFileRoundTrip) {
  // Two separate folders make it visible which of the two variables decided where the file went.
  TempDir runtime, tmp;
  // MULTI holds a newline and a second equals sign, so a format that splits entries at line ends
  // would break it. TMUX and TMUX_PANE are there to be left out, since they describe the pane the
  // launcher was started from.
  Env env({"XDG_RUNTIME_DIR=" + runtime.str(), "TMPDIR=" + tmp.str(), "TMUX=/tmp/tmux-0/default,1,0",
           "TMUX_PANE=%1", "MULTI=line1\nline2=x", "EMPTY=", "SECRET_TOKEN=s3cret"});
  auto file = write_env_file(env);
  ASSERT_TRUE(file) << file.error();
  fs::path p(*file);
  // The file lies in a folder of its own inside the runtime folder, hence two steps up. That
  // folder must be 0700 and the file 0600, because the environment may hold secrets.
  EXPECT_EQ(p.parent_path().parent_path(), runtime.path());
  struct stat st {};
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = read_env_file(*file);
  ASSERT_TRUE(entries) << entries.error();
  // The entries come back in their original order and without the two tmux variables.
  EXPECT_EQ(*entries, (std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.str(), "TMPDIR=" + tmp.str(),
                                                "MULTI=line1\nline2=x", "EMPTY=", "SECRET_TOKEN=s3cret"}));
  // Removing the file takes its private folder along, so nothing is left in the runtime folder.
  remove_env_file(*file);
  EXPECT_FALSE(fs::exists(p.parent_path()));
  EXPECT_TRUE(fs::is_empty(runtime.path()));

  // Without a usable runtime folder the temporary folder takes the file.
  Env fallback({"XDG_RUNTIME_DIR=" + (runtime.path() / "gone").string(), "TMPDIR=" + tmp.str()});
  auto file2 = write_env_file(fallback);
  ASSERT_TRUE(file2) << file2.error();
  EXPECT_EQ(fs::path(*file2).parent_path().parent_path(), tmp.path());
  remove_env_file(*file2);
  // With no runtime folder named and a temporary folder that does not exist, writing reports an
  // error and does not create the missing folder.
  EXPECT_FALSE(write_env_file(Env({"TMPDIR=" + (tmp.path() / "gone").string()})));
}

TEST(LauncherEnvFile, ExecStepRestoresEnvironmentAndDeletesFile) {
  TempDir runtime, out;
  // The TERM values are saved on purpose. The child below starts with TERM_PROGRAM unset, so if
  // that name showed up in its dump it could only have come from this file.
  Env saved({"XDG_RUNTIME_DIR=" + runtime.str(), "SECRET_TOKEN=s3cret", "NT_TMUX_SESSION=nt-0000abcd",
             "TERM=saved-term", "TERM_PROGRAM=saved", "TERM_PROGRAM_VERSION=1", "PATH=/usr/bin:/bin",
             "MULTI=a\nb"});
  auto file = write_env_file(saved);
  ASSERT_TRUE(file) << file.error();
  const std::string dump = (out.path() / "env.txt").string();
  // The pane's own TERM wins; the saved variables are set over the rest.
  auto r = nimbet::test::run({.argv = {kRun, "--nt-exec-env", *file, "--", "sh", "-c", "env -0 > \"$1\"", "sh", dump},
                              .env_set = {{"TERM", "tmux-256color"}, {"SECRET_TOKEN", "pane-value"}, {"PANE_ONLY", "1"}},
                              .env_unset = {"TERM_PROGRAM", "TERM_PROGRAM_VERSION"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_FALSE(fs::exists(fs::path(*file).parent_path()));
  std::ifstream in(dump);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Matches a whole entry: a zero byte on both sides, or the start of the dump, where none comes
  // before. A plain search for PANE_ONLY=1 would also accept PANE_ONLY=10.
  auto has = [&](const std::string& entry) { return content.find(std::string(1, '\0') + entry + '\0') != std::string::npos || content.starts_with(entry + '\0'); };
  EXPECT_TRUE(has("SECRET_TOKEN=s3cret"));
  EXPECT_TRUE(has("NT_TMUX_SESSION=nt-0000abcd"));
  EXPECT_TRUE(has("MULTI=a\nb"));
  EXPECT_TRUE(has("TERM=tmux-256color"));
  EXPECT_TRUE(has("PANE_ONLY=1"));
  EXPECT_EQ(content.find("TERM_PROGRAM="), std::string::npos);

  // A path this program did not write is neither read nor deleted.
  const std::string foreign = (out.path() / "env").string();
  std::ofstream(foreign) << "X=1";
  // The foreign file has valid content, so the refusal with code 2 must come from where it lies
  // and not from what it holds.
  auto bad = nimbet::test::run({.argv = {kRun, "--nt-exec-env", foreign, "--", "true"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(fs::exists(foreign));
  // A missing command exits 127 with a message; the file is gone all the same.
  auto file2 = write_env_file(saved);
  ASSERT_TRUE(file2);
  auto nocmd = nimbet::test::run({.argv = {kRun, "--nt-exec-env", *file2, "--", "no-such-command-xyz"}});
  EXPECT_EQ(nocmd.exit_code, 127);
  EXPECT_NE(nocmd.err.find("no-such-command-xyz"), std::string::npos);
  EXPECT_FALSE(fs::exists(*file2));
}

TEST(LauncherProcess, CapturesOutputFeedsInputAndReportsStartFailure) {
  Env env = Env::from_process();
  // 300000 bytes are more than a Linux pipe holds by default (65536). Input must be fed while
  // output is drained; writing everything first would block both sides for good, as cat would be
  // stuck on its own full output.
  std::string big(300000, 'x');
  auto r = run_captured({"sh", "-c", "cat; echo err >&2; exit 3"}, env, big);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, big);
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->io_error);
  // A program that never reads its input still finishes.
  auto deaf = run_captured({"sh", "-c", "exit 0"}, env, big);
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->exit_code, 0);
  // A program that cannot be started is reported as an error with the system's text, not as a
  // result with a shell-like code such as 127.
  auto missing = run_captured({"no-such-program-xyz"}, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto killed = run_captured({"sh", "-c", "kill -TERM $$"}, env);
  ASSERT_TRUE(killed);
  // A death by signal is mapped as shells do it, to 128 plus the signal number: SIGTERM is 15,
  // giving 143.
  EXPECT_EQ(killed->exit_code, 128 + 15);
}

TEST(LauncherFlow, WorkingDirectoryFallsBackToDot) {
  TempDir t;
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow. The checks in between use EXPECT, which carries on after a failure, so the last
  // line is still reached.
  const fs::path saved = fs::current_path();
  fs::create_directories(t.path() / "gone");
  fs::current_path(t.path() / "gone");
  EXPECT_EQ(current_dir_text(), (t.path() / "gone").string());
  // Linux allows the current directory to be removed. The process then stands in a folder without
  // a path, and asking for its name fails.
  fs::remove(t.path() / "gone");
  EXPECT_EQ(current_dir_text(), ".");
  fs::current_path(saved);
}
