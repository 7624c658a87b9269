/*
 * Keeps a table of agent sessions fed by hook events and derives one global state from it, that of
 * the highest-priority recently active session. An event is handled in three steps: collect facts
 * under the table lock, probe processes and windows with no lock held, then lock again to expire
 * old entries and apply the event. The table and its sequence counter belong to table_mu_, the
 * stored global and its number to global_mu_, and the two locks are not held together. A change
 * that recomputes the global takes its number while the table is still locked, so late stores can
 * be recognized. Facts gathered before the probes may be stale afterwards and are checked again.
 */
#include "state/state_engine.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"

namespace nimbet::state {

namespace {

// Indexed by the enum's numeric value, as is the debug table below, so both must follow the enum's
// order. A value past the end makes at() throw.
constexpr std::array<std::string_view, 9> kJsonNames = {"idle", "thinking",   "working",   "approval", "error",
                                                        "done", "juggling",   "compacting", "offline"};
constexpr std::array<std::string_view, 9> kDebugNames = {"Idle", "Thinking",   "Working",    "Approval", "Error",
                                                         "Done", "Juggling",   "Compacting", "Offline"};

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("app_lib::state_engine");
  return l;
}

// Logs queued under the table lock and written after it is released.
struct Line {
  spdlog::level::level_enum level;
  std::string text;
};

void write_lines(const std::vector<Line>& lines) {
  for (const auto& l : lines) logger()->log(l.level, "{}", l.text);
}

// The iterator holds while the table lock is held and until the next insertion or erase.
std::vector<SessionSnapshot>::iterator find_entry(std::vector<SessionSnapshot>& table, std::string_view key) {
  return std::find_if(table.begin(), table.end(), [&](const SessionSnapshot& s) { return s.id == key; });
}

// Falls back to Idle when no session was active within the window.
SessionState global_of(const std::vector<SessionSnapshot>& table, int64_t now) {
  auto pick = pick_primary_session(table, now);
  return pick ? pick->state : SessionState::Idle;
}

// An entry old enough that its process decides whether it stays, as read under the lock.
struct ExpiryCandidate {
  // Values are copied because the table may change once the lock is released. The two timestamps
  // later show whether the entry is still the one that was probed.
  std::string id;
  int64_t started_at = 0;
  int64_t last_event_at = 0;
  std::optional<uint32_t> pid;
  std::optional<std::string> cwd;
};

// No pid counts as dead. A working directory that starts with "/" marks the pid as one inside WSL,
// so it must not be looked up among the host's processes. Pid 0 is a present value and does go to
// the probe.
bool process_alive(const std::optional<uint32_t>& pid, const std::optional<std::string>& cwd, SessionProbe& probe) {
  if (!pid) return false;
  if (cwd && !cwd->empty() && cwd->front() == '/') return probe.wsl_pid_alive(*pid);
  return probe.process_alive(*pid);
}

}  // namespace

std::string_view json_name(SessionState s) { return kJsonNames.at(static_cast<std::size_t>(s)); }
std::string_view debug_name(SessionState s) { return kDebugNames.at(static_cast<std::size_t>(s)); }

// A higher number wins when sessions compete for the global state. The numbers are distinct, so
// two sessions tie on priority just when they are in the same state. Done ranks above Idle, so a
// finished session shows until it is set idle.
uint8_t state_priority(SessionState s) {
  switch (s) {
    case SessionState::Approval: return 8;
    case SessionState::Error: return 7;
    case SessionState::Working: return 6;
    case SessionState::Thinking: return 5;
    case SessionState::Juggling: return 4;
    case SessionState::Compacting: return 3;
    case SessionState::Done: return 2;
    case SessionState::Idle: return 1;
    case SessionState::Offline: return 0;
  }
  return 0;
}

