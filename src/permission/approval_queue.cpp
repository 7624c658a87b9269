/*
 * Keeps the pending approvals in arrival order and sends each entry's answer through its Responder
 * when a decision, cancellation, eviction or timeout takes it out. The settling methods share one
 * pattern: move the entry out of the deque, send the behavior, trace it and return what was
 * settled. The queue takes no lock of its own, so callers shown here reach it through
 * SharedApprovalQueue. Deadline arithmetic saturates instead of overflowing, and snapshots are
 * plain copies that can outlive the lock.
 */
#include "permission/approval_queue.h"

#include <limits>

#include "core/log.h"
#include "core/text.h"

namespace nimbet::permission {

// ---- Deadlines ----------------------------------------------------------------------------

static_assert(std::is_same_v<Clock::Mono::duration, std::chrono::nanoseconds>);

namespace {
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kNanosPerSec = 1'000'000'000;
}  // namespace

Clock::Mono saturating_deadline(Clock::Mono created_at, TimeoutDuration timeout) {
  uint64_t ns = 0;
  int64_t sum = 0;
  // The checks run left to right, so the signed cast happens only once ns is known to fit. A
  // timeout of 10,000,000,000 s makes 10^19 ns, which fits in uint64_t but exceeds the int64_t
  // maximum of about 9.22 * 10^18; the range check catches it and the deadline becomes the clock's
  // maximum.
  if (__builtin_mul_overflow(timeout.secs, kNanosPerSec, &ns) || __builtin_add_overflow(ns, timeout.nanos, &ns) ||
      ns > static_cast<uint64_t>(kMaxI64) ||
      __builtin_add_overflow(created_at.time_since_epoch().count(), static_cast<int64_t>(ns), &sum))
    return Clock::Mono::max();
  return Clock::Mono(std::chrono::nanoseconds(sum));
}

int64_t saturating_timeout_ms(TimeoutDuration timeout) {
  uint64_t ms = 0;
  // Nanoseconds are cut to whole milliseconds, not rounded: 2 s and 500,999,999 ns give 2,500 ms.
  if (__builtin_mul_overflow(timeout.secs, uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, uint64_t{timeout.nanos / 1'000'000}, &ms) || ms > static_cast<uint64_t>(kMaxI64))
    return kMaxI64;
  return static_cast<int64_t>(ms);
}

int64_t saturating_deadline_ms(int64_t now_ms, TimeoutDuration timeout) {
  int64_t sum = 0;
  // The timeout is never negative, so the sum can only overflow upwards and the maximum is the
  // right limit.
  if (__builtin_add_overflow(now_ms, saturating_timeout_ms(timeout), &sum)) return kMaxI64;
  return sum;
}

uint64_t whole_secs_between(Clock::Mono from, Clock::Mono to) {
  // A start that is not before the end counts as no time passed, which also keeps the unsigned
  // subtraction from wrapping.
  if (to <= from) return 0;
  // Unsigned difference: exact even when it exceeds the signed range.
  const uint64_t ns = static_cast<uint64_t>(to.time_since_epoch().count()) -
                      static_cast<uint64_t>(from.time_since_epoch().count());
  // Rounds down: 1,999,999,999 ns is 1 s.
  return ns / kNanosPerSec;
}

// ---- Responder ----------------------------------------------------------------------------

Responder::Responder(Responder&& other) noexcept
    : receiver_(std::move(other.receiver_)), armed_(std::exchange(other.armed_, false)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  // Without this test, assigning a responder to itself would close it and tell the waiting request
  // that no answer is coming.
  if (this != &other) {
    // The receiver about to be replaced is told that no answer will come; otherwise its request
    // would wait on.
    close();
    receiver_ = std::move(other.receiver_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

// Dropping an entry unsent still wakes its request, through closed().
Responder::~Responder() { close(); }

void Responder::close() {
  // armed_ ensures that a receiver gets at most one call, either receive() or closed(). It is
  // cleared by send(), by close() and by moving from the responder.
  if (!armed_) return;
  armed_ = false;
  // The receiver is held weakly, so a request that has already ended is simply skipped.
  if (auto r = receiver_.lock()) r->closed();
  receiver_.reset();
}

bool Responder::send(std::string behavior) {
  if (!armed_) return false;
  // Disarmed even if the receiver turns out to be gone, so a second send() returns false and the
  // destructor stays silent.
  armed_ = false;
  auto r = receiver_.lock();
  receiver_.reset();
  if (!r) return false;  // the waiting request is gone: the text is dropped
  r->receive(std::move(behavior));
  return true;
}

// ---- Settings -----------------------------------------------------------------------------

ApprovalSettings ApprovalSettings::defaults() {
  ApprovalSettings s;
  auto rule = [](const char* name, const char* pattern) {
    // The default rules differ only in name and tool pattern: each is enabled, names no source and
    // accepts at most low risk.
    return AutoApproveRule{.name = name, .tool_pattern = pattern, .source_pattern = std::nullopt, .enabled = true,
                           .max_risk = RiskLevel::Low};
  };
  s.rules = {
      rule("Read-only tools", "Read"),
      rule("List/Glob tools", "Glob"),
      rule("Read-only shell commands", "Bash"),
      rule("Read-only shell commands", "shell"),
      rule("Read-only shell commands", "terminal"),
      rule("Read-only shell commands", "execute_command"),
      rule("Read-only shell commands", "run_command*"),
      rule("Read-only shell commands", "run_shell_command"),  // Gemini CLI's shell tool
  };
  return s;
}

// ---- Snapshot -----------------------------------------------------------------------------

namespace {

// Copies a value recursively into the ordered type so that it can sit inside the snapshot's
// ordered output. Objects in the plain type iterate by key, so nested keys come out sorted, while
// the snapshot's own keys keep the order in which they are written.
nlohmann::ordered_json to_ordered(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& [k, v] : j.items()) o[k] = to_ordered(v);
      return o;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& v : j) a.push_back(to_ordered(v));
      return a;
    }
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    // Signed and unsigned integers are converted separately, so values above the int64_t maximum
    // survive.
    case nlohmann::json::value_t::number_unsigned: return j.get<uint64_t>();
    case nlohmann::json::value_t::number_integer: return j.get<int64_t>();
    case nlohmann::json::value_t::number_float: return j.get<double>();
    // Null lands here, and so would binary or discarded values.
    default: return nullptr;
  }
}

// An absent text becomes an explicit null, so the key is present in every item.
nlohmann::ordered_json opt_json(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ApprovalSnapshotItem::to_json() const {
  // The order of these assignments is the order of the keys in the output.
  nlohmann::ordered_json o;
  o["id"] = id;
  o["session_id"] = session_id;
  o["source"] = source;
  o["tool_name"] = tool_name;
  o["tool_input"] = to_ordered(tool_input);
  o["cwd"] = opt_json(cwd);
  o["transcript_path"] = opt_json(transcript_path);
  o["risk_level"] = risk_level_json(risk_level);
  o["elapsed_secs"] = elapsed_secs;
  o["timeout_secs"] = timeout_secs;
  return o;
}

nlohmann::ordered_json ApprovalSnapshot::to_json() const {
  nlohmann::ordered_json o;
  o["total"] = total;
  // Set up front so that an empty queue yields [] rather than a missing key.
  o["items"] = nlohmann::ordered_json::array();
  for (const auto& item : items) o["items"].push_back(item.to_json());
  return o;
}

// ---- Strict equality ----------------------------------------------------------------------

bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (is_int(a.type()) && is_int(b.type())) {
    // Integers compare by value whichever way they are stored; an integer never equals
    // a floating-point number.
    const bool an = a.type() == T::number_integer && a.get<int64_t>() < 0;
    const bool bn = b.type() == T::number_integer && b.get<int64_t>() < 0;
    // Signs must agree before the unsigned comparison below. Read as uint64_t, a stored -1 would
    // be 18446744073709551615 and would equal that unsigned number.
    if (an != bn) return false;
    return an ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null: return true;
    case T::boolean: return a.get<bool>() == b.get<bool>();
    case T::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case T::number_float: return a.get<double>() == b.get<double>();
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_strict_equal(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      // With equal sizes, finding each key of a in b is enough to show that b has no extra keys.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_strict_equal(*it, *other)) return false;
      }
      return true;
    }
    default: return a == b;  // binary, discarded: never produced by the readers
  }
}

