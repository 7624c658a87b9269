// Starting a program detached: its arguments arrive as given, and a failure to start is told
// at once with the system's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/stand_in_opener.h"
#include "fakes/temp_dir.h"
#include "platform/spawn_wait.h"

using namespace nimbet;
namespace fs = std::filesystem;

namespace {

TEST(SpawnDetached, ArgumentsArriveOneEachWithoutAShell) {
  test::StandInOpener opener("for a in \"$@\"; do printf '[%s]' \"$a\"; done", "stand-in");
  ASSERT_TRUE(platform::spawn_detached((opener.dir() / "stand-in").string(), {"a b", "$HOME;|x", ""}));
  EXPECT_EQ(opener.read_report(), "[a b][$HOME;|x][]");
}

TEST(SpawnDetached, AFailureToStartIsToldWithTheSystemsText) {
  test::TempDir dir;
  // A newly created file has no execute permission, whatever its first line says.
  std::ofstream(dir.path() / "plain") << "#!/bin/sh\n";  // not executable
  fs::create_directory(dir.path() / "folder");
  struct Case {
    std::string program;
    std::string error;
  };
  // The first name has no slash and is searched for on PATH; the others are used as paths. The
  // folder fails with the same text as the plain file because Linux refuses to execute anything
  // but a regular file.
  const std::vector<Case> cases{
      {"nimbet-no-such-opener", "No such file or directory"},
      {(dir.path() / "missing").string(), "No such file or directory"},
      {(dir.path() / "plain").string(), "Permission denied"},
      {(dir.path() / "folder").string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto started = platform::spawn_detached(c.program, {"x"});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error(), c.error) << c.program;
  }
}

}  // namespace