// Names match exactly, including case. Whatever is not listed, even an empty name, counts as
// Working, so a new kind of event shows as activity until it is added here.
SessionState classify_event(std::string_view e) {
  if (e == "SessionStart") return SessionState::Idle;
  if (e == "Start" || e == "Thinking" || e == "UserPromptSubmit" || e == "ModelResponse" || e == "PostCompact" ||
      e == "BeforeAgent")
    return SessionState::Thinking;
  if (e == "ApprovalRequired" || e == "PermissionRequest") return SessionState::Approval;
  if (e == "Error" || e == "ToolError") return SessionState::Error;
  if (e == "Stop" || e == "SessionEnd" || e == "AfterAgent" || e == "TaskComplete" || e == "Notification")
    return SessionState::Done;
  if (e == "AgentSpawn" || e == "SubAgentStart" || e == "SubagentStart") return SessionState::Juggling;
  if (e == "Compacting" || e == "PreCompact" || e == "PreCompress" || e == "ContextCompact")
    return SessionState::Compacting;
  return SessionState::Working;
}

void to_json(nlohmann::json& j, SessionState s) { j = std::string(json_name(s)); }
void to_json(nlohmann::ordered_json& j, SessionState s) { j = std::string(json_name(s)); }

// With source "cursor" and no id the key is "cursor:default", the same as for an id spelled
// "default". An id that is present but empty gives "cursor:".
std::string session_key(std::string_view source, const std::optional<std::string>& session_id) {
  std::string key(source);
  key += ':';
  key += session_id ? std::string_view(*session_id) : std::string_view("default");
  return key;
}

// The ordered JSON type keeps the keys in the order they are assigned here. Absent optional values
// leave their key out instead of writing null.
nlohmann::ordered_json session_record_json(const SessionSnapshot& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["source"] = s.source;
  j["state"] = s.state;
  if (s.tool_name) j["tool_name"] = *s.tool_name;
  if (s.cwd) j["cwd"] = *s.cwd;
  if (s.path) j["path"] = *s.path;
  j["started_at"] = s.started_at;
  j["last_event_at"] = s.last_event_at;
  if (s.pid) j["pid"] = *s.pid;
  if (s.terminal_app) j["terminal_app"] = *s.terminal_app;
  if (s.terminal_pid) j["terminal_pid"] = *s.terminal_pid;
  if (s.terminal_tty) j["terminal_tty"] = *s.terminal_tty;
  if (s.pid_chain) j["pid_chain"] = *s.pid_chain;
  if (s.terminal_hwnd) j["terminal_hwnd"] = *s.terminal_hwnd;
  return j;
}

nlohmann::ordered_json status_response_json(const StatusResponse& r) {
  nlohmann::ordered_json j;
  j["ble_connected"] = r.ble_connected;
  j["sessions"] = nlohmann::ordered_json::array();
  for (const auto& s : r.sessions) j["sessions"].push_back(session_record_json(s));
  j["global_state"] = r.global_state;
  j["pending_approvals"] = r.pending_approvals;
  return j;
}

std::string status_response_text(const StatusResponse& r) { return json::compact(status_response_json(r)); }

std::optional<SessionSnapshot> pick_primary_session(const std::vector<SessionSnapshot>& entries, int64_t now_ms) {
  const SessionSnapshot* best = nullptr;
  for (const auto& e : entries) {
    // Accepts ages up to kActivityWindowMs - 1; an entry exactly one full window old is skipped.
    // An entry stamped later than now_ms has a negative age and still counts.
    if (now_ms - e.last_event_at > kActivityWindowMs - 1) continue;
    if (!best) {
      best = &e;
      continue;
    }
    const auto bp = state_priority(best->state), ep = state_priority(e.state);
    // Priority decides before recency: Working at time 100 beats Thinking at time 500. If both are
    // equal the later table entry replaces the earlier one, because the current best stays just
    // when it is strictly greater.
    const bool best_greater = bp > ep || (bp == ep && best->last_event_at > e.last_event_at);
    if (!best_greater) best = &e;
  }
  if (!best) return std::nullopt;
  // Returns a copy, which remains usable after the caller releases the table lock.
  return *best;
}

