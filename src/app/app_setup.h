// Start-up steps of the desktop program: the one approval queue and its timeout loop.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/timer.h"
#include "permission/approval_queue.h"
#include "tools/tool_config.h"

namespace nimbet::app {

inline constexpr std::string_view kAppSetupLogTarget = "app_lib::app_setup";
inline constexpr std::chrono::seconds kApprovalSweepPeriod{2};

// Sets one tool's timeout action in the queue, taking the queue's lock itself: what the
// tool configuration store hands a new action to (start-up copy, save_tool_config).
tools::SetToolTimeoutAction queue_timeout_action_setter(std::shared_ptr<permission::SharedApprovalQueue> queue);

// The one approval queue: empty, default settings, then one timeout action per configured
// tool, keyed by the tool's id there (the configuration lock taken before the queue's).
std::shared_ptr<permission::SharedApprovalQueue> build_approval_queue(const Clock& clock,
                                                                      const tools::ToolConfigStore& configs);

// One pass of the loop: sweeps under the queue's lock; when it settled anything, traces the
// ids and emits `approval:update` (null) after the lock is released. Returns the ids.
std::vector<std::string> approval_timeout_pass(permission::SharedApprovalQueue& queue, EventSink& events);

// Sweeps every 2 s for the life of the runtime: the first pass 2 s after the start, each
// later wait starting once the previous pass has finished. `app` and `timer` outlive it.
void approval_timeout_loop(std::shared_ptr<permission::SharedApprovalQueue> queue, AppHandle& app, Timer& timer);

}  // namespace nimbet::app
