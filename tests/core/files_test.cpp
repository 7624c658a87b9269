/*
 * Runs the file helpers against real temporary folders and checks what is left on disk: contents,
 * permission bits, links and stray files. Several tests pass write_atomic a hook that runs between
 * filling the temporary file and renaming it, which lets them inject a failure or look at the
 * folder at that moment. The same temporary names then feed the parser that reads a pid out of
 * them and the sweep that deletes files whose writer is gone. A short clock test sits among them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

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
  // One entry means that the temporary file was renamed onto the target and not left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Files, FailedWriteLeavesOldFileAndNoTemporary) {
  test::TempDir dir;
  const auto p = dir.path() / "a.json";
  ASSERT_TRUE(files::write_atomic(p, "old"));
  // The hook fails after the new contents are written but before the rename, so the old file is
  // still in place. Its error must come back word for word.
  auto st = files::write_atomic(p, "new", [] { return Status(fail("disk full")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "disk full");
  EXPECT_EQ(*files::read_file(p), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// A secret replacing a world-readable file is never readable by others: the temporary file
// already has the mode before a byte is written, and the rename brings it along.
TEST(Files, AtomicWriteCreatesTheFileWithItsMode) {
  test::TempDir dir;
  const auto p = dir.path() / "secret.bin";
  ASSERT_TRUE(files::write_atomic(p, "old"));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));  // new: the user's alone
  // Loosened on purpose: a write that merely kept the old mode would end at 0644 and fail the
  // checks below.
  fs::permissions(p, fs::perms(0644));
  // Stays empty if the hook finds no second file, so the comparison with 0600 also proves that the
  // temporary file lives in the target's own folder.
  std::optional<fs::perms> temp_mode;
  ASSERT_TRUE(files::write_atomic(p, "new",
                                  files::AtomicWrite{.mode = fs::perms(0600), .before_rename = [&]() -> Status {
                                                       for (const auto& e : fs::directory_iterator(dir.path())) {
                                                         if (e.path() != p)
                                                           temp_mode = e.status().permissions() & fs::perms::all;
                                                       }
                                                       return {};
                                                     }}));
  EXPECT_EQ(temp_mode, fs::perms(0600));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(*files::read_file(p), "new");
}

// Files that may hold conversation text: whatever was left readable by others is the user's
// alone afterwards, executables stay executable, and what a link leads to is not touched.
TEST(Files, MakePrivateTreeTakesGroupAndOtherPermissions) {
  test::TempDir dir, outside;
  const auto root = dir.path() / "data";
  fs::create_directories(root / "sub" / "deeper");
  const auto target = outside.path() / "elsewhere";
  std::ofstream(target) << "x";
  // If the walk followed the link, this mode would drop to 0600 and the check on the target would
  // notice.
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, root / "link");
  // The result is the old mode with the group and other bits cleared, and no bit is added: 0751
  // becomes 0700, 0644 becomes 0600, and 0400 stays 0400 without gaining owner write.
  const struct {
    fs::path path;
    fs::perms before, after;
  } entries[] = {
      {root, fs::perms(0755), fs::perms(0700)},
      {root / "app.log", fs::perms(0644), fs::perms(0600)},
      {root / "sub", fs::perms(0775), fs::perms(0700)},
      {root / "sub" / "deeper", fs::perms(0751), fs::perms(0700)},
      {root / "sub" / "tool", fs::perms(0755), fs::perms(0700)},
      {root / "sub" / "deeper" / "secret", fs::perms(0400), fs::perms(0400)},
  };
  for (const auto& e : entries) {
    if (!fs::exists(e.path)) std::ofstream(e.path) << "x";
  }
  // Modes are set in a second pass, once every entry exists, because "secret" could not be opened
  // for writing after it became 0400.
  for (const auto& e : entries) fs::permissions(e.path, e.before);
  ASSERT_TRUE(files::make_private_tree(root));
  for (const auto& e : entries) EXPECT_EQ(fs::status(e.path).permissions(), e.after) << e.path;
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_TRUE(fs::is_symlink(root / "link"));

  // A missing root is made, and private from the start; a file in its place is an error.
  ASSERT_TRUE(files::make_private_tree(dir.path() / "new" / "home"));
  EXPECT_EQ(fs::status(dir.path() / "new" / "home").permissions(), fs::perms(0700));
  EXPECT_FALSE(files::make_private_tree(root / "app.log"));
}

TEST(Files, ErrorsNameThePath) {
  test::TempDir dir;
  auto missing = files::read_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("none"), std::string::npos);
  // A folder where the file's folder should be.
  ASSERT_TRUE(files::write_atomic(dir.path() / "f", "x"));
  // "f" is a regular file, so neither a file nor a folder can be made below it. Both helpers must
  // report that as an error.
  EXPECT_FALSE(files::write_atomic(dir.path() / "f" / "g.json", "y"));
  EXPECT_FALSE(files::ensure_dir(dir.path() / "f" / "sub"));
  EXPECT_TRUE(files::ensure_dir(dir.path() / "x" / "y"));
}

// Both clocks move by the same step: 600'000 ms takes the wall clock from 1000 to 601'000 and the
// monotonic one forward by 600 s.
TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
  ManualClock c(1000);
  const auto m0 = c.mono();
  EXPECT_EQ(c.wall_ms(), 1000);
  c.advance_ms(600'000);
  EXPECT_EQ(c.wall_ms(), 601'000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c.mono() - m0).count(), 600);
}

TEST(Files, AtomicWriteKeepsOrSetsTheModeAndFollowsLinks) {
  test::TempDir dir;
  const auto p = dir.path() / "a.json";
  ASSERT_TRUE(files::write_atomic(p, "old"));
  fs::permissions(p, fs::perms(0600));
  // No mode is given, so the replaced file's 0600 carries over to the new one. A given mode, as in
  // the 0755 write below, wins over the old one.
  ASSERT_TRUE(files::write_atomic(p, "new"));
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0600));
  ASSERT_TRUE(files::write_atomic(p, "exe", files::AtomicWrite{.mode = fs::perms(0755)}));
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0755));

  // Following links: the chain stays, its end gets the content (also a missing end).
  const auto link = dir.path() / "link", hop = dir.path() / "hop";
  // Builds the chain link -> hop -> a.json. The first target is relative and so counts from the
  // link's own folder, while the second is an absolute path.
  fs::create_symlink("hop", link);
  fs::create_symlink(p, hop);
  ASSERT_TRUE(files::write_atomic(link, "through", files::AtomicWrite{.follow_links = true}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(hop));
  EXPECT_EQ(*files::read_file(p), "through");
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0755));
  fs::create_symlink("missing", dir.path() / "dangling");
  ASSERT_TRUE(files::write_atomic(dir.path() / "dangling", "made", files::AtomicWrite{.follow_links = true}));
  EXPECT_EQ(*files::read_file(dir.path() / "missing"), "made");
  // A link to itself has no end to write to, so following it must stop with an error instead of
  // going round forever.
  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_FALSE(files::write_atomic(dir.path() / "loop", "x", files::AtomicWrite{.follow_links = true}));
  // Without following, the link itself is replaced.
  ASSERT_TRUE(files::write_atomic(link, "plain"));
  EXPECT_FALSE(fs::is_symlink(link));
  // The earlier target still holds "through", which shows that the last write replaced the link
  // and did not go through it.
  EXPECT_EQ(*files::read_file(p), "through");
}

// The sweep recognises exactly the names write_atomic gives its temporary files.
TEST(Files, AtomicTempWriterReadsThePidOfWriteAtomicsNamesOnly) {
  test::TempDir dir;
  std::optional<std::string> temp;
  // Takes a real name from the writer while the temporary file is the sole entry in the folder. If
  // the naming scheme changes in write_atomic but not in the parser, the pid check below fails.
  ASSERT_TRUE(files::write_atomic(dir.path() / "tool_configs.json", "{}", [&]() -> Status {
    for (const auto& e : fs::directory_iterator(dir.path())) temp = e.path().filename().string();
    return {};
  }));
  ASSERT_TRUE(temp);
  EXPECT_EQ(files::atomic_temp_writer(*temp), static_cast<uint32_t>(::getpid())) << *temp;

  // An accepted name is a dot, the target's name, ".tmp.", the pid, a dot and a second number. The
  // last ".tmp." counts, so ".a.tmp.b.tmp.12.0" gives 12. Pid 0 is refused, and so is 99999999999,
  // which is above the uint32_t maximum of 4294967295.
  const struct {
    const char* name;
    std::optional<uint32_t> pid;
  } cases[] = {
      {".tool_configs.json.tmp.4242.7", 4242},
      {".a.tmp.b.tmp.12.0", 12},
      {"tool_configs.json.tmp.4242.7", std::nullopt},  // not hidden: not ours
      {".tmp.4242.7", std::nullopt},
      {".a.tmp.4242", std::nullopt},
      {".a.tmp.4242.", std::nullopt},
      {".a.tmp.42x.1", std::nullopt},
      {".a.tmp.4242.7.bak", std::nullopt},
      {".a.tmp.0.1", std::nullopt},
      {".a.tmp.99999999999.1", std::nullopt},
      {".a.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(files::atomic_temp_writer(c.name), c.pid) << c.name;
}

TEST(Files, AbandonedTempFilesOfDeadWritersGoOthersStay) {
  test::TempDir dir;
  const fs::path root = dir.path();
  // Returns the path it created, so the lists below make the files and record them in one go.
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  };
  const std::set<uint32_t> live = {100, 200};
  // Listed in sorted order, because the result is sorted and then compared with this vector
  // element by element.
  const std::vector<fs::path> dead = {
      touch(root / ".tool_configs.json.tmp.300.0"),
      touch(root / ".tool_configs.json.tmp.300.1"),
      touch(root / "pets" / "p1" / ".builtin.json.tmp.301.0"),  // two levels down
  };
  const std::vector<fs::path> kept = {
      touch(root / ".tool_configs.json.tmp.100.0"),                  // its writer runs
      touch(root / "pets" / ".active_pet.json.tmp.200.3"),           // its writer runs
      touch(root / "tool_configs.json.tmp.300.0"),                   // not a name of ours
      touch(root / "notes.txt"),
      touch(root / "pets" / "p1" / "frames" / ".f.json.tmp.300.0"),  // below the depth
  };
  fs::create_directories(root / ".d.tmp.300.0");  // a folder, whatever its name
  // The name carries the dead pid 300, yet the entry is a link and not a regular file, so the
  // sweep must leave it alone.
  fs::create_symlink(root / ".tool_configs.json.tmp.100.0", root / ".link.tmp.300.0");

  // With depth 2 the sweep reaches root/pets/p1 but not root/pets/p1/frames. The callback stands
  // in for the process table, so no real pid matters here.
  auto removed = files::remove_abandoned_temp_files(root, 2, [&](uint32_t pid) { return live.contains(pid); });
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, dead);
  for (const auto& p : dead) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(root / ".d.tmp.300.0"));
  EXPECT_TRUE(fs::is_symlink(root / ".link.tmp.300.0"));
  // A missing root gives an empty list and not a failure, even though this callback calls every
  // writer dead.
  EXPECT_TRUE(files::remove_abandoned_temp_files(root / "missing", 2, [](uint32_t) { return false; }).empty());
}
