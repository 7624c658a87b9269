// nimbet-run as a program: fake tmux, ps, tools and curl.exe on PATH, a loopback fake
// desktop, and the texts, requests, tmux argv and exit codes that come out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fakes/child_process.h"
#include "fakes/fake_desktop.h"
#include "fakes/temp_dir.h"

using nimbet::test::Child;
using nimbet::test::ChildResult;
using nimbet::test::FakeDesktop;
using nimbet::test::request_body;
using nimbet::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The built program under test. Every test here starts it as a child process and judges it by its
// output, its requests and what the fakes recorded.
const std::string kRun = std::string(NIMBET_BIN_DIR) + "/nimbet-run";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fakes print one argument or variable per line, so an entry matches one line as long as no
// value holds a newline. A missing file gives an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Process ids above any real pid, so the scripted table never meets the launcher's own.
constexpr const char* kPsTable =
    "self 3000000001 pts/7 nimbet-run\n"
    "3000000001 3000000002 pts/7 bash\n"
    "3000000002 3000000003 ? /usr/bin/KITTY\n"
    "3000000003 1 ? systemd\n";

// Gives each test a fresh tree of folders. The fakes go into bin, which becomes the program's
// whole PATH, and write what they see into rec. A test installs the fakes it needs, starts the
// program through run() and then reads rec and the desktop's requests.
class LauncherRun : public ::testing::Test {
 protected:
  TempDir root;
  fs::path bin = root.path() / "bin";
  fs::path rec = root.path() / "rec";
  fs::path runtime = root.path() / "runtime";
  fs::path home = root.path() / "home";
  // The blank in the name shows that the working directory stays a single argument all the way to
  // tmux.
  fs::path work = root.path() / "work dir";

  void SetUp() override {
    for (const auto& d : {bin, rec, runtime, home, work}) fs::create_directories(d);
  }

  // Each fake resets PATH to the system folders, since the one it inherits holds only the fakes
  // and would hide env, grep and cat. Calling this again with the same name replaces the script.
  void script(const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\nPATH=/usr/bin:/bin\nREC='" << rec.string() << "'\n" << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  }

  // Records new-session's argv and environment, runs the command after "-c <cwd>" in a bare
  // environment (as a tmux server started elsewhere would), then exits with `new_code`.
  void fake_tmux(int has_code, int new_code) {
    script("tmux",
           "case \"$1\" in\n"
           "  -V) echo 'tmux 3.3a'; exit 0;;\n"
           "  has-session) for a; do printf '%s\\n' \"$a\"; done > \"$REC/has.args\"; exit " +
               std::to_string(has_code) +
               ";;\n"
               "  new-session)\n"
               "    for a; do printf '%s\\n' \"$a\"; done > \"$REC/new.args\"\n"
               "    env > \"$REC/new.env\"\n"
               "    while [ \"$1\" != -c ]; do shift; done; shift 2\n"
               "    env -i TERM=fake-term PATH=/usr/bin:/bin \"$@\"\n"
               "    exit " +
               std::to_string(new_code) +
               ";;\n"
               "esac\nexit 1\n");
  }

  // Reads the field from the second argument, with its trailing "=" cut off, and the pid from the
  // fourth. A pid without a row falls back to the "self" row, which is how the launcher's real pid
  // gets an answer. Asking for ppid of 3000000001, for example, prints 3000000002.
  void fake_ps() {
    std::ofstream(root.path() / "ps.table") << kPsTable;
    script("ps", "field=${2%=}; pid=$4\n"
                 "line=$(grep \"^$pid \" '" + (root.path() / "ps.table").string() + "')\n"
                 "[ -n \"$line\" ] || line=$(grep '^self ' '" + (root.path() / "ps.table").string() + "')\n"
                 "set -- $line\n"
                 "case $field in ppid) echo \"$2\";; tty) echo \"$3\";; comm) echo \"$4\";; *) exit 1;; esac\n");
  }

  // A tool that records its arguments and environment.
  void fake_tool(const std::string& name) {
    script(name, "for a; do printf '%s\\n' \"$a\"; done > \"$REC/tool.args\"\nenv > \"$REC/tool.env\"\n");
  }

  // The launcher's pid is kept beside the result because the registration body has to contain it.
  struct Outcome {
    ChildResult r;
    pid_t pid;
  };
  // Values from the caller override the defaults in set. The unset list keeps the terminal, tmux
  // or WSL in which the tests themselves run from leaking into the result. A name may be in both
  // lists, as NIMBET_SERVER is in most tests, and must then end up set.
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> set = {{"PATH", bin.string()},
                                              {"XDG_RUNTIME_DIR", runtime.string()},
                                              {"HOME", home.string()},
                                              {"SECRET_TOKEN", "s3cret"}};
    for (auto& [k, v] : env) set[k] = v;
    args.insert(args.begin(), kRun);
    Child c({.argv = args,
             .env_set = set,
             .env_unset = {"TMUX", "TMUX_PANE", "TERM_PROGRAM", "__CFBundleIdentifier", "WSL_DISTRO_NAME",
                           "WSL_INTEROP", "WSLENV", "CODEX_HOME", "NIMBET_SERVER"},
             .cwd = work.string()});
    pid_t pid = c.pid();
    return {c.wait(), pid};
  }

