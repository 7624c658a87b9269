/*
 * Finds the pending approvals that a hook event has made moot and removes them from the queue.
 * Events that prove nothing about an approval are sorted out first; the rest are matched by tool
 * use id, then by tool name and input. The matching runs under one hold of the queue's lock, and
 * the windows and the next approval follow after it is released.
 */
#include "intake/state_approval_cancel.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_line.h"
#include "core/text.h"
#include "permission/approval_commands.h"
#include "permission/approval_queue.h"

namespace nimbet::intake {

namespace {

constexpr std::string_view kLogTarget = "app_lib::state_approval_cancel";

// Sources whose plugins answer their approvals themselves: their events settle nothing.
constexpr std::array<std::string_view, 4> kApprovalSkipSources = {"kilo", "hermes", "opencode", "openclaw"};

bool skips_settling(const state::RawHookEvent& event) {
  if (event.event == "PermissionRequest") return true;
  for (auto s : kApprovalSkipSources) {
    if (event.source == s) return true;
  }
  // Claude Code sends PreToolUse before it shows its own prompt: the approval is still open.
  if (event.source == "claude-code" && event.event == "PreToolUse") return true;
  // This last test also guarantees that the caller may dereference session_id.
  return !event.session_id.has_value();
}

}  // namespace

boost::asio::awaitable<void> settle_approvals_for_event(std::shared_ptr<AppState> state,
                                                        const state::RawHookEvent& event) {
  if (skips_settling(event)) co_return;
  auto log = log::get(kLogTarget);
  const std::string& session = *event.session_id;
  const std::string state_tool_id = event.tool_use_id.value_or("");

  // Counting and settling share one hold of the lock, so the logged pending_before is the count
  // that the matching started from.
  std::vector<std::string> ids = state->approvals->with_lock([&](permission::ApprovalQueue& q) {
    const std::size_t pending_before = q.pending_count();
    log->info("[CHAIN] post_state: event={} session={} pending_before={}", event.event, session, pending_before);
    std::vector<std::string> settled;
    if (event.tool_use_id && !text::is_blank(*event.tool_use_id)) {
      settled = q.cancel_by_id_for_session(*event.tool_use_id, session);
    }
    // The fallback when the id is blank or matched nothing. It is limited to PostToolUse, which
    // means the tool has already run; absent input is compared as null.
    if (settled.empty() && event.event == "PostToolUse" && event.tool_name) {
      settled = q.settle_for_tool(session, *event.tool_name, event.tool_input.value_or(nlohmann::json()));
    }
    if (!settled.empty()) {
      log->warn(
          "[NT_TRACE][approval:deny_origin] origin=state_cancel source={} event={} session={} state_tool_id={} "
          "ids={} pending_before={}",
          event.source, event.event, session, state_tool_id, permission::trace_id_list(settled), pending_before);
    } else if (pending_before > 0) {
      log->info(
          "[NT_TRACE][approval:state_cancel_skip] source={} event={} session={} state_tool_id={} pending_before={} "
          "reason=no_matching_tool_id",
          event.source, event.event, session, state_tool_id, pending_before);
    }
    return settled;
  });

  if (ids.empty()) co_return;
  NT_LOG(log, info, "[CHAIN] post_state: cancelled {} approval(s): {}", ids.size(), permission::trace_id_list(ids));
  state->app.events().emit("approval:update", nlohmann::json());
  log->info("[CHAIN] post_state: emitted approval:update");
  // Awaited outside the lock, so a slow phone does not block the queue.
  co_await permission::push_next_approval(state->app, *state->ble, *state->engine, *state->approvals);
}

}  // namespace nimbet::intake
