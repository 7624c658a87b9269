/*
 * Composes the line that shows the phone the oldest pending approval or, when none is left, the
 * current state. The queue is copied once under its lock and everything after works on that copy,
 * so the item shown and its count agree even if the queue changes meanwhile. With an approval
 * pending the work ends after the phone send; with none, the same state, source and working
 * directory also go out as a state change.
 */
#include "permission/approval_commands.h"

#include <algorithm>

#include "permission/permission_snapshot.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "phone/runtime_status.h"

namespace nimbet::permission {

namespace {

using Json = nlohmann::json;

// The item's own cwd; else that of the most recently active session of its source (when
// that one has a cwd); else the primary session's.
std::optional<std::string> next_approval_cwd(const state::StateEngine& engine, const ApprovalSnapshotItem& item) {
  if (item.cwd) return item.cwd;
  const auto sessions = engine.live_sessions();
  const state::SessionSnapshot* newest = nullptr;
  for (const auto& s : sessions) {
    // With >=, the later session in the list wins when two have the same last_event_at.
    if (s.source == item.source && (!newest || s.last_event_at >= newest->last_event_at)) newest = &s;
  }
  // If the newest session has no cwd, older sessions of the same source are not tried; the primary
  // session is next.
  if (newest && newest->cwd) return newest->cwd;
  if (auto primary = engine.primary_session()) return primary->cwd;
  return std::nullopt;
}

Json next_approval_payload(const app::AppHandle& app, const state::StateEngine& engine,
                           const ApprovalSnapshot& snapshot) {
  // Needs a non-empty snapshot, which the caller has checked.
  const ApprovalSnapshotItem& first = snapshot.items.front();
  const auto question = extract_question(first.source, first.tool_name, first.tool_input);
  const std::string hint = question ? question->question : first.tool_name;
  const auto cwd = next_approval_cwd(engine, first);
  // Counted from the time left, not from the timeout given.
  const uint64_t remaining = first.elapsed_secs < first.timeout_secs ? first.timeout_secs - first.elapsed_secs : 0;
  // With a 600 s timeout and 45 s elapsed, the deadline lies 555,000 ms ahead. Once elapsed
  // reaches the timeout, remaining is 0 rather than a wrapped unsigned difference, and the
  // deadline is now.
  const int64_t deadline_ms = saturating_deadline_ms(app.clock().wall_ms(), TimeoutDuration{remaining, 0});
  const std::string badge = source_badge(app, first.source);
  // The first item counts itself, so this is at least 1.
  const auto session_count = static_cast<uint64_t>(std::count_if(
      snapshot.items.begin(), snapshot.items.end(), [&](const auto& i) { return i.session_id == first.session_id; }));

  Json j = Json::object();
  j["state"] = "approval";
  j["event"] = "PermissionRequest";
  j["msg"] = "approve: " + hint;
  j["src"] = first.source;
  j["src_abbr"] = badge;
  j["cmd"] = first.tool_name;
  j["session_id"] = first.session_id;
  j["tool_use_id"] = first.id;
  j["pending_approvals"] = session_count;
  j["cwd"] = optional_text(cwd);
  j["prompt"] = approval_prompt(first.id, first.tool_name, hint, deadline_ms, first.timeout_secs, question);
  j["ts"] = app.clock().wall_ms();
  return j;
}

}  // namespace

boost::asio::awaitable<void> push_next_approval(const app::AppHandle& app, ble::BleManager& ble,
                                                const state::StateEngine& engine, SharedApprovalQueue& queue) {
  const ApprovalSnapshot snapshot = queue.with_lock([](const ApprovalQueue& q) { return q.snapshot(); });

  if (!snapshot.items.empty()) {
    const Json payload = next_approval_payload(app, engine, snapshot);
    state::trace_device_event("approval_queue_next", payload);
    (void)co_await phone::replay_to_phone(ble, state_payload_line(payload));
    co_return;
  }

  std::string state_name(state::json_name(engine.global_state()));
  // Nothing is pending on this path, so an engine still reporting approval is shown as working.
  if (state_name == "approval") state_name = "working";
  // One reading of the primary session gives the source and the cwd together.
  const auto primary = engine.primary_session();
  const std::string source = primary ? primary->source : std::string("desktop");
  const std::optional<std::string> cwd = primary ? primary->cwd : std::nullopt;
  const std::string badge = source_badge(app, source);

  Json j = Json::object();
  j["state"] = state_name;
  j["event"] = "ApprovalResolved";
  j["msg"] = nullptr;
  j["src"] = source;
  j["src_abbr"] = badge;
  j["tool"] = nullptr;
  j["session_id"] = nullptr;
  j["cwd"] = optional_text(cwd);
  j["ts"] = app.clock().wall_ms();
  state::trace_device_event("approval_queue_empty", j);
  (void)co_await phone::replay_to_phone(ble, state_payload_line(j));

  co_await phone::emit_state_change(app, state_change_payload(state_name, std::nullopt, "", source, cwd));
}

}  // namespace nimbet::permission
