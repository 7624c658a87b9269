// The session table: one entry per agent session, updated by every hook event, and the
// global state the pet shows (the state of the primary session).
//
// Two short-held locks, never held together: the table lock guards the entries, the
// global lock the cached global state. Each table change that computes a global state
// numbers it under the table lock, and only a newer number replaces the cached one. No lock is held while the probe runs: ingest reads
// what the probes need under the table lock, releases it, probes, and locks again to apply.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "state/hook_event.h"
#include "state/launcher_terminal_meta.h"
#include "state/session_probe.h"

namespace nimbet::state {

// Enumerator values are fixed: they travel as bytes.
enum class SessionState : uint8_t {
  Idle = 0,
  Thinking = 1,
  Working = 2,
  Approval = 3,
  Error = 4,
  Done = 5,
  Juggling = 6,
  Compacting = 7,
  Offline = 8,
};

// "idle", "thinking", ... (JSON and lower-case texts).
std::string_view json_name(SessionState s);
// "Idle", "Thinking", ... (log lines).
std::string_view debug_name(SessionState s);
// approval 8, error 7, working 6, thinking 5, juggling 4, compacting 3, done 2, idle 1, offline 0.
uint8_t state_priority(SessionState s);
// Exact, case-sensitive event-name table; every other name is Working. Never Offline.
SessionState classify_event(std::string_view event);
// JSON string of the lower-case name.
void to_json(nlohmann::json& j, SessionState s);
void to_json(nlohmann::ordered_json& j, SessionState s);

// "{source}:{session_id}", or "{source}:default" without a session id; texts as received.
std::string session_key(std::string_view source, const std::optional<std::string>& session_id);

// One entry of the table and the copies handed out (taken under the table lock).
struct SessionSnapshot {
  std::string id;      // the session key
  std::string source;  // as received
  SessionState state = SessionState::Idle;
  std::optional<std::string> tool_name;
  std::optional<std::string> cwd;
  std::optional<std::string> path;  // always equal to cwd
  int64_t started_at = 0;           // wall ms
  int64_t last_event_at = 0;        // wall ms
  std::optional<uint32_t> pid;
  std::optional<std::string> terminal_app;
  std::optional<uint32_t> terminal_pid;
  std::optional<std::string> terminal_tty;
  std::optional<std::vector<uint32_t>> pid_chain;
  std::optional<int64_t> terminal_hwnd;
  // The session id as received (none for a "{source}:default" entry); not part of the JSON.
  std::optional<std::string> session_id;
  // The pid whose parent chain was walked (and terminal looked up) and that chain: later events
  // with the same pid reuse it instead of reading the process table again. Not part of the JSON.
  struct ChainWalk {
    uint32_t pid = 0;
    std::vector<uint32_t> chain;
    bool operator==(const ChainWalk&) const = default;
  };
  std::optional<ChainWalk> chain_walk;

  bool operator==(const SessionSnapshot&) const = default;
};
using SessionEntry = SessionSnapshot;
// The terminal bridge calls the copies it reads records.
using SessionRecord = SessionSnapshot;

// The JSON object of a session: fixed key order, absent fields left out (never null).
nlohmann::ordered_json session_record_json(const SessionSnapshot& s);

// The body of GET /status.
struct StatusResponse {
  bool ble_connected = false;
  std::vector<SessionSnapshot> sessions;  // in the order of live_sessions
  SessionState global_state = SessionState::Idle;
  uint64_t pending_approvals = 0;
};
nlohmann::ordered_json status_response_json(const StatusResponse& r);
// Compact text: {"ble_connected":false,"sessions":[],"global_state":"idle","pending_approvals":0}
std::string status_response_text(const StatusResponse& r);

// The pick among entries seen within the last 299999 ms (a future time counts as inside):
// highest priority, then newest last_event_at, then the entry met later.
std::optional<SessionSnapshot> pick_primary_session(const std::vector<SessionSnapshot>& entries, int64_t now_ms);

// Whether the session's agent process still runs: no pid, false; a cwd beginning with "/"
// (an agent inside WSL) asks wsl_pid_alive; otherwise the process table.
bool session_process_alive(const SessionSnapshot& s, SessionProbe& probe);

// The keys of an object input, ascending byte order, joined by ","; none for any other input.
std::optional<std::string> tool_input_keys_text(const std::optional<nlohmann::json>& tool_input);

// The cached global state and the number of the table change it was computed at: of two,
// the one with the larger number is the newer.
struct GlobalState {
  SessionState state = SessionState::Idle;
  uint64_t seq = 0;
  bool operator==(const GlobalState&) const = default;
};

inline constexpr int64_t kExpiryCheckAfterMs = 600'000;      // older entries must be alive
inline constexpr int64_t kExpiryRemoveAfterMs = 86'400'000;  // older entries go, alive or not
inline constexpr int64_t kActivityWindowMs = 300'000;        // primary pick window
inline constexpr int64_t kDoneIdleAfterMs = 5'000;

class StateEngine {
 public:
  StateEngine(const Clock& clock, std::unique_ptr<SessionProbe> probe);
  StateEngine(const StateEngine&) = delete;
  StateEngine& operator=(const StateEngine&) = delete;

  // Expires stale entries, applies the event, recomputes and stores the global state.
  void ingest(const RawHookEvent& event);
  // Done for at least 5 s: turns the entry idle and returns the new global state.
  std::optional<GlobalState> idle_if_still_done(std::string_view source, const std::optional<std::string>& session_id);
  // Approval: turns the entry working and returns the new global state.
  std::optional<SessionState> approval_to_working(std::string_view source, const std::optional<std::string>& session_id);
  // Copies the present terminal fields into the entry "{source}:{session_id}"; an unknown key is
  // logged and dropped. Changes neither last_event_at nor the global state.
  void apply_launcher_meta(std::string_view source, std::string_view session_id, const LauncherTerminalMeta& meta);

  // The cached global state (Idle at start); recomputed only by the three operations above.
  SessionState global_state() const;
  GlobalState global_state_seq() const;
  std::optional<SessionSnapshot> primary_session() const;
  std::optional<std::string> primary_session_source() const;
  // Every entry in table order, no filter.
  std::vector<SessionSnapshot> live_sessions() const;
  // Entries whose process is alive, newest last_event_at first (stable). Probes outside the lock.
  std::vector<SessionSnapshot> sessions_sorted() const;

  // GET /status body from the live sessions and the cached global state.
  StatusResponse status_response(bool ble_connected, uint64_t pending_approvals) const;

  SessionProbe& probe() const { return *probe_; }
  const Clock& clock() const { return clock_; }

 private:
  void store_global(SessionState s, uint64_t seq);

  const Clock& clock_;
  std::unique_ptr<SessionProbe> probe_;
  mutable std::mutex table_mu_;
  std::vector<SessionSnapshot> table_;  // insertion order is the table order
  uint64_t table_seq_ = 0;              // under table_mu_
  mutable std::mutex global_mu_;
  SessionState global_ = SessionState::Idle;
  uint64_t global_seq_ = 0;  // the table_seq_ global_ was computed at
};

}  // namespace nimbet::state
