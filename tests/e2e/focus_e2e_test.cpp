// The terminal focus commands of `nimbet --headless`, as call lines, for sessions that a
// launcher registration (terminal app "Code") and hook events with live pids made known;
// a fake `code` on PATH records the arguments it gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fakes/child_process.h"
#include "fakes/http_client.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";

// A file that read_file gives no value for reads as empty, so a missing record or log shows up as
// a failed comparison with its text rather than an exception.
std::string slurp(const fs::path& p) { return nimbet::files::read_file(p).value_or(""); }

// Returns -1 when no reply came, which can't equal the expected 200, so a dead server and a
// refused request both fail the caller's check. The port is fixed, so the caller must hold
// Port7337Lock.
int post(const std::string& path, const std::string& body) {
  auto reply = http_exchange(7337, build_request({.path = path, .body = body}));
  return reply ? reply->status : -1;
}

}  // namespace

TEST(FocusEndToEnd, EditorCommandLineThenNoWayToFocus) {
  TempDir home, data, tmux_dir, bin, project_a, project_b;
  const fs::path code = bin.path() / "code";
  const fs::path argv_file = bin.path() / "code.argv";
  // Each argument goes on its own line in angle brackets, so a split or merged argument would
  // show. The single > empties the record on each run, leaving only the latest call. The stream is
  // a temporary that closes at the end of this statement, so the script is complete before
  // anything runs it. The word "opened" goes to the script's own standard output for a later
  // check.
  std::ofstream(code) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '" << argv_file.string()
                      << "'\necho opened\n";
  fs::permissions(code, fs::perms::owner_all);
  // Live agent processes for the sessions.
  Child agent_a({.argv = {"/bin/sleep", "600"}});
  Child agent_b({.argv = {"/bin/sleep", "600"}});

  // Declared before the program's Child, so it is destroyed after it and the port stays reserved
  // for the program's whole life.
  Port7337Lock port_lock;
  // The fake's folder comes first on PATH so that it wins over an installed editor. DISPLAY is
  // removed so raising a window must fail, which leads to the command line. NT_DEBUG_LOG is set,
  // though empty, because the waits on standard error below need diagnostic lines.
  Child nimbet({.argv = {kNimbet, "--headless"},
                .env_set = {{"HOME", home.str()},
                            {"XDG_DATA_HOME", data.str()}, {"NT_DEBUG_LOG", ""},
                            {"TMUX_TMPDIR", tmux_dir.str()},
                            {"PATH", bin.str() + ":" + std::string(std::getenv("PATH"))}},
                .env_unset = {"TMUX", "TMUX_PANE", "DISPLAY"},
                .keep_stdin_open = true});
  ASSERT_TRUE(nimbet.wait_for_err("HTTP server bound on 127.0.0.1:7337")) << nimbet.err_so_far();

  struct Agent {
    std::string session, tmux_name, cwd;
    pid_t pid;
  } agents[] = {{"A", "nt-0000aaaa", project_a.str(), agent_a.pid()},
                {"B", "nt-0000bbbb", project_b.str(), agent_b.pid()}};
  // The tmux name joins the two requests: the registration ties it to "Code", and the hook event
  // then carries the same name along with the session and the live pid.
  for (const auto& a : agents) {
    ASSERT_EQ(post("/tmux/register", nlohmann::json{{"tmux_name", a.tmux_name},
                                                    {"tool", "claude"},
                                                    {"cwd", a.cwd},
                                                    {"launcher_terminal_app", "Code"}}
                                         .dump()),
              200);
    ASSERT_EQ(post("/state", nlohmann::json{{"source", "claude"},
                                            {"event", "PreToolUse"},
                                            {"session_id", a.session},
                                            {"cwd", a.cwd},
                                            {"pid", a.pid},
                                            {"nt_tmux_session", a.tmux_name}}
                                 .dump()),
              200);
    // A 200 alone doesn't show that the session has its terminal app yet, so wait for this line
    // before listing or focusing.
    ASSERT_TRUE(nimbet.wait_for_err("[state_engine] applied launcher terminal meta session=" + a.session))
        << nimbet.err_so_far();
  }

  nimbet.write_stdin(R"({"id":1,"cmd":"list_active_terminals","args":{}})" "\n");
  auto line = nimbet.wait_for_line(R"("id":1)");
  ASSERT_TRUE(line) << nimbet.out_so_far();
  // An error reply has no "ok", which reads here as null with size 0 and stops at the size check.
  auto listed = nlohmann::json::parse(*line)["ok"];
  ASSERT_EQ(listed.size(), 2u) << *line;
  for (const auto& t : listed) {
    EXPECT_EQ(t["terminal_app"], "Code");
    EXPECT_EQ(t["state"], "working");
    // The short form is the last path component: /tmp/abc gives abc.
    EXPECT_EQ(t["cwd_short"], fs::path(t["cwd"].get<std::string>()).filename().string());
  }
  nimbet.write_stdin(R"({"id":2,"cmd":"single_window_focus_status","args":{}})" "\n");
  line = nimbet.wait_for_line(R"("id":2)");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"id":2,"ok":{"platform":"other","supported":false,"permission_granted":false,"enabled":false,)"
            R"("stored":false}})");

  // No window here: the editor's command line brings the folder forward.
  nimbet.write_stdin(R"({"id":3,"cmd":"focus_terminal_by_pid","args":{"pid":)" + std::to_string(agent_a.pid()) +
                     "}}\n");
  line = nimbet.wait_for_line(R"("id":3)");
  ASSERT_TRUE(line) << nimbet.out_so_far();
  EXPECT_EQ(*line, R"({"id":3,"ok":null})");
  // Exactly two arguments in this order: for a folder /tmp/abc the record is <--reuse-window>,
  // then </tmp/abc>.
  EXPECT_EQ(slurp(argv_file), "<--reuse-window>\n<" + project_a.str() + ">\n");
  EXPECT_EQ(nimbet.out_so_far().find("opened"), std::string::npos);  // the tool's output stays off the call lines

  // Without the tool: the error names why the window could not be raised either.
  fs::remove(code);
  nimbet.write_stdin(R"({"id":4,"cmd":"focus_terminal_by_pid","args":{"pid":)" + std::to_string(agent_b.pid()) +
                     "}}\n");
  line = nimbet.wait_for_line(R"("id":4)");
  ASSERT_TRUE(line);
  // The second literal needs the x delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(*line,
            R"({"id":4,"error":"could not raise a window of Code (X11 focus failed: )"
            R"x(listing the X11 windows: no X display (nimbet runs headless))"})x");

  const std::string log = slurp(data.path() / "com.nimbet.desktop" / "app.log");
  EXPECT_NE(log.find(R"x("source":"focus","message":"✓ via IDE CLI (Code --reuse-window )x" + project_a.str() +
                     R"x() — siblings preserved"})x"),
            std::string::npos)
      << log;
  // Quotes inside a message are escaped in the log, so the backslash is part of the expected text.
  // The match stops before the folder, which differs from run to run.
  EXPECT_NE(log.find(R"("message":"click -> picked session id=A state=Working src=claude cwd=Some(\")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(terminal_app=Some(\"Code\") terminal_pid=)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("level":"error","source":"focus","message":"focus failed: could not raise a window of Code )"
                     R"((X11 focus failed: )"),
            std::string::npos)
      << log;
}
