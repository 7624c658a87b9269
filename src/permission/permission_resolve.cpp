/*
 * Carries one decision from the state engine to the windows and the phone. The engine is moved
 * first, so that the state read from it is the one after the decision. One detail text, from the
 * transcript or else from the tool input, then serves both the window event and the phone's
 * payload. The queue update comes last, after the phone send has finished or failed.
 */
#include "permission/permission_resolve.h"

#include "core/log.h"
#include "permission/permission_snapshot.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "phone/runtime_status.h"
#include "state/state_transcript.h"

namespace nimbet::permission {

// `behavior` and `cwd` are taken by value so that the coroutine owns them across its suspensions;
// `request` is only referenced.
boost::asio::awaitable<void> announce_decision(PermissionState& state, const PermissionRequest& request,
                                               std::string behavior, std::optional<std::string> cwd) {
  state::StateEngine& engine = *state.engine;
  auto logger = log::get(kResolveLogTarget);
  const bool passthrough = behavior == "passthrough";

  // "passthrough" leaves the decision to the agent tool, which still asks its user.
  if (!passthrough) engine.approval_to_working(request.source, request.session_id);
  const std::string global_name(state::json_name(engine.global_state()));
  // While the agent tool still asks its user, the session is shown as "approval" whatever the
  // engine's global state is. The log line below prints the global state, so for "passthrough" the
  // two can differ.
  const std::string announced = passthrough ? std::string("approval") : global_name;

  std::optional<state::TranscriptMessage> message;
  if (request.transcript_path && state::source_has_transcript(request.source))
    message = state::read_transcript_message(*request.transcript_path, request.source, *state.wsl);
  std::string detail;
  // Only an assistant message becomes the detail, but a message of any role is still passed on in
  // the transcript fields. If the message read is the user's, the detail is the tool-input summary
  // and the role field says "user".
  if (message && message->role == "assistant") detail = message->text;
  if (detail.empty()) detail = state::summarize_tool_input(request.tool_name, request.tool_input);

  logger->info("[CHAIN] post_permission: emitting state:change state={} (post-resolve)", global_name);
  co_await phone::emit_state_change(state.app,
                                    state_change_payload(announced, request.tool_name, detail, request.source, cwd));

  const std::string badge = state.abbreviation(request.source);
  // Counted after the window event, so the phone gets the queue's size as it is just before its
  // own message is built.
  const uint64_t pending =
      state.approvals->with_lock([&](const ApprovalQueue& q) { return q.pending_count_for_session(request.session_id); });

  // `state`, `message` and `decision` are views into `announced`, `detail` and `behavior`; these
  // must stay unchanged until the payload has been built.
  ResolutionFacts facts{.state = announced,
                        .message = detail,
                        .decision = behavior,
                        .pending_approvals = pending,
                        .cwd = cwd,
                        .transcript_message_id = message ? std::optional(message->id) : std::nullopt,
                        .transcript_message_text = message ? std::optional(message->text) : std::nullopt,
                        .transcript_message_role = message ? std::optional(message->role) : std::nullopt};
  const auto payload = resolution_snapshot_payload(badge, request, facts, state.clock());
  state::trace_device_event("permission_resolved", payload);
  const Status sent = co_await phone::replay_to_phone(*state.ble, state_payload_line(payload));
  if (!sent) logger->warn("send post-permission state failed: {}", sent.error());

  logger->info("[CHAIN] post_permission: emitting approval:update (post-resolve)");
  try {
    state.app.events().emit("approval:update", nlohmann::json(nullptr));
  } catch (...) {
    // The windows learn the queue with the next update.
  }
}

}  // namespace nimbet::permission
