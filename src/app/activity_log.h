// The activity log: LogEntry records appended as JSON lines to app.log in the application
// data folder and shown live in the panel as `log:entry`. Separate from the diagnostic log.
// No operation here reports a failure or throws: a lost entry never disturbs its caller.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"

namespace nimbet::app {

struct LogEntry {
  std::string timestamp;  // local time, RFC 3339 with the local offset
  std::string level;      // "info", "warn", "error"
  std::string source;     // "hook", "approval", "ble", "relay", "tmux", "focus", "frontend"
  std::string message;
};

// {"timestamp","level","source","message"} in that order; invalid UTF-8 becomes U+FFFD.
nlohmann::ordered_json log_entry_json(const LogEntry& entry);
// One line of app.log without its line feed, or nothing when the text is not an entry
// (not an object, a key missing or given twice, a value that is not a string).
std::optional<LogEntry> parse_log_line(std::string_view line);

// app.log and the lock that every read and append takes. Registered as a shared object.
class LogStore {
 public:
  explicit LogStore(std::filesystem::path path) : path_(std::move(path)) {}
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // app.log.old beside it.
  std::filesystem::path old_path() const;
  std::mutex& mutex() { return mu_; }

 private:
  friend void append_log_text(LogStore& store, std::string_view compact_entry);
  std::filesystem::path path_;
  std::mutex mu_;
  // app.log stays open for appends while the name still points at the same file; a file
  // moved away, deleted or replaced from outside is let go and the name opened again.
  int fd_ = -1;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// From this size up, app.log is moved to app.log.old before the next append.
inline constexpr uint64_t kActivityLogRotateBytes = 10'485'760;

// Creates the folder (a failure is ignored) and names <folder>/app.log; touches no file.
std::shared_ptr<LogStore> open_log_store(const std::filesystem::path& data_dir);

// Rotation check and append of one line, under the store's lock.
void append_log_entry(LogStore& store, const LogEntry& entry);
// The same for an entry already written as compact JSON (log_entry_json), without its line feed.
void append_log_text(LogStore& store, std::string_view compact_entry);

// Newest first: offset skips the newest `offset` lines, then up to `count` lines are taken;
// lines that are not valid UTF-8 do not count, lines that do not parse count but are skipped.
// A missing file reads as no entries.
std::vector<LogEntry> read_log_history(LogStore& store, uint64_t offset, uint64_t count);

// Entry stamped with the application's clock.
LogEntry make_log_entry(const AppHandle& app, std::string_view level, std::string_view source,
                        std::string_view message);

// Sends `log:entry` to the "panel" window, then appends to the LogStore registered with the
// application (none registered: the event only).
void push_log(const AppHandle& app, std::string_view level, std::string_view source, std::string_view message);

// Appends to the LogStore registered with the application, without an event.
void push_log_entry(const AppHandle& app, const LogEntry& entry);

// For code without an application handle: appends to the store in the process-wide log-store
// slot, without an event; dropped while the slot is empty (before setup).
void push_log_entry(std::string_view level, std::string_view source, std::string_view message);

// The process-wide log-store slot, filled once by the setup step (a later fill is refused).
bool fill_log_store_slot(std::shared_ptr<LogStore> store);
std::shared_ptr<LogStore> log_store_slot();
// Empties the slot again; only tests that check the before-setup behaviour call it.
void reset_log_store_slot_for_tests();

}  // namespace nimbet::app