  std::string refused() { return "http://127.0.0.1:" + std::to_string(FakeDesktop::unused_port()); }
};

// The name is made anew for each run, so tests read it from the registration body, where it must
// be the first field: "nt-" and eight lowercase hex digits, such as nt-0000abcd. A body that does
// not match is recorded as a failure and gives an empty string, and the test goes on.
std::string session_name_of(const std::string& register_body) {
  std::smatch m;
  static const std::regex re("^\\{\"tmux_name\":\"(nt-[0-9a-f]{8})\",");
  EXPECT_TRUE(std::regex_search(register_body, m, re)) << register_body;
  return m.size() > 1 ? m[1].str() : "";
}

// Compares whole lines, so a variable whose value merely begins the same way does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

}  // namespace

TEST_F(LauncherRun, RegistersRunsTmuxAndPrintsTheResumeLines) {
  // The session has ended, so a lookup follows, and tmux's status of 3 has to come out as the
  // launcher's own exit code.
  fake_tmux(/*has_code=*/1, /*new_code=*/3);
  fake_ps();
  fake_tool("claude");
  // The first reply answers the registration, the second the lookup.
  FakeDesktop desk({FakeDesktop::ok_json(R"({"status":"registered"})"),
                    FakeDesktop::ok_json(R"({"ai_session_id":"S1","found":true,"tool":"claude"})")});
  auto [r, pid] = run({"run", "claude", "--resume", "X"}, {{"NIMBET_SERVER", desk.url()}});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n[nimbet] 会话 id：S1\n[nimbet] 恢复此会话：\n    claude --resume S1\n"
            "    nimbet run claude --resume S1   # 恢复并保留远程控制\n");

  auto requests = desk.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = request_body(requests[0]);
  const std::string name = session_name_of(body);
  EXPECT_EQ(requests[0], "POST /tmux/register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(desk.port()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
  const std::string p = std::to_string(pid);
  // The chain starts with the real pid and then follows the table, leaving out pid 1. The terminal
  // is the third link: its name is cut from /usr/bin/KITTY to KITTY, and its pid is 3000000002.
  // The tty comes from the "self" row, and values that were not found are sent as null.
  EXPECT_EQ(body, "{\"tmux_name\":\"" + name + "\",\"tool\":\"claude\",\"cwd\":\"" + work.string() +
                      "\",\"launcher_pid\":" + p +
                      ",\"launcher_parent_pid\":3000000001,\"launcher_tty\":\"pts/7\",\"launcher_term_program\":null,"
                      "\"launcher_bundle_id\":null,\"launcher_terminal_app\":\"KITTY\",\"launcher_terminal_pid\":3000000002,"
                      "\"launcher_pid_chain\":[" + p + ",3000000001,3000000002,3000000003],\"launcher_terminal_hwnd\":null}");
  EXPECT_EQ(request_body(requests[1]), "{\"tmux_name\":\"" + name + "\"}");
  EXPECT_TRUE(requests[1].starts_with("POST /tmux/lookup HTTP/1.1\r\n"));

  // tmux: only the session's own variable on the command line, the tool's words as they were.
  auto argv = lines_of(rec / "new.args");
  // Eight words up to the folder, three for the exec step with its file, then "--" and the three
  // words of the tool make 15. The count is asserted first because the checks below index into the
  // list.
  ASSERT_EQ(argv.size(), 15u) << slurp(rec / "new.args");
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
            (std::vector<std::string>{"new-session", "-A", "-s", name, "-e", "NT_TMUX_SESSION=" + name, "-c",
                                      work.string()}));
  EXPECT_EQ(argv[8], kRun);
  EXPECT_EQ(argv[9], "--nt-exec-env");
  EXPECT_EQ(fs::path(argv[10]).parent_path().parent_path(), runtime);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 11, argv.end()),
            (std::vector<std::string>{"--", "claude", "--resume", "X"}));
  // Command lines can be read by other processes, so the token may travel only in the environment
  // file, never in tmux's arguments.
  EXPECT_EQ(slurp(rec / "new.args").find("s3cret"), std::string::npos);
  EXPECT_TRUE(has_line(lines_of(rec / "new.env"), "NT_TMUX_SESSION=" + name));

  // The tool got the launcher's environment back through the exec step, and the file is gone.
  auto tool_env = lines_of(rec / "tool.env");
  // The fake tmux started the command with an empty environment apart from TERM and PATH, so the
  // token can only have come from the file. TERM is the pane's value, not the launcher's.
  EXPECT_TRUE(has_line(tool_env, "SECRET_TOKEN=s3cret"));
  EXPECT_TRUE(has_line(tool_env, "NT_TMUX_SESSION=" + name));
  EXPECT_TRUE(has_line(tool_env, "TERM=fake-term"));
  EXPECT_EQ(lines_of(rec / "tool.args"), (std::vector<std::string>{"--resume", "X"}));
  EXPECT_TRUE(fs::is_empty(runtime));
  // The "=" makes tmux match the exact name; without it a session whose name only begins the same
  // way could be taken for this one.
  EXPECT_EQ(lines_of(rec / "has.args"), (std::vector<std::string>{"has-session", "-t", "=" + name}));
}