// ---- Queue --------------------------------------------------------------------------------

namespace {

std::shared_ptr<spdlog::logger> logger() {
  // The logger is looked up once, on first use, and then kept.
  static const auto l = log::get(kApprovalQueueLogTarget);
  return l;
}

}  // namespace

// The ids a and b give ["a", "b"], and an empty list gives [].
std::string trace_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted(ids[i]);
  }
  out += "]";
  return out;
}

ApprovalQueue::ApprovalQueue(const Clock& clock, ApprovalSettings settings)
    : clock_(clock), settings_(std::move(settings)) {
  // A limit of 0 would keep enqueue()'s loop condition true on an empty queue, where front() is
  // not allowed.
  if (settings_.max_queue_size == 0) settings_.max_queue_size = 1;
}

std::size_t ApprovalQueue::pending_count_for_session(std::string_view session_id) const {
  std::size_t n = 0;
  for (const auto& e : pending_)
    if (e.session_id == session_id) ++n;
  return n;
}

void ApprovalQueue::set_tool_timeout_action(std::string tool_id, tools::TimeoutAction action) {
  // Replaces an earlier action for the same tool. timeout_sweep() looks up by canonical tool id,
  // so an entry stored under another spelling is not found.
  settings_.tool_timeout_actions.insert_or_assign(std::move(tool_id), action);
}

