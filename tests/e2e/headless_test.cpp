#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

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
