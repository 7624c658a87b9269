// POST /permission: the pipeline of one permission request.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/activity_log.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "http/http_server.h"
#include "permission/permission_state.h"
#include "permission/answer_channel.h"
#include "permission/http_permission_routes.h"
#include "permission/permission_dedup.h"
#include "permission/permission_queue.h"
#include "permission/permission_replay.h"
#include "permission/permission_resolve.h"
#include "permission/permission_snapshot.h"
#include "permission/permission_watcher.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "phone/runtime_status.h"

namespace nimbet::permission {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> pipeline_log() { return log::get(kHttpPermissionLogTarget); }

http::Reply answer(const HookResponse& response) {
  return http::json_reply(response.to_json());
}

// The hook's own version wins over the plugin's. Only an absent value falls through: an empty
// hook_version is returned as it is.
std::string version_text(const PermissionRequest& r) {
  if (r.hook_version) return *r.hook_version;
  if (r.plugin_version) return *r.plugin_version;
  return "unknown";
}

// Bounds only the text written to the log; risk assessment and the queue entry get the whole
// input.
constexpr std::size_t kEnterInputMaxChars = 1200;

}  // namespace

// Once this request holds the guard, each return publishes its behavior first, because the guard
// hands "deny" to the followers when nothing was published. A run that is cancelled or throws
// before publishing therefore ends as "deny" for them. A new early return below the guard has to
// keep to this.
asio::awaitable<http::Reply> post_permission(std::shared_ptr<PermissionState> state, PermissionRequest request) {
  auto log = pipeline_log();
  // An absent tool_input becomes JSON null here, so the log line, the risk check and the question
  // extraction need no separate case for it.
  const nlohmann::json input = request.tool_input.value_or(nlohmann::json());
  const bool hermes = request.source == "hermes";

  // 1-2. Entry.
  const std::string version = version_text(request);
  log->info("[CHAIN] post_permission: ENTER source={} version={} tool={} session={}", request.source, version,
            request.tool_name, request.session_id);
  if (request.source == "kilo" || hermes) {
    log->info("[{}] /permission enter session={} version={} tool={} id={} input={}", hermes ? "HERMES" : "KILO",
              request.session_id, version, request.tool_name, request.tool_use_id,
              text::take_chars(json::compact(input), kEnterInputMaxChars));
  }

  // 3-4. Replays of earlier decisions.
  if (auto replayed = co_await take_passthrough_replay(*state, request)) co_return answer(*replayed);
  std::optional<std::string> reasonix_key;
  if (request.source == "reasonix") {
    reasonix_key = reasonix_request_key(request);
    if (auto replayed = find_reasonix_decision(*state, request.source, *reasonix_key)) co_return answer(*replayed);
  }

  // 5. One decision for identical requests in flight.
  InflightRole role = co_await join_inflight(*state, inflight_key(request));
  // A follower leaves here, before risk, auto-approve and the queue, so identical calls make one
  // entry and one prompt. The wait takes the request by reference, which holds because the request
  // lives in this coroutine's frame until the wait returns.
  if (auto* follower = std::get_if<InFlightFollower>(&role)) {
    std::string behavior = co_await wait_for_leader(*state, std::move(*follower), request);
    co_return answer(hook_response_from(std::move(behavior)));
  }
  // Moving the guard out leaves an empty one in role, so the removal task is started once, when
  // this local is destroyed.
  InFlightGuard guard = std::move(std::get<InFlightGuard>(role));

  // 6-7. Risk.
  const RiskLevel risk = assess_risk(request.tool_name, input);
  if (hermes) {
    log->info("[HERMES] /permission assessed risk={} session={} tool={} id={}", risk_level_log(risk),
              request.session_id, request.tool_name, request.tool_use_id);
  }
  app::push_log(state->app, "info", "hook",
                "[" + request.source + "] permission: " + request.tool_name + " (risk=" +
                    std::string(risk_level_log(risk)) + ")");

  // 8. Auto-approve.
  if (auto_approve(*state, request, risk)) {
    // Publishing only stores "allow" in the guard; the followers receive it after the return
    // destroys the guard.
    publish_decision(guard, "allow");
    co_return answer(hook_response("allow"));
  }

  // 9-11. The answer channel, the timeout, a timeout of zero.
  auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor);
  const TimeoutDuration timeout = permission_timeout(*state, request.source);
  // A timeout of zero is settled before the queue is touched: no entry, no window event and no
  // phone prompt.
  if (auto behavior = timeout_zero_behavior(*state, request, timeout)) {
    publish_decision(guard, *behavior);
    co_return answer(hook_response_from(std::move(*behavior)));
  }

  // 12-14. Queue it.
  const std::optional<std::string> cwd =
      state::resolve_session_cwd(*state->engine, request.source, request.session_id, request.cwd);
  // The entry gets only a weak reference to the channel, so it does not keep the receiver alive
  // once this coroutine has ended. The deadline counts from this moment on the monotonic clock,
  // not from the arrival of the request, which may have waited in the steps above.
  enqueue_approval(*state, pending_approval_for(request, risk, cwd, state->clock().mono(), timeout,
                                                Responder(std::weak_ptr<AnswerReceiver>(channel))));
  if (hermes) {
    log->info("[HERMES] /permission queued session={} tool={} id={} timeout_secs={}", request.session_id,
              request.tool_name, request.tool_use_id, timeout.secs);
  }

  // 15-16. The windows.
  state->app.events().emit("approval:update", nlohmann::json());
  const std::optional<ApprovalQuestion> question = extract_question(request.source, request.tool_name, input);
  std::string hint;
  // The hint is the question's text if there is one, else the input summary for two sources, else
  // empty: a "reasonix" request without a question sends "".
  if (question) {
    hint = question->question;
  } else if (request.source == "kilo" || request.source == "opencode") {
    hint = state::summarize_tool_input(request.tool_name, request.tool_input);
  }
  co_await phone::emit_state_change(state->app,
                                    state_change_payload("approval", request.tool_name, hint, request.source, cwd));

  // 17. The transcript watcher.
  start_permission_watcher(state, request);

  // 18. The phone.
  {
    // Unlike the hint above, the summary falls back to the tool input for every source, so the
    // phone prompt gets it even where the windows got an empty hint.
    const std::string summary =
        question ? question->question : state::summarize_tool_input(request.tool_name, request.tool_input);
    const int64_t deadline_ms = saturating_deadline_ms(state->clock().wall_ms(), timeout);
    const std::string badge = state->abbreviation(request.source);
    // Counted after the entry was queued, so this request is included unless it was decided while
    // the state change was being sent.
    const uint64_t pending = state->approvals->with_lock(
        [&](ApprovalQueue& q) { return static_cast<uint64_t>(q.pending_count_for_session(request.session_id)); });
    const nlohmann::json prompt = approval_snapshot_payload(request, summary, deadline_ms, timeout.secs, question);
    const nlohmann::json payload =
        approval_snapshot_json(badge, prompt, request, summary, pending, cwd, state->clock());
    state::trace_device_event("approval", payload);
    const Status sent = co_await phone::replay_to_phone(*state->ble, state_payload_line(payload));
    // A failed send does not end the request: it stays queued and goes on to the wait, where
    // another answer or the deadline can still decide it.
    if (!sent) {
      log->warn("send approval failed: {}", sent.error());
      app::push_log(state->app, "warn", "ble", "Send approval failed: " + sent.error());
    } else {
      log->info("send approval OK: {}", request.tool_name);
      app::push_log(state->app, "info", "ble", "→ approval: " + request.tool_name);
    }
  }

  // 19. The wait: no limit of its own, the sweep enforces the deadline through the channel.
  std::string behavior;
  if (auto received = co_await channel->wait()) {
    behavior = std::move(*received);
    log->info("[CHAIN] post_permission: rx resolved with behavior={}", behavior);
  } else {
    // No value means the responder went away without answering, which counts as a refusal and
    // never as an approval.
    behavior = "deny";
    log->info("[CHAIN] post_permission: rx error (sender dropped), defaulting to deny");
    log->warn("[NT_TRACE][approval:deny_origin] origin=response_sender_dropped source={} session={} tool={} id={}",
              request.source, request.session_id, request.tool_name, request.tool_use_id);
  }

  // The decision is made and its entry gone: a client hanging up from here on no longer
  // stops the announcement, the followers' answer or the replay records.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

  // 20-24. Announce and remember.
  if (hermes) {
    log->info("[HERMES] /permission resolved session={} tool={} id={} decision={}", request.session_id,
              request.tool_name, request.tool_use_id, behavior);
  }
  app::push_log(state->app, "info", "approval", request.source + ": " + request.tool_name + " → " + behavior);
  co_await announce_decision(*state, request, behavior, cwd);
  // This comes before the guard's release, which reads the stored behavior; without it, followers
  // would get "deny" even after an "allow".
  publish_decision(guard, behavior);
  // Recorded while the in-flight key is still registered, so a repeat that arrives after the key's
  // removal finds whatever was recorded. The behavior is moved into the answer only after this
  // last use.
  record_decision_for_replay(*state, request, behavior);

  // 25. The answer; the guard is released after it is built.
  co_return answer(hook_response_from(std::move(behavior)));
}

// Both arguments are taken by value and moved on, so the pipeline's own frame owns them across its
// waits.
asio::awaitable<http::Reply> handle_permission_request(std::shared_ptr<PermissionState> state,
                                                       PermissionRequest request) {
  co_return co_await post_permission(std::move(state), std::move(request));
}

}  // namespace nimbet::permission