namespace {

// The settle step once the entry is out of the queue: send, then trace.
void deliver(PendingApproval& e, const std::string& behavior) {
  // The result is ignored: an entry whose request has already gone still counts as settled and is
  // traced.
  e.responder.send(behavior);
  logger()->info("[NT_TRACE][approval:resolve] id={} source={} session={} tool={} behavior={}", e.id, e.source,
                 e.session_id, e.tool_name, behavior);
  if (behavior == "deny")
    logger()->warn("[NT_TRACE][approval:deny_origin] origin=queue_resolve id={} source={} session={} tool={}", e.id,
                   e.source, e.session_id, e.tool_name);
}

std::vector<std::string> ids_of(const std::vector<PendingApproval>& entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// Removes the selected entries, keeping the order of both the taken and the remaining ones.
template <class Pred>
std::vector<PendingApproval> take_if(std::deque<PendingApproval>& pending, Pred pred, bool first_only = false) {
  std::vector<PendingApproval> taken;
  std::deque<PendingApproval> kept;
  for (auto& e : pending) {
    // The predicate runs before the entry is moved, so it sees it whole. With first_only set, it
    // is no longer called once one entry has been taken, and the rest are kept.
    if ((!first_only || taken.empty()) && pred(e)) taken.push_back(std::move(e));
    else kept.push_back(std::move(e));
  }
  pending.swap(kept);
  return taken;
}

}  // namespace

void ApprovalQueue::enqueue(PendingApproval entry) {
  // Makes room before adding. With a limit of 2 and a, b pending, adding c denies a and leaves b,
  // c. The evicted id is not returned, so the caller learns of it only from the log.
  while (pending_.size() >= settings_.max_queue_size) {
    PendingApproval oldest = std::move(pending_.front());
    const std::size_t before = pending_.size();
    // Removed before the answer is sent, so the receiver is never called for an entry still in the
    // queue.
    pending_.pop_front();
    logger()->warn(
        "[NT_TRACE][approval:deny_origin] origin=queue_full_eviction id={} source={} session={} tool={} "
        "pending_before={} max_queue_size={}",
        oldest.id, oldest.source, oldest.session_id, oldest.tool_name, before, settings_.max_queue_size);
    oldest.responder.send("deny");
  }
  pending_.push_back(std::move(entry));
}

bool ApprovalQueue::resolve(std::string_view id, std::string behavior) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // Ids may repeat, so only the oldest match is settled and later ones stay pending.
    if (it->id != id) continue;
    PendingApproval e = std::move(*it);
    // Erasing invalidates the iterator, which is why the entry is moved out first and the loop is
    // left right after.
    pending_.erase(it);
    deliver(e, behavior);
    return true;
  }
  return false;
}

