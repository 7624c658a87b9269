// Pure helpers of the launcher: JSON text, WSL environment rules, URL and reply reading,
// the lookup reply search, and what the launcher learns about its terminal.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop_client.h"
#include "json_text.h"
#include "launch.h"
#include "launcher_info.h"
#include "session_env.h"
#include "tool_path.h"

using namespace nimbet::launcher;

// Tab, newline and carriage return get their short escapes, while any other tested byte below 0x20
// becomes a backslash, u and four lowercase hex digits, so 0x1b turns into 001b. 0x7f and the
// bytes of UTF-8 text pass through unchanged. The input that starts with a zero byte needs the
// explicit length 3, because a plain C string would end at that byte and test nothing.
TEST(LauncherJsonText, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\tb", "\"a\\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"\n\r", "\"\\n\\r\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"中文 é", "\"中文 é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
  EXPECT_EQ(json_opt_number(std::nullopt), "null");
  EXPECT_EQ(json_opt_number(0u), "0");
  // 4294967295 is the largest 32-bit unsigned value; a detour through a signed int would print -1
  // here.
  EXPECT_EQ(json_opt_number(4294967295u), "4294967295");
}

// The text is split at colons, empty parts are dropped, an entry for NT_TMUX_SESSION goes whatever
// its flags, and NT_TMUX_SESSION/w is added last. "PATH/l:NT_TMUX_SESSION/u::FOO" therefore keeps
// PATH/l and FOO in their order. The name before the slash must match in full, which is why
// NT_TMUX_SESSIONX/p survives.
TEST(LauncherEnvRules, ExportWslenv) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, "NT_TMUX_SESSION/w"},
      {"", "NT_TMUX_SESSION/w"},
      {"PATH/l:NT_TMUX_SESSION/u::FOO", "PATH/l:FOO:NT_TMUX_SESSION/w"},
      {"NT_TMUX_SESSION", "NT_TMUX_SESSION/w"},
      {"NT_TMUX_SESSIONX/p:A", "NT_TMUX_SESSIONX/p:A:NT_TMUX_SESSION/w"},
      {":::", "NT_TMUX_SESSION/w"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_wslenv(c.in), c.out) << c.in.value_or("<none>");
}

// Presence decides, not content: either WSL variable counts even with an empty value, while WSLENV
// alone does not.
TEST(LauncherEnvRules, IsWsl) {
  EXPECT_FALSE(is_wsl(Env({"PATH=/bin", "WSLENV=x"})));
  EXPECT_TRUE(is_wsl(Env({"WSL_DISTRO_NAME=Debian"})));
  EXPECT_TRUE(is_wsl(Env({"WSL_INTEROP="})));
  EXPECT_TRUE(is_wsl(Env({"WSL_DISTRO_NAME="})));
}