TEST_F(LauncherRun, AfterTmuxReturns) {
  // The requests field tells whether a lookup was made: 1 is the registration alone, as for a
  // detached session, 2 includes the lookup. A lookup that fails or brings no id prints nothing
  // and no warning. The resume lines appear only for claude, and a path ending in claude-dev
  // counts as claude too, though the printed command is plain "claude".
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int has_code;
    std::vector<FakeDesktop::Reply> replies;
    std::size_t requests;
    std::string out;  // "{name}" stands for the session name
  } cases[] = {
      {"detached", {"claude"}, 0, {}, 1,
       "\n[nimbet] 已分离，会话仍在后台运行（手机仍可远程控制）。\n    tmux attach -t {name}   # 重新连接\n"},
      {"not bound", {"claude"}, 1, {FakeDesktop::ok_json("{}"), FakeDesktop::ok_json(R"({"found":false})")}, 2, ""},
      {"lookup fails", {"claude"}, 1, {FakeDesktop::ok_json("{}"), FakeDesktop::status(500, "Internal Server Error")},
       2, ""},
      {"empty id", {"claude"}, 1, {FakeDesktop::ok_json("{}"), FakeDesktop::ok_json(R"({"ai_session_id":""})")}, 2, ""},
      {"not claude", {"run", "codex"}, 1, {FakeDesktop::ok_json("{}"), FakeDesktop::ok_json(R"({"ai_session_id":"S2"})")},
       2, "\n[nimbet] 会话 id：S2\n"},
      {"claude by path", {"run", "{bin}/claude-dev"}, 1,
       {FakeDesktop::ok_json("{}"), FakeDesktop::ok_json(R"({"ai_session_id":"S3"})")}, 2,
       "\n[nimbet] 会话 id：S3\n[nimbet] 恢复此会话：\n    claude --resume S3\n"
       "    nimbet run claude --resume S3   # 恢复并保留远程控制\n"},
  };
  fake_tool("claude");
  fake_tool("codex");
  fake_tool("claude-dev");
  for (auto& c : cases) {
    // Status 5 is the same for all cases, so the exit code is shown to depend on tmux alone and
    // not on how the lookup went.
    fake_tmux(c.has_code, 5);
    FakeDesktop desk(c.replies);
    for (auto& a : c.args) {
      // The folder is known only at run time. The 5 skips the characters of "{bin}" and keeps the
      // slash and the name after it.
      if (a.starts_with("{bin}")) a = bin.string() + a.substr(5);
    }
    auto [r, pid] = run(c.args, {{"NIMBET_SERVER", desk.url()}});
    EXPECT_EQ(r.exit_code, 5) << c.label << r.err;
    EXPECT_EQ(r.err, "") << c.label;
    auto requests = desk.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.label;
    std::string want = c.out;
    // The 6 is the length of "{name}"; the real name is taken from this run's registration.
    if (auto at = want.find("{name}"); at != std::string::npos)
      want.replace(at, 6, session_name_of(request_body(requests[0])));
    EXPECT_EQ(r.out, want) << c.label;
  }
}

