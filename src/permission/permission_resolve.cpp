#include "permission/permission_resolve.h"

#include "core/log.h"
#include "permission/permission_snapshot.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "state/runtime_status.h"
#include "state/state_transcript.h"

namespace nimbet::permission {

boost::asio::awaitable<void> announce_decision(const app::AppHandle& app, state::StateEngine& engine,
                                               SharedApprovalQueue& queue, ble::BleManager& ble,
                                               const platform::WslFacts& wsl, const PermissionRequest& request,
                                               std::string behavior, std::optional<std::string> cwd) {
  auto logger = log::get(kResolveLogTarget);
  const bool passthrough = behavior == "passthrough";

  // "passthrough" leaves the decision to the agent tool, which still asks its user.
  if (!passthrough) engine.approval_to_working(request.source, request.session_id);
  const std::string global_name(state::json_name(engine.global_state()));
  const std::string announced = passthrough ? std::string("approval") : global_name;

  std::optional<state::TranscriptMessage> message;
  if (request.transcript_path && state::source_has_transcript(request.source))
    message = state::read_transcript_message(*request.transcript_path, request.source, wsl);
  std::string detail;
  if (message && message->role == "assistant") detail = message->text;
  if (detail.empty()) detail = state::summarize_tool_input(request.tool_name, request.tool_input);

  logger->info("[CHAIN] post_permission: emitting state:change state={} (post-resolve)", global_name);
  co_await state::emit_state_change(app,
                                    state_change_payload(announced, request.tool_name, detail, request.source, cwd));

  const std::string badge = source_badge(app, request.source);
  const uint64_t pending =
      queue.with_lock([&](const ApprovalQueue& q) { return q.pending_count_for_session(request.session_id); });

  ResolutionFacts facts{.state = announced,
                        .message = detail,
                        .decision = behavior,
                        .pending_approvals = pending,
                        .cwd = cwd,
                        .transcript_message_id = message ? std::optional(message->id) : std::nullopt,
                        .transcript_message_text = message ? std::optional(message->text) : std::nullopt,
                        .transcript_message_role = message ? std::optional(message->role) : std::nullopt};
  const auto payload = resolution_snapshot_payload(badge, request, facts, app.clock());
  state::trace_device_event("permission_resolved", payload);
  const Status sent = co_await phone::replay_to_phone(ble, state_payload_line(payload));
  if (!sent) logger->warn("send post-permission state failed: {}", sent.error());

  logger->info("[CHAIN] post_permission: emitting approval:update (post-resolve)");
  try {
    app.events().emit("approval:update", nlohmann::json(nullptr));
  } catch (...) {
    // The windows learn the queue with the next update.
  }
}

}  // namespace nimbet::permission
