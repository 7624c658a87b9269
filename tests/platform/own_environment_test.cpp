// What the program sets in its environment for its own libraries stays out of every program it
// starts; a value the user set before is theirs, kept here and passed on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fakes/run_awaitable.h"
#include "fakes/stand_in_opener.h"
#include "fakes/temp_dir.h"
#include "platform/own_environment.h"
#include "platform/process_runner.h"
#include "platform/spawn_wait.h"
#include "platform/terminal_launcher.h"

using namespace nimbet;

namespace {

// Prints the two variables as the child sees them.
constexpr const char* kShow = "printf '[%s][%s]' \"${NIMBET_TEST_OURS-unset}\" \"${NIMBET_TEST_USERS-unset}\"";
constexpr const char* kSeen = "[unset][mine]";

TEST(OwnEnvironment, ProgramsWeStartInheritNothingWeSetForOurselves) {
  ::setenv("NIMBET_TEST_USERS", "mine", 1);
  platform::set_own_variable("NIMBET_TEST_OURS", "1");
  platform::set_own_variable("NIMBET_TEST_USERS", "1");
  ASSERT_STREQ(std::getenv("NIMBET_TEST_OURS"), "1");
  ASSERT_STREQ(std::getenv("NIMBET_TEST_USERS"), "mine");

  {
    platform::LinuxProcessRunner runner;
    auto outcome = test::run_awaitable(runner.run({.program = "sh", .args = {"-c", kShow}}));
    EXPECT_EQ(outcome.out, kSeen) << "process runner";
  }
  {
    test::TempDir dir;
    const auto file = dir.path() / "seen";
    auto code = platform::spawn_and_wait("sh", {"-c", std::string(kShow) + " > '" + file.string() + "'"});
    ASSERT_TRUE(code && *code == 0) << "spawn_and_wait";
    std::stringstream seen;
    seen << std::ifstream(file).rdbuf();
    EXPECT_EQ(seen.str(), kSeen) << "spawn_and_wait";
  }
  {
    test::StandInOpener opener(kShow, "child");
    ASSERT_TRUE(platform::spawn_detached((opener.dir() / "child").string(), {}));
    EXPECT_EQ(opener.read_report(), kSeen) << "spawn_detached";
  }
  {
    test::StandInOpener opener(kShow, "terminal");
    platform::LinuxTerminalLauncher terminals;
    const auto program = (opener.dir() / "terminal").string();
    ASSERT_TRUE(terminals.start({program, {program}}));
    EXPECT_EQ(opener.read_report(), kSeen) << "terminal launcher";
  }
}

}  // namespace