TEST_F(LauncherRun, FailedRegistrationWarnsAndStartsTmuxAnyway) {
  fake_tool("claude");
  // An empty server means the case's own fake desktop, "refused" an address nobody listens on, and
  // anything else is used as it stands.
  struct Case {
    std::string server;
    std::vector<FakeDesktop::Reply> replies;
    std::string reason;
  } cases[] = {
      {"", {FakeDesktop::status(500, "Internal Server Error")}, "HTTP/1.1 500 Internal Server Error"},
      {"", {FakeDesktop::close_silently()}, "no response"},
      {"refused", {}, "Connection refused"},
      {"https://127.0.0.1:7337", {}, "only http:// URLs supported"},
  };
  for (const auto& c : cases) {
    // The session counts as still alive, so no lookup follows and the registration warning is all
    // that may stand on standard error.
    fake_tmux(0, 0);
    // Removes the record of the case before; otherwise the check that tmux was started could pass
    // on an old file.
    fs::remove(rec / "new.args");
    FakeDesktop desk(c.replies);
    std::string server = c.server.empty() ? desk.url() : c.server == "refused" ? refused() : c.server;
    auto [r, pid] = run({"claude"}, {{"NIMBET_SERVER", server}});
    EXPECT_EQ(r.exit_code, 0) << c.reason;
    EXPECT_EQ(r.err, "[nimbet] 提示: 未能注册到桌面端 (" + c.reason + ")，会话仍会启动但暂不可远程控制。\n");
    EXPECT_TRUE(fs::exists(rec / "new.args")) << c.reason;
  }
}

