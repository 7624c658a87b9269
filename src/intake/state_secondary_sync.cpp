/*
 * Turns a hook event from a source other than the primary one into a single JSON line and queues
 * it for the phone. The session's own state, working directory, transcript facts and pending
 * approval count are gathered first and merged into one payload. That payload then gains the tmux
 * profile keys, goes to the history and the trace, and is serialized last, so a key added after
 * that point would not reach the phone.
 */
#include "intake/state_secondary_sync.h"

#include <fmt/format.h>

#include "core/json_write.h"
#include "core/log_line.h"
#include "core/text.h"
#include "phone/state_push_queue.h"
#include "state/http_payload.h"
#include "state/phone_state_payload.h"
#include "state/session_history.h"
#include "tmux/tmux_bridge.h"

namespace nimbet::intake {

// The first matching fact wins: a turn start that also has a user message id is still labelled by
// its turn.
std::string secondary_turn_label(const state::RawHookEvent& event, const state::TranscriptFacts& facts) {
  if (facts.turn_start) return "turn:" + event.turn_id.value_or("unknown");
  if (facts.last_user_message_id) return "user:" + *facts.last_user_message_id;
  if (!facts.transcript_message_text) return "latest";
  return "transcript:" + event.turn_id.value_or("unknown");
}

boost::asio::awaitable<http::Reply> sync_secondary_session(std::shared_ptr<AppState> st, const state::RawHookEvent& event,
                                                     state::SessionState global,
                                                     const std::optional<std::string>& primary_source) {
  NT_LOG(log::get("app_lib::http_state_endpoint"), info,
         "[CHAIN] post_state: skip bubble emit; body.source={} event={} global_source={} \u2014 syncing secondary "
         "session to iOS",
         event.source, event.event, text::debug_opt(primary_source));

  // The global state stands in when the event has no session id or no live session matches both
  // its source and its key.
  state::SessionState own = global;
  if (event.session_id) {
    const std::string key = state::session_key(event.source, event.session_id);
    for (const auto& s : st->engine->live_sessions()) {
      if (s.source == event.source && s.id == key) {
        own = s.state;
        break;
      }
    }
  }
  const std::string state_text(state::json_name(own));
  const auto cwd = state::resolve_session_cwd(*st->engine, event.source, event.session_id, event.cwd);
  const state::TranscriptFacts facts = state::read_prompt_from_transcript(event, st->transcript_env());
  std::string src_abbr = st->abbreviation(event.source);
  const std::string tool_text = event.tool_name.value_or("");
  // The lock is held for this expression alone, so it is free again before the co_await below.
  const uint64_t pending =
      event.session_id ? st->approvals->lock()->pending_count_for_session(*event.session_id) : uint64_t{0};
  const int64_t ts = st->clock().wall_ms();

  nlohmann::json payload = state::build_secondary_state_payload(state::SecondaryStateInput{
      .src_abbr = std::move(src_abbr),
      .event = event,
      .state = state_text,
      .tool = tool_text,
      .transcript = facts,
      .pending_approvals = pending,
      .cwd = cwd,
      .ts = ts,
  });
  if (event.session_id && st->tmux) {
    if (auto profile = tmux::binding_slash_profile(*st->tmux, *event.session_id)) {
      state::add_profile_keys(payload, *profile, facts.turn_start);
    }
  }
  if (auto history = st->ble->history()) state::session_history_append(*history, payload, ts);
  state::trace_device_event("secondary_state", payload);
  const std::string push = json::compact(payload) + "\n";
  // An event of source x with no session id, turn start, user message id or transcript text gets
  // "secondary:x:default:latest".
  std::string key = fmt::format("secondary:{}:{}:{}", event.source, event.session_id.value_or("default"),
                                secondary_turn_label(event, facts));
  co_await phone::enqueue_state_push(*st->push_queue, std::move(key), push, push, state_text, event.session_id,
                                     std::nullopt);
  co_return http::empty_reply();
}

}  // namespace nimbet::intake
