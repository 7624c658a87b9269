// The approval queue: permission requests that wait for a decision, oldest first, at most
// `max_queue_size`. Whoever settles an entry first removes it and sends one behavior text
// ("allow", "deny", "passthrough", or a caller's own text) through its responder; later
// attempts find nothing. Every operation runs with the queue's lock held (see
// SharedApprovalQueue) and never waits. The queue emits no events: callers do that after
// releasing the lock. Trace lines go to the target "app_lib::approval_queue".
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "permission/http_permission.h"
#include "tools/tool_config.h"

namespace nimbet::permission {

inline constexpr std::string_view kApprovalQueueLogTarget = "app_lib::approval_queue";

// ---- Deadlines that cannot overflow -------------------------------------------------
// A timeout of whole seconds and nanoseconds, as the tool configuration hands it out.
struct TimeoutDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};

// created_at + timeout, clamped at the clock's largest instant (an entry with that
// deadline never expires).
Clock::Mono saturating_deadline(Clock::Mono created_at, TimeoutDuration timeout);
// secs * 1000 + nanos / 1'000'000, clamped at the largest signed 64-bit value.
int64_t saturating_timeout_ms(TimeoutDuration timeout);
// Wall-clock deadline: now_ms + the timeout in milliseconds, clamped at the largest
// signed 64-bit value.
int64_t saturating_deadline_ms(int64_t now_ms, TimeoutDuration timeout);
// Whole seconds from `from` to `to`, fraction dropped; 0 when `to` is not later.
uint64_t whole_secs_between(Clock::Mono from, Clock::Mono to);

// ---- The one-shot answer ---------------------------------------------------------------
// The waiting side of one answer (the /permission request). Called with the queue's lock
// held: implementations only hand the text over (a non-blocking channel send) and return.
class AnswerReceiver {
 public:
  virtual ~AnswerReceiver() = default;
  virtual void receive(std::string behavior) = 0;
  // The sending end was dropped without sending.
  virtual void closed() = 0;
};

// The sending end: sends at most once. A receiver that is gone (expired) drops the text;
// dropping an unsent responder tells a live receiver that it is closed.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::weak_ptr<AnswerReceiver> receiver) : receiver_(std::move(receiver)), armed_(true) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // True when a live receiver took the text; false when it was gone or this was used.
  bool send(std::string behavior);
  bool used() const { return !armed_; }

 private:
  void close();
  std::weak_ptr<AnswerReceiver> receiver_;
  bool armed_ = false;
};

// ---- Settings --------------------------------------------------------------------------
using TimeoutAction = tools::TimeoutAction;  // JSON "deny", "allow", "pass_to_client"

struct AutoApproveRule {
  std::string name;
  std::string tool_pattern;
  std::optional<std::string> source_pattern;  // absent: any source
  bool enabled = true;
  RiskLevel max_risk = RiskLevel::Low;
};

struct ApprovalSettings {
  std::vector<AutoApproveRule> rules;
  TimeoutDuration default_timeout{10, 0};
  std::map<std::string, TimeoutAction, std::less<>> tool_timeout_actions;  // by tool id
  std::size_t max_queue_size = 50;
  TimeoutAction default_timeout_action = TimeoutAction::Deny;

  // Seven read-only rules (Read, Glob, five shell tools), 10 s, empty actions, 50, deny.
  static ApprovalSettings defaults();
};

// ---- Entries and the snapshot ----------------------------------------------------------
struct PendingApproval {
  std::string id;  // the request's tool_use_id (may be empty, need not be unique)
  std::string session_id;
  std::string source;
  std::string tool_name;
  nlohmann::json tool_input;  // null when the request had none
  std::optional<std::string> cwd;
  std::optional<std::string> transcript_path;
  RiskLevel risk_level = RiskLevel::Medium;
  Clock::Mono created_at{};
  Clock::Mono deadline{};  // built with saturating_deadline
  Responder responder;
};

