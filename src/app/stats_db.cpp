/*
 * Opens the SQLite statistics database and turns its rows into per-tool and per-day totals that
 * can be written as JSON. Opening creates the folder, the database and its tables, then hands the
 * connection to a shared StatsDb, which closes it on destruction. Both queries go through
 * run_query, which binds the day range and passes each row to a reader lambda built on the strict
 * column helpers. They share that one connection, so a caller holds the StatsDb lock around a
 * query and its error text.
 */
#include "app/stats_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <system_error>

namespace nimbet::app {

namespace {

// IF NOT EXISTS makes the script repeatable at each start, but it also leaves an existing table as
// it is: a column added here does not reach databases that already have the table.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS session_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL,
    session_id TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    ended_at TEXT,
    tool_calls INTEGER NOT NULL DEFAULT 0,
    approvals INTEGER NOT NULL DEFAULT 0,
    denials INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS approval_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    risk_level TEXT NOT NULL,
    decision TEXT NOT NULL,
    decision_secs REAL NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS daily_summary (
    date TEXT PRIMARY KEY,
    total_sessions INTEGER NOT NULL DEFAULT 0,
    total_tool_calls INTEGER NOT NULL DEFAULT 0,
    total_approvals INTEGER NOT NULL DEFAULT 0,
    total_denials INTEGER NOT NULL DEFAULT 0,
    active_minutes INTEGER NOT NULL DEFAULT 0
);
)";

// The selected columns are read by position in query_tool_stats, so the two change together.
// call_count counts rows with any decision, while the sums match only 'allow' and 'deny': rows
// with allow, deny and passthrough give 3, 1 and 1. The bound is a bare date and created_at is
// text, so "2024-05-01 00:00:00" sorts after "2024-05-01" and the first day counts in full.
constexpr const char* kToolStatsSql =
    "SELECT tool_name, COUNT(*) AS call_count, "
    "SUM(CASE WHEN decision = 'allow' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN decision = 'deny' THEN 1 ELSE 0 END), "
    "AVG(decision_secs) "
    "FROM approval_stats WHERE created_at >= date('now', ?1) "
    "GROUP BY tool_name ORDER BY call_count DESC";

// The literal 0 fills the active_minutes position that query_daily_stats reads as its sixth
// column. A started_at that SQLite cannot parse as a date gives a NULL day, which col_text
// rejects.
constexpr const char* kDailyStatsSql =
    "SELECT date(started_at) AS day, COUNT(*), SUM(tool_calls), SUM(approvals), SUM(denials), 0 "
    "FROM session_stats WHERE started_at >= date('now', ?1) "
    "GROUP BY date(started_at) ORDER BY day DESC";

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string bad_column(sqlite3_stmt* st, int i) {
  const char* name = sqlite3_column_name(st, i);
  return std::string("Invalid column type ") + type_name(sqlite3_column_type(st, i)) + " at index: " + std::to_string(i) +
         ", name: " + (name ? name : "");
}

// The type is checked before the value is fetched, because SQLite would otherwise convert
// silently, for instance a number into text. The byte count is asked for after the text, so it
// measures the UTF-8 form and keeps embedded zero bytes.
Result<std::string> col_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return fail(bad_column(st, i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

Result<int64_t> col_int(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return fail(bad_column(st, i));
  return static_cast<int64_t>(sqlite3_column_int64(st, i));
}

// Integers are accepted too, since they convert to a double without a change of meaning; NULL and
// text are still errors.
Result<double> col_real(sqlite3_stmt* st, int i) {
  const int t = sqlite3_column_type(st, i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(bad_column(st, i));
  return sqlite3_column_double(st, i);
}

// Prepares `sql` anew, binds "-{days} days" and reads every row with `read_row`.
template <class Row>
Result<std::vector<Row>> run_query(sqlite3* db, const char* sql, uint32_t days,
                                   const std::function<Result<Row>(sqlite3_stmt*)>& read_row) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    // The message is copied first because its buffer belongs to the connection and later SQLite
    // calls may overwrite it. Finalizing a null statement does nothing.
    std::string err = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return fail(err);
  }
  // For 7 days this is "-7 days", the modifier that date('now', ?1) applies. SQLITE_TRANSIENT
  // makes SQLite take its own copy of the text.
  const std::string modifier = "-" + std::to_string(days) + " days";
  sqlite3_bind_text(st, 1, modifier.c_str(), static_cast<int>(modifier.size()), SQLITE_TRANSIENT);
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string err = sqlite3_errmsg(db);
      sqlite3_finalize(st);
      return fail(err);
    }
    auto row = read_row(st);
    // One unreadable row drops the rows gathered so far, so a caller gets a full list or an error,
    // not a partial list.
    if (!row) {
      sqlite3_finalize(st);
      return fail(row.error());
    }
    rows.push_back(std::move(*row));
  }
  sqlite3_finalize(st);
  return rows;
}

}  // namespace

