// stats.db: the SQLite statistics database in the application data folder. The schema is
// created at every start; nothing in the program writes rows, the two queries only read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

struct sqlite3;

namespace nimbet::app {

struct ToolStats {
  std::string tool_name;
  int64_t call_count = 0;
  int64_t approval_count = 0;
  int64_t denial_count = 0;
  double avg_decision_secs = 0;
};

struct DailyStats {
  std::string date;
  int64_t total_sessions = 0;
  int64_t total_tool_calls = 0;
  int64_t total_approvals = 0;
  int64_t total_denials = 0;
  int64_t active_minutes = 0;
};

nlohmann::ordered_json to_json(const ToolStats& s);
nlohmann::ordered_json to_json(const DailyStats& s);

// The one open connection; used only under its lock, one query at a time.
class StatsDb {
 public:
  explicit StatsDb(sqlite3* db) : db_(db) {}
  ~StatsDb();
  StatsDb(const StatsDb&) = delete;
  StatsDb& operator=(const StatsDb&) = delete;

  sqlite3* connection() const { return db_; }
  std::mutex& mutex() { return mu_; }

 private:
  sqlite3* db_;
  std::mutex mu_;
};

// Creates the folder, opens (or creates) <data_dir>/stats.db and runs the schema script;
// the error is the system's or the database's text.
Result<std::shared_ptr<StatsDb>> open_stats_db(const std::filesystem::path& data_dir);

// Per tool since the start of the UTC day `days` days ago, most rows first. The caller holds
// the lock. The first row that cannot be read fails the whole query with its text.
Result<std::vector<ToolStats>> query_tool_stats(sqlite3* db, uint32_t days);
// Per calendar day of `started_at`, newest first; `active_minutes` is always 0.
Result<std::vector<DailyStats>> query_daily_stats(sqlite3* db, uint32_t days);

}  // namespace nimbet::app
