/*
 * Builds the shared approval queue and sweeps it for timeouts on a timer that is armed again after
 * each pass. The setter that copies the configured timeout actions into the queue holds its own
 * share of it, so it stays usable after the build.
 */
#include "app/app_setup.h"

#include "core/log.h"

namespace nimbet::app {

tools::SetToolTimeoutAction queue_timeout_action_setter(std::shared_ptr<permission::SharedApprovalQueue> queue) {
  return [queue = std::move(queue)](std::string tool_id, tools::TimeoutAction action) {
    queue->with_lock([&](permission::ApprovalQueue& q) { q.set_tool_timeout_action(std::move(tool_id), action); });
  };
}

std::shared_ptr<permission::SharedApprovalQueue> build_approval_queue(const Clock& clock,
                                                                      const tools::ToolConfigStore& configs) {
  auto queue = std::make_shared<permission::SharedApprovalQueue>(clock, permission::ApprovalSettings::defaults());
  configs.copy_timeout_actions(queue_timeout_action_setter(queue));
  return queue;
}

std::vector<std::string> approval_timeout_pass(permission::SharedApprovalQueue& queue, EventSink& events) {
  // The ids leave the lock as the return value, so a listener that takes the queue's lock during
  // the emit below does not deadlock.
  auto ids = queue.with_lock([](permission::ApprovalQueue& q) { return q.timeout_sweep(); });
  if (ids.empty()) return ids;
  log::get(kAppSetupLogTarget)->info("[NT_TRACE][approval:timeout_loop] ids={}", permission::trace_id_list(ids));
  events.emit("approval:update", nlohmann::json(nullptr));
  return ids;
}

void approval_timeout_loop(std::shared_ptr<permission::SharedApprovalQueue> queue, AppHandle& app, Timer& timer) {
  timer.after(kApprovalSweepPeriod, [queue = std::move(queue), &app, &timer]() mutable {
    approval_timeout_pass(*queue, app.events());
    // The pass above must come first, as this move empties the captured pointer. Without mutable
    // the capture would be const and the move would silently copy.
    approval_timeout_loop(std::move(queue), app, timer);
  });
}

}  // namespace nimbet::app