struct ApprovalSnapshotItem {
  std::string id;
  std::string session_id;
  std::string source;
  std::string tool_name;
  nlohmann::json tool_input;
  std::optional<std::string> cwd;
  std::optional<std::string> transcript_path;
  RiskLevel risk_level = RiskLevel::Medium;
  uint64_t elapsed_secs = 0;  // created_at to now
  uint64_t timeout_secs = 0;  // created_at to deadline: the timeout given, not the time left

  nlohmann::ordered_json to_json() const;
};

struct ApprovalSnapshot {
  uint64_t total = 0;
  std::vector<ApprovalSnapshotItem> items;  // queue order, oldest first

  // {"total":N,"items":[…]}, item keys in declaration order.
  nlohmann::ordered_json to_json() const;
};

// ---- The queue -------------------------------------------------------------------------
class ApprovalQueue {
 public:
  explicit ApprovalQueue(const Clock& clock, ApprovalSettings settings = ApprovalSettings::defaults());

  // Appends; a full queue first evicts its oldest entry with "deny" (no resolve line).
  void enqueue(PendingApproval entry);
  // Settles the first entry with this id; false (and nothing logged) when there is none.
  bool resolve(std::string_view id, std::string behavior);
  std::vector<std::string> approve_all();
  std::vector<std::string> deny_all();
  std::vector<std::string> cancel_by_session(std::string_view session_id);
  // The first entry with both this id and this session: a list of that id, or empty.
  std::vector<std::string> cancel_by_id_for_session(std::string_view id, std::string_view session_id);
  // Entries of the session with that tool and an equal input (JSON kinds compared
  // strictly: 1 and 1.0 differ; object key order does not matter), settled "allow".
  std::vector<std::string> settle_for_tool(std::string_view session_id, std::string_view tool_name,
                                           const nlohmann::json& tool_input);
  // Settles every entry whose deadline is not later than now with its tool's timeout action.
  std::vector<std::string> timeout_sweep();
  ApprovalSnapshot snapshot() const;

  std::size_t pending_count() const { return pending_.size(); }
  std::size_t pending_count_for_session(std::string_view session_id) const;
  const std::deque<PendingApproval>& pending() const { return pending_; }

  const ApprovalSettings& settings() const { return settings_; }
  // Sets one tool's timeout action (start-up copy of the tool configurations, and the
  // save of one tool's configuration).
  void set_tool_timeout_action(std::string tool_id, tools::TimeoutAction action);

 private:
  void settle(std::deque<PendingApproval>::iterator it, const std::string& behavior);
  void settle_all(std::vector<std::size_t> positions, const std::string& behavior);

  const Clock& clock_;
  ApprovalSettings settings_;
  std::deque<PendingApproval> pending_;
};

// The one queue of the program behind its lock. The lock is held for one call or one
// short group of calls, never across a wait, I/O, an event emission or a call into
// another subsystem.
class SharedApprovalQueue {
 public:
  explicit SharedApprovalQueue(const Clock& clock, ApprovalSettings settings = ApprovalSettings::defaults())
      : queue_(clock, std::move(settings)) {}

  class Locked {
   public:
    explicit Locked(SharedApprovalQueue& q) : lock_(q.mu_), queue_(q.queue_) {}
    ApprovalQueue* operator->() const { return &queue_; }
    ApprovalQueue& operator*() const { return queue_; }

   private:
    std::unique_lock<std::mutex> lock_;
    ApprovalQueue& queue_;
  };

  Locked lock() { return Locked(*this); }

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(queue_);
  }

 private:
  std::mutex mu_;
  ApprovalQueue queue_;
};

// A list of ids as trace lines write it: ["a", "b"], each id quoted with escapes.
std::string trace_id_list(const std::vector<std::string>& ids);

// Strict JSON equality: same kinds, numbers of the same stored kind (unsigned, signed,
// floating) and value, objects with equal members in any order.
bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace nimbet::permission