// A missing value, a drive path (letter, colon, slash of either kind) or bytes that are not UTF-8
// are replaced by HOME plus /.codex. An empty value, "C:" without a slash and "1:/x" without a
// letter are not drive paths and stay. Without HOME there is nothing to build a path from, so the
// variable remains unset.
TEST(LauncherEnvRules, CodexHome) {
  struct Case {
    std::vector<std::string> env;
    std::optional<std::string> want;  // CODEX_HOME afterwards
    // Expected return value: true when the call itself wrote CODEX_HOME, which tells the caller
    // whether the variable has to be handed on.
    bool set;
  } cases[] = {
      {{"HOME=/home/u"}, "/home/u/.codex", true},
      {{"HOME=/home/u", "CODEX_HOME=C:\\x"}, "/home/u/.codex", true},
      {{"HOME=/home/u", "CODEX_HOME=c:/x"}, "/home/u/.codex", true},
      {{"HOME=/home/u", "CODEX_HOME=\xff"}, "/home/u/.codex", true},
      {{"HOME=/home/u", "CODEX_HOME="}, "", false},
      {{"HOME=/home/u", "CODEX_HOME=/srv/codex"}, "/srv/codex", false},
      {{"HOME=/home/u", "CODEX_HOME=C:"}, "C:", false},
      {{"HOME=/home/u", "CODEX_HOME=1:/x"}, "1:/x", false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    EXPECT_EQ(codex_home(env), c.set) << c.env.size();
    // The comparison is between optionals, so an unset variable and an empty one are different
    // results.
    EXPECT_EQ(env.get("CODEX_HOME"), c.want);
  }
}

// The function has two results: it changes the given Env in place and returns the NAME=value
// strings meant for tmux's "-e". Those strings end up on a command line, so the whole list is
// compared and SECRET_TOKEN must not be in it.
TEST(LauncherEnvRules, SessionVariablesPassedWithDashE) {
  // Outside WSL only the session name; WSLENV and CODEX_HOME keep their values.
  Env plain({"HOME=/home/u", "WSLENV=A/p", "CODEX_HOME=C:\\x", "SECRET_TOKEN=s3cret"});
  EXPECT_EQ(prepare_session_env(plain, "nt-0000abcd", "codex", false),
            (std::vector<std::string>{"NT_TMUX_SESSION=nt-0000abcd"}));
  EXPECT_EQ(plain.get("WSLENV"), "A/p");
  EXPECT_EQ(plain.get("CODEX_HOME"), "C:\\x");
  EXPECT_EQ(plain.get("NT_TMUX_SESSION"), "nt-0000abcd");

  // The stale session name "old" is overwritten, WSLENV is created because it was unset, and the
  // Windows codex home is replaced. All three changes must also appear in the returned list, in
  // this order.
  Env wsl({"HOME=/home/u", "WSL_DISTRO_NAME=x", "CODEX_HOME=C:\\x", "NT_TMUX_SESSION=old"});
  EXPECT_EQ(prepare_session_env(wsl, "nt-1", "codex", true),
            (std::vector<std::string>{"NT_TMUX_SESSION=nt-1", "WSLENV=NT_TMUX_SESSION/w",
                                      "CODEX_HOME=/home/u/.codex"}));
  // A codex home that is already a Linux path is left alone and not passed with "-e".
  Env wsl_kept({"HOME=/home/u", "WSL_DISTRO_NAME=x", "CODEX_HOME=/srv/c"});
  EXPECT_EQ(prepare_session_env(wsl_kept, "nt-2", "codex", true),
            (std::vector<std::string>{"NT_TMUX_SESSION=nt-2", "WSLENV=NT_TMUX_SESSION/w"}));
  // For a tool other than codex only the session name and WSLENV are returned, and CODEX_HOME is
  // not invented even though HOME would allow it.
  Env wsl_claude({"HOME=/home/u", "WSL_DISTRO_NAME=x"});
  EXPECT_EQ(prepare_session_env(wsl_claude, "nt-3", "claude", true).size(), 2u);
  EXPECT_FALSE(wsl_claude.has("CODEX_HOME"));
}

// A match needs a separator, lowercase mnt, a separator, a single letter of either case, another
// separator and at least one more byte. "/mnt/c/x" has exactly 8 bytes and passes, "/mnt/c/" has 7
// and fails. Backslashes work as separators too.
TEST(LauncherToolPath, WindowsDrivePaths) {
  struct Case {
    std::string path;
    bool windows;
  } cases[] = {
      {"/mnt/c/Users/u/AppData/Roaming/npm/codex", true},
      {"/mnt/Z/x", true},
      {"\\mnt\\c\\x", true},
      {"/mnt/c/x", true},
      {"/mnt/c/", false},  // shorter than 8 bytes
      {"/mnt/c", false},
      {"/mnt/cd/x", false},
      {"/mnt/1/x", false},
      {"/home/u/.local/bin/codex", false},
      {"/MNT/c/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_drive_path(c.path), c.windows) << c.path;
}

TEST(LauncherDesktopClient, SplitUrl) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string path;
    // Empty when the URL should parse; otherwise the exact message, and the three fields before it
    // are not looked at.
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:7337/tmux/register", "127.0.0.1", 7337, "/tmux/register", ""},
      {"http://127.0.0.1:7337//tmux/register", "127.0.0.1", 7337, "//tmux/register", ""},
      {"http://localhost/tmux/lookup", "localhost", 80, "/tmux/lookup", ""},
      {"http://example.test", "example.test", 80, "/", ""},
      {"http://h:65535/x", "h", 65535, "/x", ""},
      {"https://127.0.0.1:7337/x", "", 0, "", "only http:// URLs supported"},
      {"HTTP://127.0.0.1:7337/x", "", 0, "", "only http:// URLs supported"},
      {"/tmux/register", "", 0, "", "only http:// URLs supported"},
      {"http://h:/x", "", 0, "", "cannot parse integer from empty string"},
      {"http://h:8a/x", "", 0, "", "invalid digit found in string"},
      {"http://h:-1/x", "", 0, "", "invalid digit found in string"},
      {"http://h:65536/x", "", 0, "", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = split_url(c.url);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is not
      // touched while r holds a value. ASSERT is needed because the next lines dereference r.
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->path, c.path);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
}

// Content-Length counts bytes, not characters: the body shows nine characters, but é takes two
// bytes in UTF-8, which makes 10. The Host header names the port even when it is the default 80.
TEST(LauncherDesktopClient, RequestBytes) {
  EXPECT_EQ(build_request({"localhost", 80, "//tmux/register"}, "{\"a\":\"é\"}"),
            "POST //tmux/register HTTP/1.1\r\nHost: localhost:80\r\nContent-Type: application/json\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\n{\"a\":\"é\"}");
}

// Success means a status from 200 to 299, with 199 and 300 as the neighbours that fail. The body
// is all that follows the first blank line, so a later blank line belongs to it, and a reply
// without a blank line has an empty body. Runs of spaces in the status line are tolerated. A
// failure reports the status line without its line ending, or "no response" for an empty reply.
TEST(LauncherDesktopClient, ReadReply) {
  struct Case {
    std::string reply;
    bool ok;
    std::string text;  // body, or the error
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", true, "{}"},
      {"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n", true, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"HTTP/1.1 299 X\r\n\r\nbody\r\n\r\nmore", true, "body\r\n\r\nmore"},
      {"HTTP/1.1  200   OK\n\r\n\r\nb", true, "b"},
      {"HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n\r\n", false,
       "HTTP/1.1 500 Internal Server Error"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", false, "HTTP/1.1 404 Not Found"},
      {"HTTP/1.1 199 Early\r\n\r\n", false, "HTTP/1.1 199 Early"},
      {"HTTP/1.1 300 Multiple Choices\r\n\r\n", false, "HTTP/1.1 300 Multiple Choices"},
      {"HTTP/1.1 2OO OK\r\n\r\n", false, "HTTP/1.1 2OO OK"},
      {"garbage", false, "garbage"},
      {"", false, "no response"},
  };
  for (const auto& c : cases) {
    auto r = read_reply(c.reply);
    // This has to stop the test on a mismatch, since the next line reads either the value or the
    // error depending on c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.reply;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.reply;
  }
}

// The reply is searched as text, not parsed as JSON: the value runs from its opening quote to the
// very next quote. For a\"b that gives a followed by a backslash, as escapes are not decoded.
// White space around the colon is allowed. A number, null, an empty string or a missing closing
// quote all give no id.
TEST(LauncherDesktopClient, FindAiSessionId) {
  struct Case {
    std::string reply;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"ai_session_id":"S1","found":true,"tool":"claude"})", "S1"},
      {R"({"ai_session_id" :  "a\"b","found":true})", "a\\"},
      {"{\"ai_session_id\":\n\t\"x-1\"}", "x-1"},
      {R"({"found":false})", std::nullopt},
      {R"({"ai_session_id":"","found":true})", std::nullopt},
      {R"({"ai_session_id":42,"found":true})", std::nullopt},
      {R"({"ai_session_id":null})", std::nullopt},
      {R"({"ai_session_id":"unterminated)", std::nullopt},
      {R"({"ai_session_id")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_ai_session_id(c.reply), c.id) << c.reply;
}

// The bodies are compared as whole strings, so the order of the keys is fixed as well as their
// values.
TEST(LauncherDesktopClient, RegisterAndLookupBodies) {
  LauncherInfo info;
  info.pid = 4242;
  info.parent_pid = 100;
  info.pid_chain = {4242, 100, 50};
  info.tty = "/dev/pts/1";
  info.term_program = "WezTerm";
  info.terminal_app = "WezTerm";
  EXPECT_EQ(register_body("nt-0000abcd", "claude", "/home/u/my \"proj\"", info),
            R"({"tmux_name":"nt-0000abcd","tool":"claude","cwd":"/home/u/my \"proj\"","launcher_pid":4242,)"
            R"("launcher_parent_pid":100,"launcher_tty":"/dev/pts/1","launcher_term_program":"WezTerm",)"
            R"("launcher_bundle_id":null,"launcher_terminal_app":"WezTerm","launcher_terminal_pid":null,)"
            R"("launcher_pid_chain":[4242,100,50],"launcher_terminal_hwnd":null})");
  // Only the pid and its chain are filled in here. Fields that are unset must appear as null
  // rather than be left out, so the set of keys is the same as in the full body above.
  LauncherInfo bare;
  bare.pid = 7;
  bare.pid_chain = {7};
  EXPECT_EQ(register_body("n", "t", ".", bare),
            R"({"tmux_name":"n","tool":"t","cwd":".","launcher_pid":7,"launcher_parent_pid":null,)"
            R"("launcher_tty":null,"launcher_term_program":null,"launcher_bundle_id":null,)"
            R"("launcher_terminal_app":null,"launcher_terminal_pid":null,"launcher_pid_chain":[7],)"
            R"("launcher_terminal_hwnd":null})");
  EXPECT_EQ(lookup_body("nt-0000abcd"), R"({"tmux_name":"nt-0000abcd"})");
}

// A value that is set is taken exactly as it stands: spaces and the trailing slash stay, and an
// empty value does not fall back to the default. The default is used when the variable is unset or
// is not valid UTF-8.
TEST(LauncherDesktopClient, ServerBase) {
  EXPECT_EQ(server_base(Env()), "http://127.0.0.1:7337");
  EXPECT_EQ(server_base(Env({"NIMBET_SERVER= http://x:1/ "})), " http://x:1/ ");
  EXPECT_EQ(server_base(Env({"NIMBET_SERVER="})), "");
  EXPECT_EQ(server_base(Env({"NIMBET_SERVER=\xff"})), "http://127.0.0.1:7337");
}

namespace {

// A scripted process table for `ps`: pid -> (ppid, tty, comm, exe); absent fields fail the query.
struct FakePs {
  struct Proc {
    std::optional<std::string> ppid, tty, comm, exe;
  };
  // The query reads this table at each call, so a test can edit an entry between two collections
  // and keep the same FakePs.
  std::map<uint32_t, Proc> table;
  // Each question as "field:pid", in the order asked. It is recorded before the table is searched,
  // so failed questions count too.
  std::vector<std::string> calls;
  // The returned closure holds a pointer to this object, which must therefore stay alive and in
  // place for as long as the query is used.
  PsQuery query() {
    return [this](std::string_view field, uint32_t pid) -> std::optional<std::string> {
      calls.push_back(std::string(field) + ":" + std::to_string(pid));
      auto it = table.find(pid);
      if (it == table.end()) return std::nullopt;
      if (field == "ppid") return it->second.ppid;
      if (field == "tty") return it->second.tty;
      if (field == "comm") return it->second.comm;
      if (field == "exe") return it->second.exe;
      return std::nullopt;
    };
  }
};

}  // namespace

// The walk starts with the launcher's own pid and adds each parent until the parent is 0, 1 or the
// process itself, or cannot be read as a pid. A parent is added before it is queried: with only 10
// -> 20 in the table, the result is 10, 20 although 20 is unknown.
TEST(LauncherInfoTest, PidChainStops) {
  struct Case {
    std::map<uint32_t, FakePs::Proc> table;
    std::vector<uint32_t> chain;
  } cases[] = {
      {{{10, {"20"}}, {20, {"30"}}, {30, {"1"}}}, {10, 20, 30}},
      {{{10, {"20"}}, {20, {"0"}}}, {10, 20}},
      {{{10, {"20"}}, {20, {"20"}}}, {10, 20}},
      {{{10, {"20"}}}, {10, 20}},
      {{{10, {"x"}}}, {10}},
      {{{10, {"-5"}}}, {10}},
      {{}, {10}},
      // A loop longer than one step still ends at eight entries.
      {{{10, {"11"}}, {11, {"10"}}}, {10, 11, 10, 11, 10, 11, 10, 11}},
      {{{10, {"11"}}, {11, {"12"}}, {12, {"13"}}, {13, {"14"}}, {14, {"15"}}, {15, {"16"}},
        {16, {"17"}}, {17, {"18"}}, {18, {"19"}}},
       {10, 11, 12, 13, 14, 15, 16, 17}},
  };
  for (auto& c : cases) {
    // The braces fill the members in order, the table and then an empty call list, so no case sees
    // another's calls.
    FakePs ps{c.table, {}};
    EXPECT_EQ(launcher_pid_chain(10, ps.query()), c.chain);
  }
}

TEST(LauncherInfoTest, TerminalFromAncestorsAndEnvironment) {
  FakePs ps;
  ps.table = {{500, {"400", "pts/3", "nimbet-run"}},
              {400, {"300", "pts/3", "bash"}},
              {300, {"200", "?", "/usr/bin/KITTY"}},
              {200, {"1", "?", "systemd"}}};
  // The walk goes 500, 400, 300, 200 and stops before pid 1. At 300 the comm "/usr/bin/KITTY"
  // loses its directory and is recognised despite the capitals, but it is reported with them.
  auto info = collect_launcher_info(500, Env({"TERM_PROGRAM=WezTerm"}), ps.query());
  EXPECT_EQ(info.pid, 500u);
  EXPECT_EQ(info.parent_pid, 400u);
  EXPECT_EQ(info.pid_chain, (std::vector<uint32_t>{500, 400, 300, 200}));
  EXPECT_EQ(info.tty, "pts/3");
  EXPECT_EQ(info.terminal_app, "KITTY");
  EXPECT_EQ(info.terminal_pid, 300u);
  // TERM_PROGRAM is still passed on as it was, although the ancestor and not the variable decided
  // terminal_app.
  EXPECT_EQ(info.term_program, "WezTerm");
  EXPECT_FALSE(info.terminal_hwnd);
  // Each question goes to ps once, though the parent's chain repeats the launcher's.
  EXPECT_EQ(std::set<std::string>(ps.calls.begin(), ps.calls.end()).size(), ps.calls.size());

  // No recognised ancestor: the environment names the terminal, without a pid.
  ps.table[300].comm = "sshd";
  // The bundle identifier is set but empty, which must count as absent, as the check on bundle_id
  // below shows.
  info = collect_launcher_info(500, Env({"TERM_PROGRAM=WezTerm", "__CFBundleIdentifier="}), ps.query());
  EXPECT_EQ(info.terminal_app, "WezTerm");
  EXPECT_FALSE(info.terminal_pid);
  EXPECT_FALSE(info.bundle_id);

  // A failing comm query for one ancestor moves on to the next.
  ps.table[400].comm.reset();
  ps.table[300].comm = "alacritty";
  // With an empty environment the name can only come from an ancestor, so the fallback cannot hide
  // a walk that gave up at 400.
  info = collect_launcher_info(500, Env(), ps.query());
  EXPECT_EQ(info.terminal_app, "alacritty");
  EXPECT_EQ(info.terminal_pid, 300u);
}

// What `ps` says of the terminal that started the launcher's shell on a Linux desktop.
TEST(LauncherInfoTest, LinuxTerminals) {
  struct Case {
    // The last field is the expected name; none means that no ancestor is recognised as a
    // terminal.
    std::optional<std::string> comm, exe, reported;
  };
  // A comm that is cut short or generic is settled by the file name of exe, after removing a "
  // (deleted)" suffix. A recognised comm wins over exe, otherwise terminator would be judged by
  // its Python interpreter. Both "gnome-terminal-" and "x-terminal-emul" are exactly 15 bytes
  // long.
  const std::vector<Case> cases = {
      {"gnome-terminal-", "/usr/libexec/gnome-terminal-server", "gnome-terminal-server"},  // comm is cut at 15 bytes
      {"gnome-terminal-", "/usr/libexec/gnome-terminal-server (deleted)", "gnome-terminal-server"},  // upgraded
      {"konsole", "/usr/bin/konsole", "konsole"},
      {"xfce4-terminal", "/usr/bin/xfce4-terminal", "xfce4-terminal"},
      {"xterm", "/usr/bin/xterm", "xterm"},
      {"tilix", "/usr/bin/tilix", "tilix"},
      {"terminator", "/usr/bin/python3.11", "terminator"},
      {"foot", "/usr/bin/foot", "foot"},
      {"kitty", "/usr/lib/kitty/bin/kitty", "kitty"},
      {"alacritty", "/usr/bin/alacritty", "alacritty"},
      {"wezterm-gui", "/usr/bin/wezterm-gui", "wezterm-gui"},
      {"ghostty", "/usr/bin/ghostty", "ghostty"},
      {"x-terminal-emul", "/usr/bin/xterm", "xterm"},  // the Debian alternative names its real program
      {"x-terminal-emul", std::nullopt, std::nullopt},  // another user's process: exe unreadable
      {"x-terminal-emul", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    FakePs ps;
    ps.table = {{500, {"400", "pts/3", "nimbet-run", "/usr/bin/nimbet-run"}},
                {400, {"300", "pts/3", "bash", "/usr/bin/bash"}},
                {300, {"1", "?", c.comm, c.exe}}};
    const auto info = collect_launcher_info(500, Env(), ps.query());
    EXPECT_EQ(info.terminal_app, c.reported) << c.comm.value_or("-") << " " << c.exe.value_or("-");
    // Name and pid go together: the pid is set exactly when a name was found.
    EXPECT_EQ(info.terminal_pid, c.reported ? std::optional<uint32_t>(300) : std::nullopt);
  }
}

// ps prints a question mark, or two on some systems, for a process without a terminal. These and
// an empty answer must become an unset tty, not a device name.
TEST(LauncherInfoTest, TtyAbsentForced) {
  for (std::string tty : {"?", "??", ""}) {
    FakePs ps;
    ps.table = {{500, {"1", tty, "x"}}};
    EXPECT_FALSE(collect_launcher_info(500, Env(), ps.query()).tty) << tty;
  }
}

// Nothing here depends on ps succeeding: the chain still holds the launcher's own pid, and the
// terminal name comes from the environment.
TEST(LauncherInfoTest, WithoutPs) {
  FakePs ps;  // every query fails
  auto info = collect_launcher_info(77, Env({"TERM_PROGRAM=vscode"}), ps.query());
  EXPECT_FALSE(info.parent_pid);
  EXPECT_FALSE(info.tty);
  EXPECT_FALSE(info.terminal_pid);
  EXPECT_EQ(info.pid_chain, (std::vector<uint32_t>{77}));
  EXPECT_EQ(info.terminal_app, "Code");
}

// Either variable alone is enough, and the result is the application's name, not the variable's
// text: "vscode" gives "Code". TERM_PROGRAM has to match as a whole, so "tabby2" is unknown, and
// unknown values give none instead of being passed through.
TEST(LauncherInfoTest, TerminalAppRules) {
  struct Case {
    std::optional<std::string> term, bundle, app;
  } cases[] = {
      {"Tabby", std::nullopt, "Tabby"},
      {std::nullopt, "ORG.TABBY", "Tabby"},
      {"Apple_Terminal", std::nullopt, "Terminal"},
      {std::nullopt, "com.apple.Terminal", "Terminal"},
      {"iTerm.app", std::nullopt, "iTerm2"},
      {std::nullopt, "com.googlecode.iterm2", "iTerm2"},
      {"WarpTerminal", std::nullopt, "Warp"},
      {"WezTerm", std::nullopt, "WezTerm"},
      {"vscode", std::nullopt, "Code"},
      {std::nullopt, "com.microsoft.VSCode", "Code"},
      {"tabby2", std::nullopt, std::nullopt},
      {"xterm", "com.example", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_app_from_env(c.term, c.bundle), c.app) << c.term.value_or("-");
}

// The generated name is only the eight lowercase hex digits, without a prefix.
TEST(LauncherFlow, SessionNameAndTmuxArgv) {
  auto a = new_session_name(), b = new_session_name();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // Every variable gets its own "-e", and the directory with a space stays one element because no
  // shell splits the list. Only the path of the environment file appears, not its contents. The
  // "--" keeps the agent's own options, such as --resume, from being read as options of
  // nimbet-run.
  EXPECT_EQ(tmux_new_session_argv("nt-1", {"NT_TMUX_SESSION=nt-1", "WSLENV=NT_TMUX_SESSION/w"}, "/w d",
                                  "/bin/nimbet-run", "/run/x/env", "claude", {"--resume", "X"}),
            (std::vector<std::string>{"tmux", "new-session", "-A", "-s", "nt-1", "-e", "NT_TMUX_SESSION=nt-1", "-e",
                                      "WSLENV=NT_TMUX_SESSION/w", "-c", "/w d", "/bin/nimbet-run", "--nt-exec-env",
                                      "/run/x/env", "--", "claude", "--resume", "X"}));
}
