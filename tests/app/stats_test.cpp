/*
 * Tests the statistics database from both ends: a Fixture opens it through the app and answers
 * commands over the bridge, while a Peer works on the same stats.db through its own SQLite
 * connection. The peer inserts rows or reads the schema, and the tests compare the JSON of
 * get_tool_stats and get_daily_stats with figures worked out from those rows. The Fixture has to
 * come before the Peer, because opening through the app creates the tables. Rows near the edge of
 * a day window take their dates from SQLite's UTC "now", not from the fixture's ManualClock. The
 * last test needs neither helper and opens damaged or blocked locations directly.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <thread>

#include "app/lib.h"
#include "program/command_table.h"
#include "app/stats_db.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "fakes/temp_dir.h"

using namespace nimbet;
using namespace nimbet::app;
namespace fs = std::filesystem;

namespace {

// A second connection, as another program writing rows would have.
class Peer {
 public:
  // sqlite3_open creates a file that is not there, so a Peer built too early would see an empty
  // database without tables.
  explicit Peer(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Peer() { sqlite3_close(db_); }
  // Accepts several statements separated by semicolons. The fatal assertion leaves only this
  // function, so the calling test runs on after a failure.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
  }
  // Turns each row into one string with its columns joined by "|" and SQL NULL spelled NULL, for
  // example "id|INTEGER|0|NULL|1", so a whole result compares as a list of strings.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* p, int n, char** vals, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
          static_cast<std::vector<std::string>*>(p)->push_back(row);
          // Any value but zero would make sqlite3_exec stop after this row.
          return 0;
        },
        &out, nullptr);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Fixture {
  test::TempDir dir;
  ManualClock clock;
  RecordingEventSink events;
  AppHandle app{events, clock, dir.path() / "data", dir.path() / ".nimbet"};
  boost::asio::io_context io;
  // Keeps io.run() from returning while no work is queued; without it the worker could end before
  // the first command.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // The thread starts as soon as this member is built, so io and guard have to be declared above
  // it.
  std::thread worker{[this] { io.run(); }};
  CommandBridge bridge{app, program::command_table()};
  std::shared_ptr<StatsDb> db;

  Fixture() {
    app.set_runtime(io);
    auto opened = open_stats_db(app.data_dir());
    // A fatal assertion cannot be used in a constructor, so a failed open is recorded here and the
    // rest of the setup is skipped.
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) {
      db = *opened;
      app.manage(db);
    }
  }
  ~Fixture() {
    // Without the guard io.run() returns once its work is done, and the join then ends. Both must
    // happen before the members go: the thread uses io, and destroying a std::thread that is still
    // joinable terminates the program.
    guard.reset();
    worker.join();
  }
  fs::path file() const { return app.data_dir() / "stats.db"; }
  // Folds success and failure into one string, with "err:" before an error, so one comparison
  // checks both the outcome and its text.
  std::string call(std::string_view cmd, std::string_view args) {
    auto r = call_command(bridge, cmd, args);
    return r ? *r : "err:" + r.error();
  }
};

}  // namespace

TEST(StatsDb, SchemaHasExactlyTheThreeTables) {
  Fixture f;
  Peer peer(f.file());
  // SQLite adds sqlite_sequence by itself when a table uses AUTOINCREMENT, which is why three
  // tables give four rows. Its automatic indexes have no sql text and drop out, but an index, view
  // or trigger created by a statement would show up here.
  EXPECT_EQ(peer.rows("SELECT type, name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"table|approval_stats", "table|daily_summary", "table|session_stats",
                                      "table|sqlite_sequence"}));
  // The columns are name, type, not-null flag, default and key position:
  // "tool_calls|INTEGER|1|0|0" is a required integer that defaults to 0 and is no key. notnull is
  // quoted because it is also an SQL keyword.
  EXPECT_EQ(peer.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('session_stats')"),
            (std::vector<std::string>{"id|INTEGER|0|NULL|1", "source|TEXT|1|NULL|0", "session_id|TEXT|1|NULL|0",
                                      "started_at|TEXT|1|datetime('now')|0", "ended_at|TEXT|0|NULL|0",
                                      "tool_calls|INTEGER|1|0|0", "approvals|INTEGER|1|0|0", "denials|INTEGER|1|0|0"}));
  EXPECT_EQ(peer.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('approval_stats')"),
            (std::vector<std::string>{"id|INTEGER|0|NULL|1", "session_id|TEXT|1|NULL|0", "tool_name|TEXT|1|NULL|0",
                                      "risk_level|TEXT|1|NULL|0", "decision|TEXT|1|NULL|0",
                                      "decision_secs|REAL|1|NULL|0", "created_at|TEXT|1|datetime('now')|0"}));
  EXPECT_EQ(peer.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('daily_summary')"),
            (std::vector<std::string>{"date|TEXT|0|NULL|1", "total_sessions|INTEGER|1|0|0",
                                      "total_tool_calls|INTEGER|1|0|0", "total_approvals|INTEGER|1|0|0",
                                      "total_denials|INTEGER|1|0|0", "active_minutes|INTEGER|1|0|0"}));
  EXPECT_EQ(peer.rows("SELECT sql FROM sqlite_master WHERE sql LIKE 'CREATE TABLE%'").size(), 4u);
  // LIKE ignores case in SQLite, so the count above would accept lower case. rfind from position 0
  // matches only at the very start and pins the exact spelling.
  for (const auto& sql : peer.rows("SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    EXPECT_EQ(sql.rfind("CREATE TABLE ", 0), 0u) << sql;
  }
}

TEST(StatsDb, ReopeningLeavesRowsAndAnswersEmptyWhenFresh) {
  Fixture f;
  // The last value is the largest unsigned 32-bit number: a window reaching back that far must
  // still give an empty list and not an error.
  for (const char* days : {R"({"days":0})", R"({"days":7})", R"({"days":4294967295})"}) {
    EXPECT_EQ(f.call("get_tool_stats", days), "[]");
    EXPECT_EQ(f.call("get_daily_stats", days), "[]");
  }
  {
    Peer peer(f.file());
    peer.exec("INSERT INTO session_stats (source, session_id) VALUES ('claude', 's1')");
    peer.exec("INSERT INTO daily_summary (date, total_sessions) VALUES ('2026-01-01', 4)");
  }
  // Opens the same file again while the fixture's connection is still open; the rows read below
  // show that setting up the tables leaves existing ones alone.
  auto again = open_stats_db(f.app.data_dir());
  ASSERT_TRUE(again.has_value()) << again.error();
  Peer peer(f.file());
  EXPECT_EQ(peer.rows("SELECT source, session_id FROM session_stats"), std::vector<std::string>{"claude|s1"});
  EXPECT_EQ(peer.rows("SELECT date, total_sessions FROM daily_summary"), std::vector<std::string>{"2026-01-01|4"});
}

TEST(StatsDb, ToolStatsMostRowsFirstWithinTheUtcDayWindow) {
  Fixture f;
  Peer peer(f.file());
  const std::string ins = "INSERT INTO approval_stats (session_id, tool_name, risk_level, decision, decision_secs, created_at) VALUES ";
  peer.exec(ins + "('s','Bash','low','allow',1,datetime('now'))");
  peer.exec(ins + "('s','Bash','low','deny',2,datetime('now'))");
  peer.exec(ins + "('s','Bash','high','allow',3,date('now','-7 days'))");  // first moment of the window
  peer.exec(ins + "('s','Read','low','deny',4.5,date('now') || ' 00:00:00')");
  peer.exec(ins + "('s','Read','low','allow',1.5,date('now','-3 days'))");
  // One second before the window's first moment, so "Old" appears in neither answer.
  peer.exec(ins + "('s','Old','low','allow',9,datetime(date('now','-7 days'), '-1 seconds'))");
  // The last second of yesterday: inside the window of 7 days, outside that of 0.
  peer.exec(ins + "('s','Yday','low','allow',1,datetime(date('now'), '-1 seconds'))");
  // Rows come by falling count: 3, 2, 1. Bash averages (1+2+3)/3 = 2.0 seconds and Read
  // (4.5+1.5)/2 = 3.0; "allow" counts as an approval and "deny" as a denial.
  EXPECT_EQ(f.call("get_tool_stats", R"({"days":7})"),
            R"([{"tool_name":"Bash","call_count":3,"approval_count":2,"denial_count":1,"avg_decision_secs":2.0},)"
            R"({"tool_name":"Read","call_count":2,"approval_count":1,"denial_count":1,"avg_decision_secs":3.0},)"
            R"({"tool_name":"Yday","call_count":1,"approval_count":1,"denial_count":0,"avg_decision_secs":1.0}])");
  // 0 days: today only, UTC.
  EXPECT_EQ(f.call("get_tool_stats", R"({"days":0})"),
            R"([{"tool_name":"Bash","call_count":2,"approval_count":1,"denial_count":1,"avg_decision_secs":1.5},)"
            R"({"tool_name":"Read","call_count":1,"approval_count":0,"denial_count":1,"avg_decision_secs":4.5}])");
}

TEST(StatsDb, DailyStatsNewestFirstWithZeroActiveMinutes) {
  Fixture f;
  Peer peer(f.file());
  // Sessions b and c share a day and add up to 2 sessions, 4+6 = 10 calls, 2+0 approvals and 1+3 =
  // 4 denials. Session a lies far outside the window.
  peer.exec("INSERT INTO session_stats (source, session_id, started_at, tool_calls, approvals, denials) VALUES "
            "('claude','a','2000-01-01 10:00:00',1,1,0),"
            "('claude','b',date('now','-2 days') || ' 08:00:00',4,2,1),"
            "('codex','c',date('now','-2 days') || ' 23:00:00',6,0,3),"
            "('codex','d',datetime('now'),1,0,0)");
  const auto rows = peer.rows("SELECT date('now'), date('now','-2 days')");
  ASSERT_EQ(rows.size(), 1u);
  // The row reads "today|before". A date has 10 characters, so the bar is at index 10 and the
  // second date starts at 11.
  const std::string today = rows[0].substr(0, 10), before = rows[0].substr(11);
  // Yesterday has no sessions and gets no entry, rather than one full of zeros.
  EXPECT_EQ(f.call("get_daily_stats", R"({"days":3})"),
            R"([{"date":")" + today +
                R"(","total_sessions":1,"total_tool_calls":1,"total_approvals":0,"total_denials":0,"active_minutes":0},)"
                R"({"date":")" +
                before +
                R"(","total_sessions":2,"total_tool_calls":10,"total_approvals":2,"total_denials":4,"active_minutes":0}])");
}

TEST(StatsDb, AnUnreadableRowFailsTheCallAndTheConnectionStaysUsable) {
  Fixture f;
  Peer peer(f.file());
  // SQLite's date functions give NULL for text that is no date, which is where the Null in the
  // expected error comes from.
  peer.exec("INSERT INTO session_stats (source, session_id, started_at) VALUES ('claude','a','not a date')");
  EXPECT_EQ(f.call("get_daily_stats", R"({"days":1})"), "err:Invalid column type Null at index: 0, name: day");
  // A blob literal stays a blob even in a TEXT column, so the tool name cannot be read as text.
  peer.exec("INSERT INTO approval_stats (session_id, tool_name, risk_level, decision, decision_secs) VALUES "
            "('s',x'00ff','low','allow',1)");
  EXPECT_EQ(f.call("get_tool_stats", R"({"days":1})"), "err:Invalid column type Blob at index: 0, name: tool_name");
  peer.exec("DELETE FROM session_stats; DELETE FROM approval_stats");
  // With the bad rows gone, the same connection has to answer again after its two failures.
  EXPECT_EQ(f.call("get_daily_stats", R"({"days":1})"), "[]");
  EXPECT_EQ(f.call("get_tool_stats", R"({"days":1})"), "[]");
}

TEST(StatsDb, OpenFailures) {
  test::TempDir dir;
  // Not a database.
  fs::create_directories(dir.path() / "a");
  // sqlite3_open by itself accepts such a file, since SQLite reads the header only when it first
  // needs the content. The error therefore shows that open_stats_db goes on to use the database
  // before it reports success.
  std::ofstream(dir.path() / "a" / "stats.db") << "plain text, no database here\n";
  auto r = open_stats_db(dir.path() / "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "file is not a database");
  // The folder cannot be created: a regular file stands where it should be.
  std::ofstream(dir.path() / "blocker") << "x";
  r = open_stats_db(dir.path() / "blocker" / "data");
  ASSERT_FALSE(r.has_value());
  // Looks for the system's reason anywhere in the message and leaves the words around it open.
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  // stats.db is a folder.
  fs::create_directories(dir.path() / "b" / "stats.db");
  r = open_stats_db(dir.path() / "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}