bool session_process_alive(const SessionSnapshot& s, SessionProbe& probe) { return process_alive(s.pid, s.cwd, probe); }

// Lists the key names without their values: {"b":1,"a":2} gives "a,b". An empty object gives an
// empty string, whereas a missing or non-object input gives none.
std::optional<std::string> tool_input_keys_text(const std::optional<nlohmann::json>& tool_input) {
  if (!tool_input || !tool_input->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (auto it = tool_input->begin(); it != tool_input->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    out += keys[i];
  }
  return out;
}

// The probe must not be null: ingest and sessions_sorted dereference it without a check.
StateEngine::StateEngine(const Clock& clock, std::unique_ptr<SessionProbe> probe)
    : clock_(clock), probe_(std::move(probe)) {}

// If one update takes number 5 and another 6, and 6 is stored first, the later call with 5 returns
// without effect.
void StateEngine::store_global(SessionState s, uint64_t seq) {
  std::lock_guard lk(global_mu_);
  // Two updates may store in either order once the table lock is released: the one that
  // read the later table wins.
  if (seq < global_seq_) return;
  global_seq_ = seq;
  global_ = s;
}

void StateEngine::ingest(const RawHookEvent& ev) {
  const std::string key = session_key(ev.source, ev.session_id);
  const SessionState state = classify_event(ev.event);
  // Read once, so the age checks before and after the probes agree and the entry's stamps match
  // the trace line.
  const int64_t now = clock_.wall_ms();

  // 1. Under the lock: what the probes need.
  std::vector<ExpiryCandidate> candidates;
  bool entry_known = false, has_hwnd = false, has_app = false;
  std::optional<SessionSnapshot::ChainWalk> walked;
  {
    std::lock_guard lk(table_mu_);
    for (const auto& e : table_) {
      const int64_t age = now - e.last_event_at;
      // Younger entries are left alone, and those at or past the removal age go without a probe.
      // Just the band between the two limits costs a process lookup.
      const bool candidate = age >= kExpiryCheckAfterMs && age < kExpiryRemoveAfterMs;
      if (candidate) candidates.push_back({e.id, e.started_at, e.last_event_at, e.pid, e.cwd});
      // An entry past the removal age is treated as unknown, since the last step will erase it
      // before the event is applied.
      if (e.id == key && age < kExpiryRemoveAfterMs) {
        entry_known = true;
        has_hwnd = e.terminal_hwnd.has_value();
        has_app = e.terminal_app.has_value();
        walked = e.chain_walk;
      }
    }
  }

  // 2. Probes, no lock held.
  std::unordered_map<std::string_view, const ExpiryCandidate*> dead;
  for (const auto& c : candidates) {
    if (process_alive(c.pid, c.cwd, *probe_)) continue;
    // The map's keys and pointers refer into candidates, which must not change from here on.
    dead.emplace(c.id, &c);
    if (c.id == key) entry_known = false;  // it goes: the event starts a fresh entry
  }
  if (!entry_known) {
    // What the departing entry had learned must not suppress the lookups for its replacement.
    has_hwnd = has_app = false;
    walked.reset();
  }

  // A session's chain is walked once per pid: a failed terminal lookup is not retried (nor
  // logged again) on every event. Hook events carry pid 0, which names no process: there is no
  // chain to walk and no terminal to look for, and nothing to say about it.
  const bool walk = ev.pid && !(walked && walked->pid == *ev.pid);
  // An event without any pid gives false here and skips the whole probe block below.
  const bool no_process = ev.pid == 0u;
  std::vector<uint32_t> chain;
  std::optional<ForegroundMatch> foreground;
  std::optional<TerminalAppMatch> terminal;
  std::vector<Line> resolve_failed;  // written after the capture line, in step order
  if (ev.pid) {
    // Pid 0 stands for itself, a new pid is walked, and a repeated pid reuses the stored chain. In
    // the last case walk is false, which guarantees that walked holds a value.
    chain = no_process ? std::vector<uint32_t>{0} : walk ? probe_->pid_chain(*ev.pid) : walked->chain;
    // Unlike the chain walk, this is tried again on each event with a pid, pid 0 included, until
    // the session has a window handle.
    if (!has_hwnd) foreground = probe_->foreground_matches_session(chain, probe_->title_hints(ev.cwd, ev.source));
    if (walk && !no_process && !has_app) {
      terminal = probe_->resolve_terminal_app(*ev.pid);
      if (!terminal) {
        // Checked first because the message needs another probe call, wasted if warnings are off.
        if (logger()->should_log(spdlog::level::warn)) {
          resolve_failed.push_back(
              {spdlog::level::warn,
               fmt::format("[state_engine] terminal resolve failed during ingest session={} source={} cwd={} {}", key,
                           ev.source, text::debug_opt(ev.cwd), probe_->terminal_resolve_diagnostic(*ev.pid))});
        }
        if (ev.cwd && !ev.cwd->empty() && ev.cwd->front() == '/') {
          resolve_failed.push_back(
              {spdlog::level::info, fmt::format("[state_engine] no terminal window for session={} in the process "
                                                "chain of pid={}; focus will use title hints",
                                                key, *ev.pid)});
        }
      }
    }
  }

  // 3. Under the lock again: expire, then apply.
  SessionState global = SessionState::Idle;
  uint64_t seq = 0;
  std::vector<Line> lines;
  {
    std::lock_guard lk(table_mu_);
    // Expiry comes before the lookup; otherwise the event would revive a dead entry with its old
    // start time and terminal data.
    std::erase_if(table_, [&](const SessionSnapshot& e) {
      if (now - e.last_event_at >= kExpiryRemoveAfterMs) return true;
      if (dead.empty()) return false;
      // A session that changed during the probes keeps its place.
      auto it = dead.find(e.id);
      // Both stamps must equal those read before the probes, or the verdict was about an earlier
      // state of this entry.
      return it != dead.end() && it->second->last_event_at == e.last_event_at &&
             it->second->started_at == e.started_at;
    });

    auto it = find_entry(table_, key);
    if (it == table_.end()) {
      SessionSnapshot fresh;
      fresh.id = key;
      fresh.source = ev.source;
      fresh.cwd = ev.cwd;
      fresh.path = ev.cwd;
      fresh.started_at = now;
      fresh.last_event_at = now;
      fresh.session_id = ev.session_id;
      table_.push_back(std::move(fresh));
      // push_back may have moved the storage, so the iterator is taken again.
      it = std::prev(table_.end());
    }
    SessionSnapshot& e = *it;
    e.state = state;
    e.last_event_at = now;
    // Overwritten even with none, so a tool name lasts until the next event. The working directory
    // and pid, in contrast, survive events that lack them.
    e.tool_name = ev.tool_name;
    if (ev.cwd) {
      e.cwd = ev.cwd;
      e.path = ev.cwd;
    }
    if (ev.pid) {
      e.pid = ev.pid;
      // Replaces a chain set by apply_launcher_meta, while a terminal app or window handle set
      // there is kept by the checks below.
      e.pid_chain = chain;
      // One pid is remembered, so a session that switches between two pids is walked again at each
      // switch.
      if (walk) e.chain_walk = SessionSnapshot::ChainWalk{*ev.pid, chain};
      // Tested again under the lock, since launcher metadata may have filled the handle during the
      // probes.
      if (!e.terminal_hwnd && foreground && foreground->matched && foreground->hwnd) {
        e.terminal_hwnd = foreground->hwnd;
        lines.push_back({spdlog::level::info, fmt::format("[state_engine] captured foreground terminal_hwnd={} for "
                                                          "session={}",
                                                          *foreground->hwnd, key)});
      }
      lines.insert(lines.end(), resolve_failed.begin(), resolve_failed.end());
      if (!e.terminal_app && terminal) {
        e.terminal_app = terminal->name;
        e.terminal_pid = terminal->pid;
        lines.push_back({spdlog::level::info, fmt::format("[state_engine] resolved terminal_app={} terminal_pid={} "
                                                          "for session={}",
                                                          terminal->name, terminal->pid, key)});
      }
    }
    // Reads the clock anew because the probes may have taken long enough for a session to leave
    // the activity window.
    global = global_of(table_, clock_.wall_ms());
    // Taken under the same lock as the table read, so a higher number means a later table.
    seq = ++table_seq_;
  }

  if (logger()->should_log(spdlog::level::info))
    lines.push_back({spdlog::level::info,
                     fmt::format("[NT_TRACE][desktop_engine] source={} event={} session={} new_state={} global={} "
                                 "tool={} cwd={} ts={}",
                                 ev.source, ev.event, key, debug_name(state), debug_name(global),
                                 text::debug_opt(ev.tool_name), text::debug_opt(ev.cwd), now)});
  // Written after the lock is released so that slow log output does not hold up other table users.
  write_lines(lines);
  store_global(global, seq);
}

// Meant to be called some time after a session finished. State and age are checked under the lock,
// so a session that has moved on or finished again more recently is left untouched and none is
// returned.
std::optional<GlobalState> StateEngine::idle_if_still_done(std::string_view source,
                                                            const std::optional<std::string>& session_id) {
  const std::string key = session_key(source, session_id);
  const int64_t now = clock_.wall_ms();
  SessionState global;
  uint64_t seq = 0;
  {
    std::lock_guard lk(table_mu_);
    auto it = find_entry(table_, key);
    if (it == table_.end() || it->state != SessionState::Done || now - it->last_event_at < kDoneIdleAfterMs)
      return std::nullopt;
    it->state = SessionState::Idle;
    it->tool_name.reset();
    // Counts as activity: the session's activity window and expiry age start over from here.
    it->last_event_at = now;
    global = global_of(table_, clock_.wall_ms());
    seq = ++table_seq_;
  }
  store_global(global, seq);
  // Returns what this call computed, with its number, even if a newer update has already been
  // stored. The number lets the caller tell which is later.
  return GlobalState{global, seq};
}

std::optional<SessionState> StateEngine::approval_to_working(std::string_view source,
                                                             const std::optional<std::string>& session_id) {
  const std::string key = session_key(source, session_id);
  const int64_t now = clock_.wall_ms();
  SessionState global;
  uint64_t seq = 0;
  {
    std::lock_guard lk(table_mu_);
    auto it = find_entry(table_, key);
    // If another event has already moved the session out of Approval, that newer state stays.
    if (it == table_.end() || it->state != SessionState::Approval) return std::nullopt;
    // The tool name is left in place here, unlike in the change from Done to Idle.
    it->state = SessionState::Working;
    it->last_event_at = now;
    global = global_of(table_, clock_.wall_ms());
    seq = ++table_seq_;
  }
  store_global(global, seq);
  return global;
}

// Updates an existing entry and creates none. State and last_event_at stay as they are, so the
// call neither prolongs a session nor needs a new global state.
void StateEngine::apply_launcher_meta(std::string_view source, std::string_view session_id,
                                      const LauncherTerminalMeta& meta) {
  const std::string key = session_key(source, std::string(session_id));
  std::vector<Line> lines;
  {
    std::lock_guard lk(table_mu_);
    auto it = find_entry(table_, key);
    if (it == table_.end()) {
      lines.push_back(
          {spdlog::level::warn, fmt::format("[state_engine] launcher meta for unknown session key={} — dropped", key)});
    } else {
      SessionSnapshot& e = *it;
      // Values present in the metadata replace stored ones, whereas ingest fills these terminal
      // fields just when they are empty. Absent values change nothing, and an empty chain counts
      // as absent.
      if (meta.launcher_terminal_app) e.terminal_app = meta.launcher_terminal_app;
      if (meta.launcher_terminal_pid) e.terminal_pid = meta.launcher_terminal_pid;
      if (meta.launcher_pid_chain && !meta.launcher_pid_chain->empty()) e.pid_chain = meta.launcher_pid_chain;
      if (meta.launcher_terminal_hwnd) e.terminal_hwnd = meta.launcher_terminal_hwnd;
      if (meta.launcher_tty) e.terminal_tty = meta.launcher_tty;
      lines.push_back({spdlog::level::info,
                       fmt::format("[state_engine] applied launcher terminal meta session={} app={} pid={} tty={} "
                                   "hwnd={}",
                                   session_id, text::debug_opt(e.terminal_app), text::debug_opt_num(e.terminal_pid),
                                   text::debug_opt(e.terminal_tty), text::debug_opt_num(e.terminal_hwnd))});
    }
  }
  write_lines(lines);
}

// Returns the value stored by the last change. It does not age by itself, so it can still name a
// state after primary_session has begun to return none.
SessionState StateEngine::global_state() const {
  std::lock_guard lk(global_mu_);
  return global_;
}

// Both values are read under one lock, so the number belongs to the state returned with it.
GlobalState StateEngine::global_state_seq() const {
  std::lock_guard lk(global_mu_);
  return {global_, global_seq_};
}

std::optional<SessionSnapshot> StateEngine::primary_session() const {
  std::lock_guard lk(table_mu_);
  return pick_primary_session(table_, clock_.wall_ms());
}

std::optional<std::string> StateEngine::primary_session_source() const {
  auto p = primary_session();
  if (!p) return std::nullopt;
  return std::move(p->source);
}

// Copies the whole table without filtering. Entries whose process has ended are included until an
// ingest removes them.
std::vector<SessionSnapshot> StateEngine::live_sessions() const {
  std::lock_guard lk(table_mu_);
  return table_;
}

std::vector<SessionSnapshot> StateEngine::sessions_sorted() const {
  auto all = live_sessions();
  std::vector<SessionSnapshot> alive;
  alive.reserve(all.size());
  for (auto& s : all) {
    // Probes run on the copy with no lock held, so slow process lookups do not block ingest. Dead
    // sessions are left out of the result but stay in the table.
    if (session_process_alive(s, *probe_)) alive.push_back(std::move(s));
  }
  // Newest first; the stable sort keeps table order between sessions with equal times.
  std::stable_sort(alive.begin(), alive.end(),
                   [](const SessionSnapshot& a, const SessionSnapshot& b) { return a.last_event_at > b.last_event_at; });
  return alive;
}

StatusResponse StateEngine::status_response(bool ble_connected, uint64_t pending_approvals) const {
  StatusResponse r;
  r.ble_connected = ble_connected;
  // Sessions come in table order and without process checks, unlike in sessions_sorted. The global
  // state is read next under its own lock, so an update in between may show in one of the two
  // alone.
  r.sessions = live_sessions();
  r.global_state = global_state();
  r.pending_approvals = pending_approvals;
  return r;
}

// A chain that is present but empty counts as nothing, matching apply_launcher_meta, which ignores
// it.
bool launcher_meta_is_empty(const LauncherTerminalMeta& m) {
  return !m.launcher_pid && !m.launcher_parent_pid && !m.launcher_tty && !m.launcher_term_program &&
         !m.launcher_bundle_id && !m.launcher_terminal_app && !m.launcher_terminal_pid &&
         !(m.launcher_pid_chain && !m.launcher_pid_chain->empty()) && !m.launcher_terminal_hwnd;
}

}  // namespace nimbet::state
