#include "app/app_setup.h"

#include "core/log.h"

namespace nimbet::app {

void copy_tool_timeout_actions(const tools::AllToolConfigs& configs, permission::ApprovalQueue& queue) {
  for (const auto& [id, config] : configs.tools) queue.set_tool_timeout_action(id, config.timeout_action);
}

std::shared_ptr<permission::SharedApprovalQueue> build_approval_queue(const Clock& clock,
                                                                      const tools::AllToolConfigs& configs) {
  auto queue = std::make_shared<permission::SharedApprovalQueue>(clock, permission::ApprovalSettings::defaults());
  queue->with_lock([&](permission::ApprovalQueue& q) { copy_tool_timeout_actions(configs, q); });
  return queue;
}

std::vector<std::string> approval_timeout_pass(permission::SharedApprovalQueue& queue, EventSink& events) {
  auto ids = queue.with_lock([](permission::ApprovalQueue& q) { return q.timeout_sweep(); });
  if (ids.empty()) return ids;
  log::get(kAppSetupLogTarget)->info("[NT_TRACE][approval:timeout_loop] ids={}", permission::trace_id_list(ids));
  events.emit("approval:update", nlohmann::json(nullptr));
  return ids;
}

void approval_timeout_loop(std::shared_ptr<permission::SharedApprovalQueue> queue, AppHandle& app, Timer& timer) {
  timer.after(kApprovalSweepPeriod, [queue = std::move(queue), &app, &timer]() mutable {
    approval_timeout_pass(*queue, app.events());
    approval_timeout_loop(std::move(queue), app, timer);
  });
}

}  // namespace nimbet::app
