// The running program's own path, read while its file is replaced or removed underneath it
// (an upgrade in place): always the place it was started from.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
namespace fs = std::filesystem;

TEST(ExecutablePath, AProgramReplacedOrRemovedWhileItRunsKeepsItsPlace) {
  test::TempDir dir;
  const struct Case {
    const char* what;
    const char* name;
    bool replace;  // a new file renamed over it, else the file removed
  } cases[] = {
      {"replaced", "my nimbet", true},
      {"removed", "my nimbet", false},
      {"a name that itself ends so, replaced", "nimbet (deleted)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path program = dir.path() / c.name;
    fs::copy_file(NIMBET_EXE_PATH_PROBE, program, fs::copy_options::overwrite_existing);
    test::Child probe({.argv = {program.string()}, .keep_stdin_open = true});
    probe.write_stdin("?\n");
    ASSERT_TRUE(probe.wait_for_line(program.string())) << probe.out_so_far() << probe.err_so_far();
    if (c.replace) {
      fs::copy_file(NIMBET_EXE_PATH_PROBE, dir.path() / "new");
      fs::rename(dir.path() / "new", program);
    } else {
      fs::remove(program);
    }
    probe.write_stdin("?\n");
    probe.close_stdin();
    const auto done = probe.wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, program.string() + "\n" + program.string() + "\n");
  }
  // The path of a program still in place carries nothing extra.
  const fs::path kept = dir.path() / "nimbet (deleted)";
  const auto done = test::run({.argv = {kept.string()}, .stdin_data = "?\n"});
  EXPECT_EQ(done.out, kept.string() + "\n");
}
