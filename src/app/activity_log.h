// The activity log: LogEntry records appended as JSON lines to app.log in the application
// data folder and shown live in the panel as `log:entry`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace nimbet::app {

struct LogEntry {
  std::string timestamp;  // local time with offset
  std::string level;      // "info", "warn", "error", ...
  std::string source;     // "hook", "approval", "ble", "relay", "tmux", "focus", ...
  std::string message;
};

// app.log and the mutex every read and append takes. Registered as a shared object.
class LogStore {
 public:
  explicit LogStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  std::mutex& mutex() { return mu_; }

 private:
  std::filesystem::path path_;
  std::mutex mu_;
};

inline constexpr uint64_t kActivityLogRotateBytes = 10'485'760;

// Appends one entry (moving app.log to app.log.old first once it reached the limit). Never throws.
void append_log_entry(LogStore& store, const LogEntry& entry);

// Entry with the current time from the application's clock.
LogEntry make_log_entry(const AppHandle& app, std::string_view level, std::string_view source,
                        std::string_view message);

// Emits `log:entry` to the panel, then appends to the registered LogStore (if any).
// Failures are not reported to the caller.
void push_log(const AppHandle& app, std::string_view level, std::string_view source, std::string_view message);

// Appends without emitting an event.
void push_log_entry(const AppHandle& app, const LogEntry& entry);

// Newest first: the lines [max(0, n - offset - count), n - offset) of app.log that read as entries.
std::vector<LogEntry> read_log_history(LogStore& store, uint64_t offset, uint64_t count);

}  // namespace nimbet::app
