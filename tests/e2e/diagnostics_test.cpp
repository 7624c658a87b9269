// Diagnostic lines of `nimbet --headless` exist only when NT_DEBUG_LOG asks for them: without
// it the conversation that hook events carry reaches no output stream as a log line and no file
// but the session history and the activity log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "core/files.h"
#include "e2e/folders.h"
#include "e2e/marked_events.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/stand_in_opener.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

struct MarkedRun {
  ChildResult result;
  std::vector<std::string> files;  // files of the data folder holding the marker
};

MarkedRun run_with_marked_events(const Folders& f, std::map<std::string, std::string> env) {
  Port7337Lock port_lock;
  Child c(f.options(std::move(env)));
  EXPECT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  EXPECT_EQ(send_marked_events(f.home.path(), f.cwd.path()), "");
  // The reply's state change is the last thing the events cause.
  EXPECT_TRUE(c.wait_for_line(R"("state":"done")")) << c.out_so_far();
  c.signal(SIGTERM);
  MarkedRun r{c.wait(), {}};
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  r.files = files_with_marker(f.app_dir());
  return r;
}

bool only_history_and_activity(const std::vector<std::string>& files) {
  for (const auto& name : files) {
    if (!name.starts_with("history/") && !name.starts_with("app.log")) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

}  // namespace

TEST(Diagnostics, WithoutTheVariableNoConversationTextInLinesOrFiles) {
  Folders f;
  const MarkedRun r = run_with_marked_events(f, {});
  // Standard error: the start line, then warnings or errors only, none with the marker.
  EXPECT_EQ(r.result.err.find(kMarker), std::string::npos) << r.result.err;
  std::istringstream err(r.result.err);
  for (std::string line; std::getline(err, line);) {
    const bool notice = line == "nimbet 0.1.0 running (headless)";
    EXPECT_TRUE(notice || line.find(" warning ") != std::string::npos || line.find(" error ") != std::string::npos)
        << line;
  }
  // Standard output holds the windows' events only; the marker is in them as the windows show it.
  std::istringstream out(r.result.out);
  for (std::string line; std::getline(out, line);) EXPECT_EQ(line.rfind("{\"event\":", 0), 0u) << line;
  EXPECT_TRUE(only_history_and_activity(r.files)) << joined(r.files);
  EXPECT_FALSE(r.files.empty());  // the history and the activity log do keep it
  EXPECT_FALSE(fs::exists(f.app_dir() / "logs"));
}

TEST(Diagnostics, WithTheVariableChainLinesOnStandardErrorAndInTheLogFile) {
  Folders f;
  const MarkedRun r = run_with_marked_events(f, {{"NT_DEBUG_LOG", ""}});
  const std::string file = nimbet::files::read_file(f.app_dir() / "logs" / "nimbet.log").value_or("");
  for (const std::string& where : {r.result.err, file}) {
    EXPECT_NE(where.find("[CHAIN] post_state: event=UserPromptSubmit"), std::string::npos) << where;
    EXPECT_NE(where.find(std::string("[CHAIN] post_state: transcript message role=assistant id=a1 text=transcript reply ") +
                         kMarker),
              std::string::npos)
        << where;
  }
  std::istringstream out(r.result.out);
  for (std::string line; std::getline(out, line);) EXPECT_EQ(line.rfind("{\"event\":", 0), 0u) << line;
}

// A file manager that stays open (xdg-open runs one in the foreground on desktops it does not
// know) holds neither the commands nor the program's exit.
TEST(Diagnostics, AFileManagerThatStaysOpenHoldsNothing) {
  Folders f;
  TempDir hold_dir;
  const fs::path hold = hold_dir.path() / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // Tells its pid, closes the report, then stays until the test lets it go.
  StandInOpener opener("echo $$\nexec >&-\nread x < '" + hold.string() + "'");
  Port7337Lock port_lock;
  Child c(f.options({{"PATH", opener.path_env()}}));
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.write_stdin(R"({"id":1,"cmd":"open_log_directory","args":{}})" "\n");
  const bool answered = c.wait_for_line(R"({"id":1,"ok":null})").has_value();
  pid_t pid = 0;
  std::istringstream(opener.read_report()) >> pid;  // the stand-in runs either way
  c.write_stdin(R"({"id":2,"cmd":"log_read_history","args":{"offset":0,"count":5}})" "\n");
  const bool other_answered = c.wait_for_line(R"({"id":2,"ok":)").has_value();
  c.signal(SIGTERM);
  const ChildResult r = c.wait();
  const bool still_open = ::kill(pid, 0) == 0;
  ::close(::open(hold.c_str(), O_WRONLY | O_CLOEXEC));  // its read ends: it exits
  EXPECT_TRUE(answered) << c.out_so_far();
  EXPECT_TRUE(other_answered) << c.out_so_far();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(still_open) << "the stand-in ended before the program did";
}
