#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesWholeFile) {
  test::TempDir dir;
  const auto p = dir.path() / "a.json";
  ASSERT_TRUE(files::write_atomic(p, "old"));
  ASSERT_TRUE(files::write_atomic(p, "new contents"));
  EXPECT_EQ(*files::read_file(p), "new contents");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Files, FailedWriteLeavesOldFileAndNoTemporary) {
  test::TempDir dir;
  const auto p = dir.path() / "a.json";
  ASSERT_TRUE(files::write_atomic(p, "old"));
  auto st = files::write_atomic(p, "new", [] { return Status(fail("disk full")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "disk full");
  EXPECT_EQ(*files::read_file(p), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Files, AtomicWriteGivesTheModeAskedFor) {
  test::TempDir dir;
  const auto p = dir.path() / "secret";
  auto mode_of = [&] { return fs::status(p).permissions() & fs::perms::all; };
  const auto old_mask = ::umask(022);
  ASSERT_TRUE(files::write_atomic(p, "a"));
  EXPECT_EQ(mode_of(), fs::perms(0644));
  // A replaced file takes the new mode, not the old file's.
  ASSERT_TRUE(files::write_atomic(p, "b", files::kPrivate));
  EXPECT_EQ(mode_of(), fs::perms(0600));
  EXPECT_EQ(*files::read_file(p), "b");
  ::umask(old_mask);
}

TEST(Files, ErrorsNameThePath) {
  test::TempDir dir;
  auto missing = files::read_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("none"), std::string::npos);
  // A folder where the file's folder should be.
  ASSERT_TRUE(files::write_atomic(dir.path() / "f", "x"));
  EXPECT_FALSE(files::write_atomic(dir.path() / "f" / "g.json", "y"));
  EXPECT_FALSE(files::ensure_dir(dir.path() / "f" / "sub"));
  EXPECT_TRUE(files::ensure_dir(dir.path() / "x" / "y"));
}

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
  ManualClock c(1000);
  const auto m0 = c.mono();
  EXPECT_EQ(c.wall_ms(), 1000);
  c.advance_ms(600'000);
  EXPECT_EQ(c.wall_ms(), 601'000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c.mono() - m0).count(), 600);
}
