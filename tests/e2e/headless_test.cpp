#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "e2e/folders.h"
#include "fakes/child_process.h"
#include "fakes/port_lock.h"
#include "fakes/temp_dir.h"

using namespace nimbet::test;
namespace fs = std::filesystem;

namespace {
const std::string kNimbet = std::string(NIMBET_BIN_DIR) + "/nimbet";
}

TEST(Headless, HelpAndVersionAnswer) {
  auto help = run({.argv = {kNimbet, "--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--headless"), std::string::npos);
  auto version = run({.argv = {kNimbet, "--version"}});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("nimbet ", 0), 0u);
  auto bad = run({.argv = {kNimbet, "--bogus"}});
  EXPECT_EQ(bad.exit_code, 2);
}

TEST(Headless, RunsUntilSigtermAndStaysInsideItsFolders) {
  Port7337Lock port_lock;
  TempDir home, data, cwd;
  Child c({.argv = {kNimbet, "--headless"},
           .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}},
           .env_unset = {"NT_DEBUG_LOG"},
           .cwd = cwd.str()});
  ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
  c.signal(SIGTERM);
  auto r = c.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds only JSON event lines.
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto end = r.out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(r.out.substr(start, 9), "{\"event\":");
    start = end + 1;
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// The phone link's pairing id is made at the first start and kept by the next ones.
TEST(Headless, KeepsItsPairingIdAcrossStarts) {
  Port7337Lock port_lock;
  TempDir home, data;
  const fs::path id_file = data.path() / "com.nimbet.desktop" / "pairing_id.txt";
  auto start_and_stop = [&] {
    Child c({.argv = {kNimbet, "--headless"},
             .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}},
             .env_unset = {"NT_DEBUG_LOG"}});
    ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
    c.signal(SIGTERM);
    auto r = c.wait();
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err;
  };
  auto read_id = [&] {
    std::ifstream in(id_file);
    std::string id;
    std::getline(in, id);
    return id;
  };
  start_and_stop();
  const std::string id = read_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  start_and_stop();
  EXPECT_EQ(read_id(), id);
  EXPECT_FALSE(fs::exists(data.path() / "com.nimbet.desktop" / "pair_secret.bin"));
}

// What may hold prompts or account data is the user's alone: after a fresh start (with the
// diagnostic log on and one hook event taken in), and after a start over files an earlier
// version left readable by others.
TEST(Headless, KeepsItsFilesPrivate) {
  Port7337Lock port_lock;
  Folders f;
  const fs::path nimbet_home = f.home.path() / ".nimbet", app_dir = f.app_dir();
  auto start_and_stop = [&] {
    Child c(f.options({{"NT_DEBUG_LOG", "1"}}));
    ASSERT_TRUE(c.wait_for_err("running (headless)")) << c.err_so_far();
    auto hook = run({.argv = {std::string(NIMBET_BIN_DIR) + "/nimbet-hook", "--source", "claude"},
                     .env_set = {{"HOME", f.home.str()}},
                     .env_unset = {"NIMBET_HOOK_LOG", "NIMBET_SERVER"},
                     .stdin_data = R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"secret"})"});
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait().exit_code, 0);
  };
  // Every folder and file below both folders, with its permission bits.
  auto modes = [&] {
    std::map<std::string, fs::perms> out;
    for (const auto& root : {nimbet_home, app_dir}) {
      out[root.string()] = fs::status(root).permissions();
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_symlink()) out[e.path().string()] = e.status().permissions();
      }
    }
    return out;
  };
  auto expect_private = [&](const char* when) {
    const auto found = modes();
    for (const auto& path : {nimbet_home / "hook.log", app_dir / "app.log", app_dir / "stats.db",
                             app_dir / "logs" / "nimbet.log", app_dir / "pairing_id.txt"}) {
      EXPECT_EQ(found.count(path.string()), 1u) << when << ": no " << path;
    }
    EXPECT_EQ(found.at(nimbet_home.string()), fs::perms(0700)) << when;
    EXPECT_EQ(found.at(app_dir.string()), fs::perms(0700)) << when;
    for (const auto& [path, mode] : found) {
      EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << when << ": " << path;
    }
  };

  start_and_stop();
  expect_private("fresh start");

  // As an earlier version left them: folders 0755, files 0644, and a plugin's log beside.
  std::ofstream(nimbet_home / "pi-hook.log") << "line\n";
  for (const auto& [path, mode] : modes()) {
    fs::permissions(path, fs::is_directory(path) ? fs::perms(0755) : fs::perms(0644));
  }
  start_and_stop();
  expect_private("start over 0644 files");
  EXPECT_EQ(fs::status(nimbet_home / "pi-hook.log").permissions(), fs::perms(0600));
}

// Shutdown tears down what setup built in an order that touches no freed memory (a fault here
// showed only now and then as a crash after SIGTERM).
TEST(Headless, ShutsDownWithoutMemoryErrors) {
  if (!fs::exists("/usr/bin/valgrind")) GTEST_SKIP() << "valgrind is not installed";
  Port7337Lock port_lock;
  TempDir home, data;
  Child c({.argv = {"/usr/bin/valgrind", "--error-exitcode=9", "--leak-check=no", "--quiet", kNimbet, "--headless"},
           .env_set = {{"HOME", home.str()}, {"XDG_DATA_HOME", data.str()}},
           .env_unset = {"NT_DEBUG_LOG"}});
  ASSERT_TRUE(c.wait_for_err("running (headless)", std::chrono::seconds(60))) << c.err_so_far();
  c.signal(SIGTERM);
  auto r = c.wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
