// The steps of the /permission pipeline that decide from the settings or queue a request:
// the auto-approve rules, the per-tool timeout, the timeout of zero, and the enqueue. Log
// lines go to "app_lib::permission_queue".
#pragma once
#include <optional>
#include <string>

#include "permission/approval_queue.h"
#include "permission/http_permission.h"

namespace nimbet::permission {

struct PermissionState;

// True when a rule of the queue's settings (tried in list order) allows the call; then the
// activity log has "Auto-approved: <tool>". The queue's lock is held only for the match.
bool auto_approve(PermissionState& state, const PermissionRequest& request, RiskLevel risk);

// The timeout of a queued request: the `timeout_seconds` of the source's tool in the tool
// configurations (capped by effective_timeout, and for Cline below the 120 s it waits for a
// hook), else the queue's default timeout. Read with
// the tool configurations locked, then the queue.
TimeoutDuration permission_timeout(PermissionState& state, std::string_view source);

// With a zero timeout the tool's timeout action answers at once ("deny" for a tool without
// configuration); none for any other timeout. Writes the activity entry
// "<source>: <tool> -> <behavior> (timeout=0)".
std::optional<std::string> timeout_zero_behavior(PermissionState& state, const PermissionRequest& request,
                                                 TimeoutDuration timeout);

// The pending approval of a request, created now with its deadline (saturating).
PendingApproval pending_approval_for(const PermissionRequest& request, RiskLevel risk,
                                     const std::optional<std::string>& cwd, Clock::Mono now, TimeoutDuration timeout,
                                     Responder responder);

// Enqueues under the queue's lock (a full queue answers its oldest entry "deny").
void enqueue_approval(PermissionState& state, PendingApproval entry);

}  // namespace nimbet::permission
