/*
 * Checks the activity log from append to read-back: entries become JSON lines in app.log, a file
 * that has reached the size limit becomes app.log.old, and history comes back newest first. Tests
 * start from a Fixture, act through its store or an app handle, then compare raw bytes or parsed
 * entries. Pushing by level, source and message through a handle also sends an event to the panel,
 * before the write. The slot behind pushes without a handle outlives a test, so the test that
 * fills it resets it first and last.
 */
#include "fakes/scoped_tz.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/activity_log.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/files.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::app;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  auto r = files::read_file(p);
  return r ? *r : std::string();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The number goes into both timestamp and message: entry_line(2) holds t2 and m2. Lines are built
// by hand, so the history tests do not depend on appending.
std::string entry_line(int i) {
  return R"({"timestamp":"t)" + std::to_string(i) + R"(","level":"info","source":"hook","message":"m)" +
         std::to_string(i) + "\"}";
}

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

using nimbet::test::ScopedTz;

// Member order matters: app is built from events, clock and dir, and members are destroyed in
// reverse, so those outlive it. The store is not registered with app; tests that need that call
// manage themselves.
struct Fixture {
  test::TempDir dir;
  // Milliseconds since the Unix epoch: 2026-03-01 06:05:09.120 UTC, which the push test expects as
  // 14:05:09.120 at +08:00.
  ManualClock clock{1'772'345'109'120};
  RecordingEventSink events;
  AppHandle app{events, clock, dir.path(), dir.path() / ".nimbet"};
  std::shared_ptr<LogStore> store = open_log_store(dir.path() / "data");
};

}  // namespace

TEST(ActivityLog, AppendWritesCompactOrderedRawUtf8Lines) {
  Fixture f;
  append_log_entry(*f.store, {"2026-03-01T14:05:09.120+08:00", "info", "ble", "已连接 \"ok\""});
  // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes U+FFFD, the bytes EF BF BD, and the
  // line stays valid text.
  append_log_entry(*f.store, {"t", "warn", "relay", std::string("bad \xff\xfe bytes")});
  EXPECT_EQ(slurp(f.store->path()),
            "{\"timestamp\":\"2026-03-01T14:05:09.120+08:00\",\"level\":\"info\",\"source\":\"ble\","
            "\"message\":\"已连接 \\\"ok\\\"\"}\n"
            "{\"timestamp\":\"t\",\"level\":\"warn\",\"source\":\"relay\",\"message\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD "
            "bytes\"}\n");
}

// The limit applies to the size before the append: one byte below it the file stays and grows past
// the limit, at the limit it first makes way for a new one.
TEST(ActivityLog, RotatesFromTenMebibytes) {
  struct Case {
    uint64_t size;
    bool rotated;
  } cases[] = {{kActivityLogRotateBytes - 1, false}, {kActivityLogRotateBytes, true}, {kActivityLogRotateBytes + 7, true}};
  for (const auto& c : cases) {
    Fixture f;
    write_text(f.store->old_path(), "previous generation\n");
    { std::ofstream(f.store->path(), std::ios::binary); }
    fs::resize_file(f.store->path(), c.size);  // sparse
    append_log_entry(*f.store, {"t", "info", "hook", "fresh"});
    const std::string line = "{\"timestamp\":\"t\",\"level\":\"info\",\"source\":\"hook\",\"message\":\"fresh\"}\n";
    if (c.rotated) {
      // The matching size also shows that the older generation was replaced, not added to.
      EXPECT_EQ(fs::file_size(f.store->old_path()), c.size);
      EXPECT_EQ(slurp(f.store->path()), line);
    } else {
      EXPECT_EQ(slurp(f.store->old_path()), "previous generation\n");
      EXPECT_EQ(fs::file_size(f.store->path()), c.size + line.size());
    }
    EXPECT_EQ(f.store->old_path().filename(), "app.log.old");
  }
}

