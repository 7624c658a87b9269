// Per-session conversation history that the phone pulls: the user's prompts and the agent's
// replies, at most `limit` per session, in a bounded cache of rings mirrored to one JSON
// Lines file per session (session_history_disk.h). Thread-safe; one per application.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "state/session_history_disk.h"

namespace nimbet::state {

// Messages kept per session by the application.
inline constexpr std::size_t kSessionHistoryLimit = 500;
// At most this many sessions stay cached; a miss drops sessions idle this long first.
inline constexpr std::size_t kHistoryCachedSessions = 16;
inline constexpr std::chrono::seconds kHistoryIdleDrop{600};

// The sessions folder under the home folder ~/.nimbet.
std::filesystem::path sessions_dir(const std::filesystem::path& nimbet_home);

class SessionHistory;

// The one history of the application: `<nimbet home>/sessions`, limit 500.
std::shared_ptr<SessionHistory> new_app_session_history(const std::filesystem::path& nimbet_home,
                                                        const Clock& clock = SystemClock::instance());

class SessionHistory {
 public:
  // Creates the folder (a failure is ignored: writes then fail quietly). A limit of 0 acts as 1.
  SessionHistory(std::filesystem::path folder, std::size_t limit, const Clock& clock = SystemClock::instance());
  ~SessionHistory();
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::size_t limit() const { return limit_; }

  // Tests: runs before each file's final rename; an error fails that write.
  void set_before_rename_for_test(std::function<Status()> hook);

 private:
  struct Slot;
  struct Entry;
  struct WriteJob;
  friend void session_history_append(SessionHistory&, const nlohmann::json&, int64_t);
  friend void session_history_upsert(SessionHistory&, std::string_view, std::string_view, std::string_view,
                                     std::string_view, int64_t);
  friend std::vector<StoredMessage> session_history_messages(SessionHistory&, std::string_view, std::size_t);
  friend std::vector<StoredMessage> session_history_after(SessionHistory&, std::string_view, int64_t,
                                                          std::size_t);
  friend std::vector<StoredMessage> session_history_before(SessionHistory&, std::string_view, int64_t,
                                                           std::size_t);

  Entry& ring_locked(std::unique_lock<std::mutex>& lk, const std::string& session_id);
  std::shared_ptr<Slot> slot_locked(const std::string& session_id);
  void evict_locked(Clock::Mono now);
  bool upsert_locked(Entry& e, const std::string& session_id, std::string_view id, std::string_view role,
                     std::string_view text, int64_t ts);
  std::optional<WriteJob> job_locked(Entry& e, const std::string& session_id);
  void write(WriteJob job);
  std::vector<StoredMessage> copy_if(std::string_view session_id, const std::function<bool(int64_t ts)>& keep);

  const std::filesystem::path folder_;
  const std::size_t limit_;
  const Clock& clock_;

  std::mutex mu_;  // guards everything below; never held across file I/O
  std::unordered_map<std::string, std::unique_ptr<Entry>> cache_;
  std::unordered_map<std::string, std::weak_ptr<Slot>> slots_;
  std::function<Status()> before_rename_;
};

// Records the prompt and the reply of one phone state payload; the first row gets `base_ts`,
// the next `base_ts` + 1. Repeats are filtered as the phone expects (see the .cpp).
void session_history_append(SessionHistory& h, const nlohmann::json& payload, int64_t base_ts);

// Stores one message: session id, id and text trimmed (any empty: nothing happens); role
// "user" only when the trimmed role is exactly "user", else "assistant". An existing id keeps
// its place; a new text replaces text, role and ts; an unchanged message writes nothing.
void session_history_upsert(SessionHistory& h, std::string_view session_id, std::string_view id,
                            std::string_view role, std::string_view text, int64_t ts);

// The last `limit` messages in ring order (order of first arrival).
std::vector<StoredMessage> session_history_messages(SessionHistory& h, std::string_view session_id,
                                                    std::size_t limit);
// `after_ts` <= 0: as session_history_messages. Otherwise messages with ts > after_ts, stably
// sorted by ts, the first `limit`.
std::vector<StoredMessage> session_history_after(SessionHistory& h, std::string_view session_id, int64_t after_ts,
                                                 std::size_t limit);
// `before_ts` <= 0: as session_history_messages. Otherwise messages with ts < before_ts,
// stably sorted by ts, the last `limit` (oldest first).
std::vector<StoredMessage> session_history_before(SessionHistory& h, std::string_view session_id,
                                                  int64_t before_ts, std::size_t limit);

// A message taken out of a payload before it is stored.
struct HistoryRow {
  std::string session_id;
  std::string id;
  std::string role;
  std::string text;
  bool operator==(const HistoryRow&) const = default;
};

// The trimmed id when it is given and not blank, else "text-" + fnv1a_hex(text).
std::string history_message_id(const std::optional<std::string>& id, std::string_view text);
// At most two rows, the user's prompt first, then the reply.
std::vector<HistoryRow> history_rows_from_payload(const nlohmann::json& payload);

}  // namespace nimbet::state
