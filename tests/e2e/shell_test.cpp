/*
 * Runs the program headless as a child process and checks it from outside: JSON command lines go
 * in on stdin, replies and events come back on stdout, and progress and errors show on stderr. The
 * tests hold the port lock, wait for the running line before they send anything, and stop the
 * program with SIGTERM. The exception is the start that must fail by itself. Files are read after
 * the exit, when the program can no longer change them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HeadlessShell, CallLinesGetEventsRepliesAndLogLines) {
  // Declared first and so destroyed last: the port lock is held until the child object is gone.
  Port7337Lock port_lock;
  Folders f;
  Child c(f.options());
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();

  c.write_stdin("{\"id\":1,\"cmd\":\"debug_frontend_log\",\"args\":{\"msg\":\"hi 你好\"}}\n");
  auto event = c.wait_for_line("\"log:entry\"");
  ASSERT_TRUE(event) << c.out_so_far();
  auto ev = nlohmann::json::parse(*event);
  EXPECT_EQ(ev["window"], "panel");
  EXPECT_EQ(ev["payload"]["level"], "info");
  EXPECT_EQ(ev["payload"]["source"], "frontend");
  EXPECT_EQ(ev["payload"]["message"], "hi 你好");
  const std::string stamp = ev["payload"]["timestamp"];
  // The last six characters are the zone offset; a stamp shorter than six would make substr throw.
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+08:00");
  EXPECT_TRUE(c.wait_for_line("{\"id\":1,\"ok\":null}"));

  c.write_stdin("{\"id\":\"s\",\"cmd\":\"get_tool_stats\",\"args\":{\"days\":7}}\n");
  EXPECT_TRUE(c.wait_for_line("{\"id\":\"s\",\"ok\":[]}")) << c.out_so_far();
  // The trailing space counts as part of the name, hence the two spaces before "not found" in the
  // reply.
  c.write_stdin("{\"id\":3,\"cmd\":\"get_tool_stats \",\"args\":{\"days\":7}}\n");
  EXPECT_TRUE(c.wait_for_line("{\"id\":3,\"error\":\"Command get_tool_stats  not found\"}")) << c.out_so_far();
  c.write_stdin("{\"id\":4,\"cmd\":\"get_daily_stats\",\"args\":{\"days\":1.5}}\n");
  EXPECT_TRUE(c.wait_for_line(
      "{\"id\":4,\"error\":\"invalid args `days` for command `get_daily_stats`: invalid type: floating point `1.5`, "
      "expected u32\"}"))
      << c.out_so_far();

  // The end of input stops the reader, not the program.
  c.close_stdin();
  // The shutdown line must stay away for 300 ms after the input closes; the SIGTERM below then
  // ends the program with code 0.
  EXPECT_FALSE(c.wait_for_err("shutting down", std::chrono::milliseconds(300)));
  c.signal(SIGTERM);
  auto r = c.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::string log = slurp(f.app_dir() / "app.log");
  // The file must hold this one entry and nothing else, with the same timestamp as the event and
  // the Chinese text unescaped.
  EXPECT_EQ(log, "{\"timestamp\":\"" + stamp + "\",\"level\":\"info\",\"source\":\"frontend\",\"message\":\"hi 你好\"}\n");
  EXPECT_TRUE(fs::exists(f.app_dir() / "stats.db"));
  EXPECT_FALSE(fs::exists(f.app_dir() / "logs"));  // no NT_DEBUG_LOG, no file logger
  EXPECT_TRUE(fs::is_empty(f.cwd.path()));
}

TEST(HeadlessShell, AStatsFileThatIsNoDatabaseStopsStartUp) {
  Port7337Lock port_lock;
  Folders f;
  fs::create_directories(f.app_dir());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // program starts.
  std::ofstream(f.app_dir() / "stats.db") << "just some text\n";
  auto o = f.options();
  o.keep_stdin_open = false;
  auto r = run(o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Failed to setup app: Failed to open stats database: file is not a database"), std::string::npos)
      << r.err;
  // A failed open must leave the file as it was, not replace it with a new database.
  EXPECT_EQ(slurp(f.app_dir() / "stats.db"), "just some text\n");
}

TEST(HeadlessShell, DebugLogSwitchedOnByAnEmptyValue) {
  Port7337Lock port_lock;
  Folders f;
  Child c(f.options({{"NT_DEBUG_LOG", ""}}));
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.signal(SIGTERM);
  auto r = c.wait();
  EXPECT_EQ(r.exit_code, 0);
  const auto file = f.app_dir() / "logs" / "nimbet.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(slurp(file).find("running (headless)"), std::string::npos);
}

TEST(HeadlessShell, WithoutDataOrProfileFoldersEverythingLandsUnderTheWorkingFolder) {
  Port7337Lock port_lock;
  Folders f;
  Child c(f.options({}, {"HOME", "XDG_DATA_HOME"}));
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.write_stdin("{\"id\":1,\"cmd\":\"debug_frontend_log\",\"args\":{\"msg\":\"here\"}}\n");
  // The reply is awaited before the signal, so the command has been answered before the shutdown
  // begins.
  ASSERT_TRUE(c.wait_for_line("{\"id\":1,\"ok\":null}"));
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 0);
  EXPECT_TRUE(fs::exists(f.cwd.path() / "com.nimbet.desktop" / "app.log"));
  EXPECT_TRUE(fs::exists(f.cwd.path() / "com.nimbet.desktop" / "stats.db"));
  EXPECT_TRUE(fs::is_directory(f.cwd.path() / ".nimbet" / "sessions"));
}

TEST(HeadlessShell, PairingCommandsOnAFreshInstall) {
  Port7337Lock port_lock;
  Folders f;
  Child c(f.options());
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.write_stdin("{\"id\":1,\"cmd\":\"pair_status\",\"args\":{}}\n");
  EXPECT_TRUE(c.wait_for_line(
      R"({"id":1,"ok":{"has_secret":false,"pending_code":null,"pending_pair_handshake":false}})"))
      << c.out_so_far();
  // The spaces around the code are dropped: the next pair_status shows "123456".
  c.write_stdin("{\"id\":2,\"cmd\":\"pair_submit_code\",\"args\":{\"code\":\" 123456 \"}}\n");
  EXPECT_TRUE(c.wait_for_line(R"({"id":2,"ok":null})")) << c.out_so_far();
  c.write_stdin("{\"id\":3,\"cmd\":\"pair_status\",\"args\":{}}\n");
  EXPECT_TRUE(c.wait_for_line(
      R"({"id":3,"ok":{"has_secret":false,"pending_code":"123456","pending_pair_handshake":false}})"))
      << c.out_so_far();
  // Six characters are not enough, they must all be digits.
  c.write_stdin("{\"id\":4,\"cmd\":\"pair_submit_code\",\"args\":{\"code\":\"12a456\"}}\n");
  EXPECT_TRUE(c.wait_for_line(R"({"id":4,"error":"Code must be 6 digits"})")) << c.out_so_far();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait().exit_code, 0);
}