// Appends keep app.log open; a file changed by name from outside must still get the next line.
TEST(ActivityLog, AppendFollowsTheNameWhenTheFileIsChangedFromOutside) {
  const std::string first = "{\"timestamp\":\"t\",\"level\":\"info\",\"source\":\"hook\",\"message\":\"first\"}\n";
  const std::string second = "{\"timestamp\":\"t\",\"level\":\"info\",\"source\":\"hook\",\"message\":\"second\"}\n";
  struct Case {
    const char* name;
    void (*change)(const fs::path& log);
    std::string want;  // app.log after the second append
    std::string moved;  // app.log.moved, when the case moves the file away
  } cases[] = {
      {"deleted", [](const fs::path& log) { fs::remove(log); }, second, ""},
      {"moved away", [](const fs::path& log) { fs::rename(log, fs::path(log) += ".moved"); }, second, first},
      {"replaced", [](const fs::path& log) {
         // The rename puts a different file under the name, which a descriptor opened earlier
         // would not follow.
         write_text(fs::path(log) += ".new", "other\n");
         fs::rename(fs::path(log) += ".new", log);
       }, "other\n" + second, ""},
      {"truncated in place", [](const fs::path& log) { fs::resize_file(log, 0); }, second, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    append_log_entry(*f.store, {"t", "info", "hook", "first"});
    // The first append has to come before the change, so that the store has already used the file
    // that then disappears or shrinks.
    c.change(f.store->path());
    append_log_entry(*f.store, {"t", "info", "hook", "second"});
    EXPECT_EQ(slurp(f.store->path()), c.want) << c.name;
    if (!c.moved.empty()) {
      // A second line in the moved file would mean the append followed the old file instead of the
      // name.
      EXPECT_EQ(slurp(fs::path(f.store->path()) += ".moved"), c.moved) << c.name;
    }
  }
}

TEST(ActivityLog, ConcurrentAppendsLeaveWholeLines) {
  Fixture f;
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Fillers run from 200 to 2000 characters, so writes that interleave would leave broken
        // lines.
        append_log_entry(*f.store, {"t", "info", "hook", std::to_string(t) + ":" + std::to_string(i) +
                                                             std::string(200 + (i % 7) * 300, 'x')});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Asking for 10 more than the 3200 written lets surplus entries show up as well as lost ones.
  auto all = read_log_history(*f.store, 0, kThreads * kEach + 10);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> seen;
  // Cuts off the filler, so 3:17xxx becomes 3:17; 3200 distinct prefixes mean no entry was lost or
  // doubled.
  for (const auto& e : all) seen.insert(e.message.substr(0, e.message.find('x')));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ActivityLog, HistoryWindows) {
  const std::string ten = [] {
    std::string s;
    for (int i = 1; i <= 10; ++i) s += entry_line(i) + "\n";
    return s;
  }();
  const std::string three = entry_line(1) + "\n" + entry_line(2) + "\n" + entry_line(3) + "\n";
  struct Case {
    const char* name;
    std::string file;
    // Both count lines from the end of the file: with ten lines, offset 2 skips m10 and m9, and
    // count 5 returns m8 down to m4.
    uint64_t offset, count;
    // Blank and unparsable lines take up a place but yield nothing: count 3 in the corrupt case
    // covers m5, the broken line and the blank one, leaving m5. Lines of invalid UTF-8 take no
    // place, so offset 1 there skips m4 and reaches m2.
    std::vector<std::string> want;
  } cases[] = {
      {"ten lines, 2 and 5", ten, 2, 5, {"m8", "m7", "m6", "m5", "m4"}},
      {"three lines, 0 and 50", three, 0, 50, {"m3", "m2", "m1"}},
      {"offset equal to lines", three, 3, 5, {}},
      {"offset beyond lines", three, 9, 5, {}},
      {"count 0", three, 0, 0, {}},
      {"no final line feed", entry_line(1) + "\n" + entry_line(2), 0, 5, {"m2", "m1"}},
      {"CR LF endings", entry_line(1) + "\r\n" + entry_line(2) + "\r\n", 0, 5, {"m2", "m1"}},
      {"blank and corrupt lines keep their place",
       entry_line(1) + "\n" + entry_line(2) + "\n\n" + "{\"timestamp\":\"t\",\"level\":\"info\"\n" + entry_line(5) + "\n",
       0, 3, {"m5"}},
      {"a key given twice",
       entry_line(1) + "\n" +
           R"({"timestamp":"a","level":"info","source":"x","message":"m2","message":"again"})" "\n" + entry_line(3) + "\n",
       0, 2, {"m3"}},
      {"not an object, non-string value, trailing text",
       entry_line(1) + "\n" + R"(["t","info","hook","m2"])" "\n" +
           R"({"timestamp":"t","level":"info","source":"hook","message":5})" "\n" + entry_line(4) + " x\n" +
           " " + entry_line(5) + " \n",
       0, 10, {"m5", "m1"}},
      {"invalid UTF-8 lines do not count",
       entry_line(1) + "\n" + entry_line(2) + "\n" + "{\"timestamp\":\"\xff\"}\n" + entry_line(4) + "\n", 1, 1,
       {"m2"}},
      {"extra keys are ignored", R"({"x":1,"message":"m1","source":"s","level":"l","timestamp":"t"})" "\n", 0, 1,
       {"m1"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    write_text(f.store->path(), c.file);
    EXPECT_EQ(messages(read_log_history(*f.store, c.offset, c.count)), c.want) << c.name;
  }
}

TEST(ActivityLog, MissingFileReadsEmptyAndNextAppendCreatesIt) {
  Fixture f;
  EXPECT_TRUE(read_log_history(*f.store, 0, 50).empty());
  append_log_entry(*f.store, {"t", "info", "hook", "first"});
  EXPECT_EQ(messages(read_log_history(*f.store, 0, 50)), std::vector<std::string>{"first"});
}

TEST(ActivityLog, LongLinesAcrossReadBlocks) {
  Fixture f;
  std::string big(300'000, 'y');
  std::string file;
  for (int i = 0; i < 5; ++i) file += R"({"timestamp":"t","level":"info","source":"s","message":")" + big + std::to_string(i) + "\"}\n";
  write_text(f.store->path(), file);
  // Offset 1 skips the line ending in 4, leaving those ending in 3, 2 and 1.
  auto got = read_log_history(*f.store, 1, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, big + "3");
  EXPECT_EQ(got[2].message, big + "1");
}

TEST(ActivityLog, PushLogSendsToPanelBeforeWriting) {
  Fixture f;
  // POSIX zone strings count hours west of Greenwich, so XST-8 is eight hours ahead of UTC and
  // prints as +08:00.
  ScopedTz tz("XST-8");
  // Without a registered store: the event only.
  push_log(f.app, "info", "ble", "Connected");
  ASSERT_EQ(f.events.events().size(), 1u);
  EXPECT_FALSE(fs::exists(f.store->path()));

  ASSERT_TRUE(f.app.manage(f.store));
  // A sink that looks at the file when the event arrives.
  struct Peek final : EventSink {
    fs::path file;
    std::vector<std::string> seen;
    void emit_text(std::string_view, std::string) override {}
    void emit_text_to(std::string_view window, std::string_view event, std::string payload) override {
      // A missing file reports 0 too, so file:0 means that nothing had been written when the event
      // arrived.
      seen.push_back(std::string(window) + " " + std::string(event) + " " + payload + " file:" +
                     std::to_string(fs::exists(file) ? fs::file_size(file) : 0));
    }
  } peek;
  peek.file = f.store->path();
  AppHandle app2(peek, f.clock, f.dir.path(), f.dir.path());
  app2.manage(f.store);
  push_log(app2, "info", "frontend", "hi");
  ASSERT_EQ(peek.seen.size(), 1u);
  EXPECT_EQ(peek.seen[0],
            "panel log:entry "
            "{\"timestamp\":\"2026-03-01T14:05:09.120+08:00\",\"level\":\"info\",\"source\":\"frontend\",\"message\":"
            "\"hi\"} file:0");
  EXPECT_EQ(slurp(f.store->path()),
            "{\"timestamp\":\"2026-03-01T14:05:09.120+08:00\",\"level\":\"info\",\"source\":\"frontend\",\"message\":"
            "\"hi\"}\n");
  EXPECT_EQ(f.events.events()[0].window, "panel");
  EXPECT_EQ(f.events.events()[0].name, "log:entry");
}

TEST(ActivityLog, PushLogEntryWritesWithoutEvent) {
  Fixture f;
  f.app.manage(f.store);
  push_log_entry(f.app, LogEntry{"t", "warn", "relay", "via app"});
  EXPECT_TRUE(f.events.events().empty());
  EXPECT_EQ(messages(read_log_history(*f.store, 0, 5)), std::vector<std::string>{"via app"});
}

TEST(ActivityLog, SlotEntriesAreDroppedUntilSetupFillsTheSlot) {
  Fixture f;
  // An earlier test in the same process may have filled the slot, and the first half needs it
  // empty.
  reset_log_store_slot_for_tests();
  push_log_entry("warn", "relay", "[NT_TRACE][net:disconnected] reason=eof");
  EXPECT_FALSE(fs::exists(f.store->path()));
  ASSERT_TRUE(fill_log_store_slot(f.store));
  // The second fill is refused and the first store stays, so the entry below still lands in
  // f.store.
  EXPECT_FALSE(fill_log_store_slot(open_log_store(f.dir.path() / "other")));
  push_log_entry("warn", "relay", "after setup");
  auto got = read_log_history(*f.store, 0, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "after setup");
  EXPECT_EQ(got[0].source, "relay");
  // This form of push takes no timestamp, so one is added on the way. The zone is not fixed here,
  // so the checks cover just its shape: a date and time without a Z suffix.
  EXPECT_NE(got[0].timestamp.find('T'), std::string::npos);
  EXPECT_EQ(got[0].timestamp.find('Z'), std::string::npos);
  reset_log_store_slot_for_tests();
}