nlohmann::ordered_json to_json(const ToolStats& s) {
  nlohmann::ordered_json j;
  j["tool_name"] = s.tool_name;
  j["call_count"] = s.call_count;
  j["approval_count"] = s.approval_count;
  j["denial_count"] = s.denial_count;
  j["avg_decision_secs"] = s.avg_decision_secs;
  return j;
}

nlohmann::ordered_json to_json(const DailyStats& s) {
  nlohmann::ordered_json j;
  j["date"] = s.date;
  j["total_sessions"] = s.total_sessions;
  j["total_tool_calls"] = s.total_tool_calls;
  j["total_approvals"] = s.total_approvals;
  j["total_denials"] = s.total_denials;
  j["active_minutes"] = s.active_minutes;
  return j;
}

// The connection belongs to this object; closing a null handle is a harmless no-op.
StatsDb::~StatsDb() { sqlite3_close_v2(db_); }

Result<std::shared_ptr<StatsDb>> open_stats_db(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create folder " + data_dir.string() + ": " + ec.message());
  const auto path = data_dir / "stats.db";
  // Made private before SQLite sees it; its journals take the database's mode.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so threads that share it depend on
  // the StatsDb mutex.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // It is null when SQLite could not allocate it, and then the text comes from the result code.
    std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(err);
  }
  // Set before the schema runs, so that creating the tables also waits up to 5 seconds for a lock.
  sqlite3_busy_timeout(db, 5000);  // another program may write rows
  char* msg = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string err = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    sqlite3_close_v2(db);
    return fail(err);
  }
  return std::make_shared<StatsDb>(db);
}

Result<std::vector<ToolStats>> query_tool_stats(sqlite3* db, uint32_t days) {
  return run_query<ToolStats>(db, kToolStatsSql, days, [](sqlite3_stmt* st) -> Result<ToolStats> {
    ToolStats s;
    auto name = col_text(st, 0);
    if (!name) return fail(name.error());
    s.tool_name = std::move(*name);
    // Listed in the order of the SELECT: index i takes column i + 1, as column 0 is the name.
    int64_t* ints[] = {&s.call_count, &s.approval_count, &s.denial_count};
    for (int i = 0; i < 3; ++i) {
      auto v = col_int(st, i + 1);
      if (!v) return fail(v.error());
      *ints[i] = *v;
    }
    auto avg = col_real(st, 4);
    if (!avg) return fail(avg.error());
    s.avg_decision_secs = *avg;
    return s;
  });
}

Result<std::vector<DailyStats>> query_daily_stats(sqlite3* db, uint32_t days) {
  return run_query<DailyStats>(db, kDailyStatsSql, days, [](sqlite3_stmt* st) -> Result<DailyStats> {
    DailyStats s;
    auto date = col_text(st, 0);
    if (!date) return fail(date.error());
    s.date = std::move(*date);
    int64_t* ints[] = {&s.total_sessions, &s.total_tool_calls, &s.total_approvals, &s.total_denials,
                       &s.active_minutes};
    for (int i = 0; i < 5; ++i) {
      auto v = col_int(st, i + 1);
      if (!v) return fail(v.error());
      *ints[i] = *v;
    }
    return s;
  });
}

}  // namespace nimbet::app