std::vector<std::string> ApprovalQueue::approve_all() {
  std::vector<PendingApproval> taken(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  // Moving leaves hollow entries behind in the deque; they must be cleared before anything reads
  // the queue again.
  pending_.clear();
  for (auto& e : taken) deliver(e, "allow");
  return ids_of(taken);
}

std::vector<std::string> ApprovalQueue::deny_all() {
  const std::size_t before = pending_.size();
  std::vector<PendingApproval> taken(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  // Collected ahead of delivery so that the summary line precedes the lines for the single
  // entries.
  auto ids = ids_of(taken);
  if (!ids.empty())
    logger()->warn("[NT_TRACE][approval:deny_origin] origin=deny_all ids={} pending_before={}", trace_id_list(ids), before);
  for (auto& e : taken) deliver(e, "deny");
  return ids;
}

std::vector<std::string> ApprovalQueue::cancel_by_session(std::string_view session_id) {
  auto taken = take_if(pending_, [&](const PendingApproval& e) { return e.session_id == session_id; });
  auto ids = ids_of(taken);
  if (!ids.empty())
    logger()->warn("[NT_TRACE][approval:deny_origin] origin=cancel_by_session session={} ids={}", session_id,
                   trace_id_list(ids));
  for (auto& e : taken) deliver(e, "deny");
  return ids;
}

std::vector<std::string> ApprovalQueue::cancel_by_id_for_session(std::string_view id, std::string_view session_id) {
  // The final argument limits this to the oldest match. Both id and session must agree, so one
  // session cannot cancel another's request that has the same id.
  auto taken = take_if(
      pending_, [&](const PendingApproval& e) { return e.id == id && e.session_id == session_id; }, true);
  if (taken.empty()) return {};
  logger()->warn("[NT_TRACE][approval:deny_origin] origin=cancel_by_id_for_session session={} id={}", session_id, id);
  deliver(taken.front(), "deny");
  return ids_of(taken);
}

std::vector<std::string> ApprovalQueue::settle_for_tool(std::string_view session_id, std::string_view tool_name,
                                                        const nlohmann::json& tool_input) {
  auto taken = take_if(pending_, [&](const PendingApproval& e) {
    // Takes every matching entry, not just the first. The input comparison is strict: {"n":1} does
    // not match {"n":1.0}.
    return e.session_id == session_id && e.tool_name == tool_name && json_strict_equal(e.tool_input, tool_input);
  });
  auto ids = ids_of(taken);
  if (!ids.empty())
    logger()->info("[NT_TRACE][approval:settled_for_tool] session={} tool={} ids={}", session_id, tool_name,
                   trace_id_list(ids));
  for (auto& e : taken) deliver(e, "allow");
  return ids;
}

std::vector<std::string> ApprovalQueue::timeout_sweep() {
  // One reading for the whole sweep, so all entries are judged against the same instant.
  const Clock::Mono now = clock_.mono();
  // An entry whose deadline is exactly now has expired.
  auto taken = take_if(pending_, [&](const PendingApproval& e) { return e.deadline <= now; });
  for (auto& e : taken) {
    TimeoutAction action = settings_.default_timeout_action;
    // An action set for the entry's source overrides the default.
    if (auto it = settings_.tool_timeout_actions.find(tools::canonical_tool_id(e.source));
        it != settings_.tool_timeout_actions.end())
      action = it->second;
    const std::string behavior(tools::timeout_action_behavior(action));
    if (behavior == "deny")
      logger()->warn(
          "[NT_TRACE][approval:deny_origin] origin=timeout id={} source={} session={} tool={} timeout_action=deny",
          e.id, e.source, e.session_id, e.tool_name);
    else
      logger()->info("[NT_TRACE][approval:timeout] id={} source={} behavior={}", e.id, e.source, behavior);
    deliver(e, behavior);
  }
  return ids_of(taken);
}

ApprovalSnapshot ApprovalQueue::snapshot() const {
  const Clock::Mono now = clock_.mono();
  ApprovalSnapshot s;
  s.total = pending_.size();
  s.items.reserve(pending_.size());
  // Both durations are derived from stored times: created at 100 s with a deadline of 700 s, an
  // entry read at 145 s shows 45 elapsed of 600. Elapsed can exceed the timeout until a sweep
  // removes the entry.
  for (const auto& e : pending_) {
    s.items.push_back(ApprovalSnapshotItem{
        .id = e.id,
        .session_id = e.session_id,
        .source = e.source,
        .tool_name = e.tool_name,
        .tool_input = e.tool_input,
        .cwd = e.cwd,
        .transcript_path = e.transcript_path,
        .risk_level = e.risk_level,
        .elapsed_secs = whole_secs_between(e.created_at, now),
        .timeout_secs = whole_secs_between(e.created_at, e.deadline),
    });
  }
  return s;
}

}  // namespace nimbet::permission
