/*
 * Carries one hook event from the request to the windows, the activity log and the phone.
 * post_state filters duplicates, feeds the engine, binds the terminal and settles approvals, and
 * only then reads the global state that picks the primary or the secondary path. On the primary
 * path a PrimaryPush collects what the steps compute, and push_primary_state turns it into a full
 * keyframe and a thinner push. The repeat memories, the emit ring and the last push session live
 * in the shared AppState, so what one event records there decides what a later one sends.
 */
#include "intake/http_state_endpoint.h"

#include <fmt/format.h>

#include "app/activity_log.h"
#include "app/blocking_worker.h"
#include "core/json_write.h"
#include "core/log_line.h"
#include "core/text.h"
#include "intake/state_approval_cancel.h"
#include "intake/state_secondary_sync.h"
#include "phone/state_push_queue.h"
#include "state/http_payload.h"
#include "state/phone_state_payload.h"
#include "phone/runtime_status.h"
#include "state/session_history.h"
#include "state/state_cursor_user_backfill.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_bridge_binding.h"
#include "wire/state_payload.h"

namespace nimbet::intake {

namespace {

std::shared_ptr<spdlog::logger> endpoint_log() { return log::get("app_lib::http_state_endpoint"); }

nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // Only a to z change; the bytes of other characters pass through, so UTF-8 text stays intact.
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The backfill runs on the background executor and can outlast the request, so the context holds
// shared pointers, and the abbreviation callback keeps the whole AppState alive through its
// captured copy.
state::CursorBackfillContext backfill_context(const std::shared_ptr<AppState>& st) {
  state::CursorBackfillContext ctx;
  ctx.engine = st->engine;
  ctx.abbreviation = [st](std::string_view tool) { return st->abbreviation(tool); };
  ctx.binding_profile = [tmux = st->tmux](std::string_view session_id) -> std::optional<nlohmann::json> {
    if (!tmux) return std::nullopt;
    return tmux::binding_slash_profile(*tmux, session_id);
  };
  ctx.history = st->ble->history();
  ctx.enqueue_push = phone::state_push_enqueuer(st->push_queue, st->background);
  ctx.executor = st->background;
  ctx.worker = st->app.try_state<app::BlockingWorker>();
  ctx.clock = &st->clock();
  ctx.wsl = st->wsl;
  return ctx;
}

// Whether `text` was the last one of its kind sent for the session (a blank or absent text,
// or no session, is never a repeat and leaves the memory alone).
bool text_repeat(RepeatMemory& memory, const std::optional<std::string>& session_id,
                 const std::optional<std::string>& text, Clock::Mono now, bool compare) {
  if (!session_id || !text || text::is_blank(*text)) return false;
  // Only the fingerprint is handed to the memory, so a long text takes no more room there than a
  // short one. With compare false the call stores it and answers false.
  return memory.seen_or_record(*session_id, text::fnv1a_hex(*text), now, compare);
}

}  // namespace

boost::asio::awaitable<http::Reply> handle_state_request(std::shared_ptr<AppState> state, state::RawHookEvent event) {
  co_return co_await post_state(std::move(state), std::move(event));
}

// The event is taken by value because the coroutine frame must own it across the awaits; the steps
// below borrow it by reference and are awaited before the frame ends.
boost::asio::awaitable<http::Reply> post_state(std::shared_ptr<AppState> st, state::RawHookEvent event) {
  auto log = endpoint_log();
  const std::string version = event.hook_version    ? *event.hook_version
                              : event.plugin_version ? *event.plugin_version
                                                     : std::string("unknown");
  log->info("HTTP /state: event={} source={} version={}", event.event, event.source, version);
  if (event.source == "kilo" || event.source == "hermes") {
    std::string detail_keys;
    if (event.tool_input && event.tool_input->is_object()) {
      detail_keys = state::tool_input_keys_text(event.tool_input).value_or("");
    }
    log->info("[{}] /state event={} version={} session={} tool={} id={} detail_keys={} cwd={} pid={}",
              upper_ascii(event.source), event.event, version, text::debug_opt(event.session_id),
              text::debug_opt(event.tool_name), text::debug_opt(event.tool_use_id), detail_keys,
              text::debug_opt(event.cwd), text::debug_opt_num(event.pid));
  }

  if (state_event_is_duplicate(st->state_dedup_seen, event, st->clock().mono())) {
    co_return http::json_reply(R"({"status":"deduped"})");
  }

  st->engine->ingest(event);
  state::cursor_user_backfill(backfill_context(st), event);
  if (event.session_id && event.nt_tmux_session && !event.nt_tmux_session->empty() && st->tmux) {
    co_await tmux::bind_terminal_for_event(*st->tmux, *st->engine, event);
  }
  co_await settle_approvals_for_event(st, event);

  // Read after the ingest and the awaits above, so events handled in the meantime can show in it
  // too. Its sequence number goes to the emit below, which uses it to tell whether this read is
  // already out of date.
  const state::GlobalState read = st->engine->global_state_seq();
  const state::SessionState global = read.state;
  const std::optional<std::string> primary_source = st->engine->primary_session_source();
  // With no primary source at all the event takes the primary path. If the primary source is
  // "claude-code", an event from "kilo" ends here and never reaches the emit ring.
  if (primary_source && *primary_source != event.source) {
    co_return co_await sync_secondary_session(st, event, global, primary_source);
  }

  PrimaryPush v;
  v.source = event.source;
  v.tool_text = event.tool_name.value_or("");
  v.state_text = std::string(state::json_name(global));
  v.cwd = state::resolve_session_cwd(*st->engine, event.source, event.session_id, event.cwd);
  v.tail = state::read_transcript_tail(event, v.tool_text, st->transcript_env());

  if (event.session_id && v.tail.assistant_message_id) {
    // Asking also records the id, so this is done once per event and the answer travels to the
    // push in reply_seen.
    v.reply_seen =
        st->last_reply_id_by_session.seen_or_record(*event.session_id, *v.tail.assistant_message_id, st->clock().mono());
  }

  // A skip ends the request here, so the activity log and the phone get nothing for this event
  // either.
  if (!emit_ring_allows(st->emit_ring, v.state_text, v.source, v.tool_text, v.tail, st->clock().mono())) {
    // The earlier display's auto-idle task finds this event too new and skips, so this
    // repeat must start its own, or the session would stay done.
    if (v.state_text == "done") spawn_done_auto_idle(st, v.source, event.session_id, v.cwd);
    co_return http::empty_reply();
  }

  v.detail_text = state_detail_text(v.state_text, v.tool_text, v.tail.msg);
  log->info("[CHAIN] post_state: emitting state:change state={} tool={} source={} (body.source={})", v.state_text,
            v.tool_text, v.source, event.source);
  nlohmann::json change = nlohmann::json::object();
  // Empty texts go out as null, not as "". The state set here is provisional: the emit overwrites
  // it with the state it really tells.
  change["state"] = v.state_text;
  change["tool"] = v.tool_text.empty() ? nlohmann::json() : nlohmann::json(v.tool_text);
  change["detail"] = v.tail.msg.empty() ? nlohmann::json() : nlohmann::json(v.tail.msg);
  change["source"] = v.source;
  change["path"] = text_or_null(v.cwd);
  change["cwd"] = text_or_null(v.cwd);
  change = co_await phone::with_transport_status(st->app, std::move(change));
  // Another event may have changed the global state since it was read: the pet and the
  // phone are told the newer one, never this older one after it.
  const auto told = st->state_change_order.emit(st->app.events(), *st->engine, read, std::move(change));
  if (!told.emitted) {
    log->info("[CHAIN] post_state: skip emit (a newer state went out) state={} newer={}", v.state_text,
              state::json_name(told.state.state));
  }
  log->info("[CHAIN] post_state: emit state:change done");

  app::push_log(st->app, "info", "hook", fmt::format("[{}] {} \u2192 {}", event.source, event.event, v.detail_text));

  // Taken before state_text is replaced by the told state. If this event read "done" and a newer
  // state was told instead, the auto-idle task still starts, and it checks for itself whether the
  // session is still done.
  const bool done = v.state_text == "done";
  v.state_text = std::string(state::json_name(told.state.state));
  v.global = told.state;
  co_await push_primary_state(st, event, v);

  if (done) spawn_done_auto_idle(st, v.source, event.session_id, v.cwd);
  co_return http::empty_reply();
}

// The references point into the frame of post_state, which awaits this call at once; starting it
// detached would leave them dangling.
boost::asio::awaitable<void> push_primary_state(std::shared_ptr<AppState> st, const state::RawHookEvent& event,
                                                const PrimaryPush& v) {
  const state::TranscriptFacts& facts = v.tail.facts;
  std::optional<std::string> msg;
  std::optional<std::string> msg_kind;
  // Without an assistant message id the tail text is sent as kind "tool". With an id it is reply
  // text and goes out as "assistant", but only once per reply id: a second event with the same id
  // has reply_seen set and sends no message.
  if (!v.tail.assistant_message_id) {
    if (!v.tail.msg.empty()) {
      msg = v.tail.msg;
      msg_kind = "tool";
    }
  } else {
    // The payload is also built from the transcript facts, so a reply equal to the transcript's
    // own assistant text would travel twice.
    const bool same_as_transcript =
        facts.transcript_message_role == "assistant" && facts.transcript_message_text == v.tail.msg;
    if (!v.reply_seen && !v.tail.msg.empty() && !same_as_transcript) {
      msg = v.tail.msg;
      msg_kind = "assistant";
    }
  }
  std::string src_abbr = st->abbreviation(v.source);
  // The queue's lock is a temporary that is released at the end of this statement, before the
  // payload is built. An event without a session counts as 0 pending.
  const uint64_t pending =
      event.session_id ? st->approvals->lock()->pending_count_for_session(*event.session_id) : uint64_t{0};
  const int64_t ts = st->clock().wall_ms();
  std::optional<std::string> tool_command;
  if (auto preview = state::shell_command_preview(v.tool_text, event.tool_input); !preview.empty()) {
    // A command that equals the message is left out, so the phone does not get the same line
    // twice.
    if (!(msg && *msg == preview)) tool_command = std::move(preview);
  }

  nlohmann::json payload = state::build_state_payload(state::PhoneStateInput{
      .src_abbr = std::move(src_abbr),
      .event = event,
      .state = v.state_text,
      .tool = v.tool_text,
      .src = v.source,
      .transcript = facts,
      .msg = msg,
      .msg_kind = msg_kind,
      .tool_command = tool_command,
      .pending_approvals = pending,
      .cwd = v.cwd,
      .ts = ts,
  });
  // The profile keys must be added before the history entry and the keyframe are made, since both
  // are taken from this payload.
  if (event.session_id && st->tmux) {
    if (auto profile = tmux::binding_slash_profile(*st->tmux, *event.session_id)) {
      state::add_profile_keys(payload, *profile, facts.turn_start);
    }
  }

  NT_LOG(
      endpoint_log(), info,
      "[CHAIN] post_state snapshot: state={} event={} src={} session={} cmd={} msg_kind={} user_len={} user_text={} "
      "transcript_role={} transcript_id={} transcript_len={}",
      v.state_text, event.event, event.source, event.session_id.value_or(""), v.tool_text, msg_kind.value_or(""),
      facts.last_user_message ? text::char_count(*facts.last_user_message) : 0,
      facts.last_user_message ? text::debug_opt(text::take_chars(*facts.last_user_message, 220)) : std::string("None"),
      facts.transcript_message_role.value_or(""), facts.transcript_message_id.value_or(""),
      facts.transcript_message_text ? text::char_count(*facts.transcript_message_text) : 0);

  // The history gets the full payload; the thinning further down changes the same object, so this
  // has to come first.
  if (auto history = st->ble->history()) state::session_history_append(*history, payload, ts);
  state::trace_device_event("state", payload);
  // The keyframe is turned into text before any field is nulled. Its facts are computed right
  // after, while the text is still here, because the enqueue call moves it away.
  std::string keyframe = json::compact(payload) + "\n";
  std::optional<wire::KeyframeFacts> keyframe_facts = wire::keyframe_facts(payload, keyframe);

  const bool transcript_repeat = text_repeat(st->last_transcript_hash_by_session, event.session_id,
                                             facts.transcript_message_text, st->clock().mono(), true);
  // A turn start switches the comparison off: a user who sends the same prompt twice in a row
  // starts two turns, and the prompt goes out both times. The memory is still renewed, so later
  // events of that turn leave it out.
  const bool prompt_repeat = text_repeat(st->last_prompt_hash_by_session, event.session_id, facts.last_user_message,
                                         st->clock().mono(), !facts.turn_start);
  // Called for each push, even at a turn start where the answer is not needed, because the call
  // also stores the session. For pushes of sessions A, A, B, A the last three answers are false,
  // true, true.
  const bool session_changed = st->last_push_session.changed(event.session_id);

  if (payload.is_object()) {
    if (transcript_repeat) {
      payload["transcript_message_id"] = nullptr;
      payload["transcript_message_text"] = nullptr;
      payload["transcript_message_role"] = nullptr;
    }
    if (prompt_repeat) payload["last_user_message"] = nullptr;
    // Source and directory are left out only while consecutive pushes stay in one session and no
    // turn starts; otherwise the phone gets them again.
    if (!session_changed && !facts.turn_start) {
      payload["src"] = nullptr;
      payload["src_abbr"] = nullptr;
      payload["cwd"] = nullptr;
    }
  }
  std::string push = json::compact(payload) + "\n";
  const std::string label = state_turn_label(event, v.tail, transcript_repeat, prompt_repeat);
  // Source "kilo", session "s1" and label "user:u7" give "main:kilo:s1:user:u7".
  std::string key = fmt::format("main:{}:{}:{}", event.source, event.session_id.value_or("default"), label);
  co_await phone::enqueue_state_push(*st->push_queue, std::move(key), std::move(push), std::move(keyframe),
                                     v.state_text, event.session_id, v.detail_text, std::move(keyframe_facts), v.global);
  co_return;
}

}  // namespace nimbet::intake