TEST_F(LauncherRun, ToolNotFoundRegistersNothing) {
  fake_tmux(1, 0);
  fs::create_directories(bin / "adir");
  FakeDesktop desk;
  // Covers an option-like word, a folder found on PATH, the word "run" given twice, a folder by
  // its full path, and an unknown name with an argument.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"run", "adir"}, {"run", "run"},
                                        {"run", (bin / "adir").string()}, {"nope", "x"}}) {
    // Mirrors how the launcher reads its arguments: a leading "run" is skipped and the next word
    // is the tool.
    const std::string& tool = args[0] == "run" ? args[1] : args[0];
    auto [r, pid] = run(args, {{"NIMBET_SERVER", desk.url()}});
    EXPECT_EQ(r.exit_code, 127) << tool;
    EXPECT_EQ(r.err, "[nimbet] 无法运行 “" + tool + "”：未在 PATH 中找到该命令。\n    请确认工具名拼写正确且已安装（可用 `which " +
                         tool + "` 检查）。\n");
  }
  // Checked once after all the runs, so a single registration from any of them would fail here.
  // Resolving the tool has to come before both registering and starting tmux.
  EXPECT_TRUE(desk.requests().empty());
  EXPECT_FALSE(fs::exists(rec / "new.args"));
  // A tool named "run" runs when asked for twice.
  fake_tool("run");
  // The first "run" is the subcommand, the second now names an existing tool, and only "a" is
  // passed on to it.
  auto [r, pid] = run({"run", "run", "a"}, {{"NIMBET_SERVER", desk.url()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(rec / "tool.args"), (std::vector<std::string>{"a"}));
}

TEST_F(LauncherRun, TmuxThatCannotStart) {
  bool fixed_place = false;
  // These places lie outside the test's folders and cannot be faked, so the test depends on a real
  // tmux being installed at one of them and is skipped otherwise.
  for (const char* p : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux", "/opt/local/bin/tmux"})
    fixed_place = fixed_place || fs::exists(p);
  if (!fixed_place) GTEST_SKIP() << "needs tmux at one of its fixed places";
  // The fixed place passes the check; PATH holds no tmux, so starting it fails.
  fake_tool("claude");
  FakeDesktop desk;
  auto [r, pid] = run({"claude"}, {{"NIMBET_SERVER", desk.url()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[nimbet] 启动 tmux 失败: No such file or directory\n");
  // Registration comes before tmux is started, so one request has gone out. There is no second
  // one, as no session ever ran to look up.
  EXPECT_EQ(desk.requests().size(), 1u);
  // The exec step that normally deletes the environment file never ran, so the launcher has to
  // remove it itself when the start fails.
  EXPECT_TRUE(fs::is_empty(runtime));
}

TEST_F(LauncherRun, WithoutPsTheChainIsTheLauncherAlone) {
  fake_tmux(0, 0);
  fake_tool("claude");
  FakeDesktop desk;
  // No fake ps is installed and PATH holds only the fakes, so nothing can be learnt about parents.
  // TERM_PROGRAM then supplies the terminal's name, while its pid stays null.
  auto [r, pid] = run({"claude"}, {{"NIMBET_SERVER", desk.url()}, {"TERM_PROGRAM", "WezTerm"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string body = request_body(desk.requests().at(0));
  const std::string p = std::to_string(pid);
  // Searches for the end of the body only, as the session name and folder before it are checked
  // elsewhere. The closing brace in the text makes sure no field follows.
  EXPECT_NE(body.find(",\"launcher_pid\":" + p + ",\"launcher_parent_pid\":null,\"launcher_tty\":null,"
                      "\"launcher_term_program\":\"WezTerm\",\"launcher_bundle_id\":null,"
                      "\"launcher_terminal_app\":\"WezTerm\",\"launcher_terminal_pid\":null,"
                      "\"launcher_pid_chain\":[" + p + "],\"launcher_terminal_hwnd\":null}"),
            std::string::npos)
      << body;
}

TEST_F(LauncherRun, InsideWslCurlRegistersAndCodexGetsItsHome) {
  fake_tmux(1, 0);
  fake_tool("codex");
  // The count of curl.in files is taken before the new one is created, so the registration lands
  // in curl.in.0 and the lookup in curl.in.1. The --version probe exits earlier and does not shift
  // the numbers. Both calls get the same answer, of which the lookup uses the id.
  script("curl.exe",
         "if [ \"$1\" = --version ]; then exit 0; fi\n"
         "n=$(ls \"$REC\" | grep -c '^curl.in') \n"
         "cat > \"$REC/curl.in.$n\"\n"
         "printf '%s' '{\"ai_session_id\":\"S7\",\"found\":true,\"tool\":\"codex\"}'\n");
  // The direct road is refused, so both requests must go through curl.exe. WSLENV already holds an
  // entry for the session variable with another flag as well as an empty entry, and CODEX_HOME is
  // a Windows path, so both need rewriting before codex can start.
  auto [r, pid] = run({"run", "codex", "resume"}, {{"NIMBET_SERVER", refused()},
                                                   {"WSL_DISTRO_NAME", "x"},
                                                   {"WSLENV", "PATH/l:NT_TMUX_SESSION/u::FOO"},
                                                   {"CODEX_HOME", "C:\\Users\\u\\.codex"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\n[nimbet] 会话 id：S7\n");
  const std::string name = session_name_of(slurp(rec / "curl.in.0"));
  EXPECT_EQ(slurp(rec / "curl.in.1"), "{\"tmux_name\":\"" + name + "\"}");
  auto argv = lines_of(rec / "new.args");
  const std::string codex_home = "CODEX_HOME=" + home.string() + "/.codex";
  // Guards the ranges below, which take 12 words from the front and 3 from the back. In WSLENV the
  // old session entry and the empty one are gone, the others keep their order, and the new entry
  // is added at the end. CODEX_HOME now points to .codex in the Linux home folder.
  ASSERT_GE(argv.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 12),
            (std::vector<std::string>{"new-session", "-A", "-s", name, "-e", "NT_TMUX_SESSION=" + name, "-e",
                                      "WSLENV=PATH/l:FOO:NT_TMUX_SESSION/w", "-e", codex_home, "-c", work.string()}));
  // Inside WSL codex runs by its full path.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"--", (bin / "codex").string(), "resume"}));
  // The fake tmux ignores -e and starts the command in a bare environment, so these values come
  // from the environment file. The file must therefore be written with the changed values, or the
  // exec step would bring the Windows path back.
  auto tool_env = lines_of(rec / "tool.env");
  EXPECT_TRUE(has_line(tool_env, codex_home));
  EXPECT_TRUE(has_line(tool_env, "WSLENV=PATH/l:FOO:NT_TMUX_SESSION/w"));
}
