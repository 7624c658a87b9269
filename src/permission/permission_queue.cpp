/*
 * Makes the choices that can settle a permission request without a wait, and builds the queue
 * entry for one that has to wait. The pipeline first tries the auto-approve rules, then works out
 * the timeout, then asks whether that timeout is zero; only a request that passes all three
 * becomes a PendingApproval and is queued. Rules and the default timeout come from the approval
 * queue's settings, read under its lock, while per-tool timeouts and timeout actions come from the
 * optional tool configs.
 */
#include "permission/permission_queue.h"

#include <algorithm>

#include "app/activity_log.h"
#include "core/log.h"
#include "core/permission_wait.h"
#include "permission/permission_state.h"
#include "permission/http_permission_routes.h"
#include "tools/tool_config.h"

namespace nimbet::permission {

namespace {

std::shared_ptr<spdlog::logger> queue_log() { return log::get(kPermissionQueueLogTarget); }

// Cline gives a hook 120 s before a tool call, then kills it and runs the tool: its requests
// time out (with the tool's timeout action) early enough for that answer to reach it.
constexpr uint64_t kClineHookWaitSecs = 120;
// The margin must stay below 120: at 120 the cap would be 0, which means answer at once, and above
// that the unsigned subtraction would wrap to a huge number.
constexpr uint64_t kClineQueueTimeoutSecs = kClineHookWaitSecs - permission_wait::kAnswerMarginSecs;

}  // namespace

// One matching rule is enough, so the order of the rules does not change the result. Only the bool
// leaves the lock; logging comes after, and publishing "allow" is left to the caller.
bool auto_approve(PermissionState& state, const PermissionRequest& request, RiskLevel risk) {
  const bool matched = state.approvals->with_lock([&](ApprovalQueue& q) {
    for (const auto& rule : q.settings().rules) {
      if (auto_approve_rule_matches(rule, request.tool_name, risk, request.source)) return true;
    }
    return false;
  });
  if (!matched) return false;
  app::push_log(state.app, "info", "approval", "Auto-approved: " + request.tool_name);
  if (request.source == "hermes") {
    queue_log()->info("[HERMES] /permission auto-approved session={} tool={} id={}", request.session_id,
                      request.tool_name, request.tool_use_id);
  }
  return true;
}

TimeoutDuration permission_timeout(PermissionState& state, std::string_view source) {
  auto from_queue = [&] {
    return state.approvals->with_lock([](ApprovalQueue& q) { return q.settings().default_timeout; });
  };
  if (!state.tool_configs) return from_queue();
  return state.tool_configs->with_configs([&](const tools::AllToolConfigs& configs) {
    // The queue lock is taken inside the configs callback, so code that needs both should enter
    // them in this same order.
    const TimeoutDuration fallback = from_queue();
    auto entry = configs.tools.find(tools::canonical_tool_id(source));
    if (entry == configs.tools.end()) return fallback;
    uint64_t secs = tools::effective_timeout(entry->second.timeout_seconds);
    // The cap can only shorten the wait: an effective 0 stays 0 and is still answered at once.
    if (entry->first == "cline") secs = std::min(secs, kClineQueueTimeoutSecs);
    return TimeoutDuration{secs, 0};
  });
}

std::optional<std::string> timeout_zero_behavior(PermissionState& state, const PermissionRequest& request,
                                                 TimeoutDuration timeout) {
  // Both parts must be zero: {0, 500} is a real, very short wait and gets queued. An empty result
  // tells the caller to go on.
  if (timeout.secs != 0 || timeout.nanos != 0) return std::nullopt;
  std::optional<tools::ToolAdvancedConfig> config;
  if (state.tool_configs) config = state.tool_configs->config_for(request.source);
  // Without a config for the source there is no timeout action to apply, so the answer is "deny".
  const std::string behavior(config ? tools::timeout_action_behavior(config->timeout_action) : "deny");
  if (behavior == "deny") {
    queue_log()->warn("[NT_TRACE][approval:deny_origin] origin=timeout_zero source={} session={} tool={} id={}",
                      request.source, request.session_id, request.tool_name, request.tool_use_id);
  }
  app::push_log(state.app, "info", "approval",
                request.source + ": " + request.tool_name + " -> " + behavior + " (timeout=0)");
  return behavior;
}

PendingApproval pending_approval_for(const PermissionRequest& request, RiskLevel risk,
                                     const std::optional<std::string>& cwd, Clock::Mono now, TimeoutDuration timeout,
                                     Responder responder) {
  PendingApproval p;
  // The tool_use_id becomes the entry's id, the value that a cancel by id has to name.
  p.id = request.tool_use_id;
  p.session_id = request.session_id;
  p.source = request.source;
  p.tool_name = request.tool_name;
  p.tool_input = request.tool_input.value_or(nlohmann::json());
  p.cwd = cwd;
  p.transcript_path = request.transcript_path;
  p.risk_level = risk;
  p.created_at = now;
  p.deadline = saturating_deadline(now, timeout);
  p.responder = std::move(responder);
  return p;
}

void enqueue_approval(PermissionState& state, PendingApproval entry) {
  state.approvals->with_lock([&](ApprovalQueue& q) { q.enqueue(std::move(entry)); });
}

}  // namespace nimbet::permission
