/*
 * Holds the shared state behind the state handlers and the delayed step that turns a finished
 * session idle. AppState takes over its dependencies and builds the push queue and permission
 * state from them. spawn_done_auto_idle waits on the timer, then starts a coroutine on the
 * background executor, which asks the engine whether the idle step still applies and reports the
 * result to the desktop and the phone. The two small memories lock their own mutex, so each check
 * and its update form one step.
 */
#include "intake/http_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/json_write.h"
#include "core/log.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "phone/runtime_status.h"

namespace nimbet::intake {

// Tool "Bash" with message "ls" gives "Bash ls"; the state is used only when both are empty.
std::string state_detail_text(std::string_view state, std::string_view tool, std::string_view message) {
  if (!tool.empty() && !message.empty()) return std::string(tool) + " " + std::string(message);
  if (!tool.empty()) return std::string(tool);
  if (!message.empty()) return std::string(message);
  return std::string(state);
}

std::string state_turn_label(const state::RawHookEvent& event, const state::TranscriptTail& tail,
                             bool transcript_repeat, bool prompt_repeat) {
  const state::TranscriptFacts& facts = tail.facts;
  // The first match wins: turn start, then prompt repeat, then the last user message. An event
  // without a turn id yields "turn:unknown".
  if (facts.turn_start) return "turn:" + event.turn_id.value_or("unknown");
  if (prompt_repeat) {
    if (!transcript_repeat && facts.transcript_message_id) return "transcript:" + *facts.transcript_message_id;
    return "latest";
  }
  if (facts.last_user_message_id) return "user:" + *facts.last_user_message_id;
  return "latest";
}

// Returns true only for the same value in the same session within the window. A hit leaves the
// stored time alone, so repeats do not extend the window: it runs from the first recording. With
// `compare` false the value is stored and false returned, even if it was already there.
bool RepeatMemory::seen_or_record(const std::string& session_id, const std::string& value, Clock::Mono now,
                                  bool compare) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& e) {
    // An entry stamped later than `now`, as when callers reach the lock out of order, counts as
    // age zero. The age is then cut to whole seconds, so 1.9 s counts as 1.
    const auto age = e.second.second > now ? Clock::Mono::duration::zero() : now - e.second.second;
    return std::chrono::duration_cast<std::chrono::seconds>(age) >= kRepeatMemoryWindow;
  });
  auto it = entries_.find(session_id);
  if (compare && it != entries_.end() && it->second.first == value) return true;
  entries_.insert_or_assign(session_id, std::pair{value, now});
  return false;
}

// Nothing is expired here, so the count can include entries already past the window.
std::size_t RepeatMemory::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// Comparing and replacing under one lock means two callers arriving with the same new session
// cannot both be told it changed. No session is a value of its own: going from none to an id is a
// change.
bool LastPushSession::changed(const std::optional<std::string>& session_id) {
  std::lock_guard lk(mu_);
  const bool differs = session_ != session_id;
  session_ = session_id;
  return differs;
}

// Members are initialised in the order the class declares them, not the order of this list. The
// queue and the permission state read `app`, `ble` and others, which must therefore be declared
// earlier; push_queue must also come before tmux, because its callback copies deps.tmux before
// that is moved from.
AppState::AppState(AppStateDeps deps)
    : app(deps.app),
      engine(std::move(deps.engine)),
      approvals(std::move(deps.approvals)),
      ble(std::move(deps.ble)),
      push_queue(std::make_shared<phone::StatePushQueue>(app, ble,
                                                         [tmux = deps.tmux](const std::string& session_id) {
                                                           if (tmux) tmux::count_down_superseded(*tmux, session_id);
                                                         })),
      tmux(std::move(deps.tmux)),
      tool_configs(std::move(deps.tool_configs)),
      background(std::move(deps.background)),
      timer(deps.timer),
      wsl(std::move(deps.wsl)),
      permission(permission::make_permission_state({.app = app,
                                                    .engine = engine,
                                                    .approvals = approvals,
                                                    .ble = ble,
                                                    .tool_configs = tool_configs,
                                                    .background = background,
                                                    .timer = timer,
                                                    .wsl = wsl})) {}

std::string AppState::abbreviation(std::string_view source) const {
  return tool_configs ? tool_configs->abbreviation(source) : std::string();
}

std::shared_ptr<AppState> make_app_state(AppStateDeps deps) { return std::make_shared<AppState>(std::move(deps)); }

void spawn_done_auto_idle(std::shared_ptr<AppState> state, std::string source, std::optional<std::string> session_id,
                          std::optional<std::string> cwd) {
  // Bound first because the lambda's capture moves `state` away.
  auto& timer = state->timer;
  timer.after(kDoneAutoIdleDelay, [state = std::move(state), source = std::move(source),
                                   session_id = std::move(session_id), cwd = std::move(cwd)]() mutable {
    // Copied out first: the arguments of one call have no fixed evaluation order, so reading
    // state->background beside std::move(state) could go through an emptied pointer.
    auto executor = state->background;
    boost::asio::co_spawn(executor, done_auto_idle(std::move(state), std::move(source), std::move(session_id), std::move(cwd)),
                          boost::asio::detached);
  });
}

boost::asio::awaitable<void> done_auto_idle(std::shared_ptr<AppState> state, std::string source,
                                            std::optional<std::string> session_id, std::optional<std::string> cwd) {
  auto log = log::get("app_lib::http_state");
  const std::string session_text = session_id.value_or("-");
  // Asked after the delay, not when the timer was set, so a session that has moved on in the
  // meantime gets an empty result and nothing is sent.
  const auto global = state->engine->idle_if_still_done(source, session_id);
  if (!global) {
    log->info("[NT_TRACE][desktop_engine:done_auto_idle_skip] src={} session={} reason=changed_or_too_new", source,
              session_text);
    co_return;
  }
  // True when the overall state is still something other than idle after this session's step. The
  // desktop event is then skipped, while the phone payload still goes out with the flag set.
  const bool secondary = state::json_name(global->state) != "idle";
  const std::string src_abbr = state->abbreviation(source);

  // Missing values become JSON null, so the keys are present in the payload either way.
  const auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json payload = nlohmann::json::object();
  payload["state"] = "idle";
  payload["cmd"] = nullptr;
  payload["msg"] = nullptr;
  payload["src"] = source;
  payload["src_abbr"] = src_abbr;
  payload["session_id"] = text_or_null(session_id);
  payload["event"] = "DoneAutoIdle";
  payload["secondary"] = secondary;
  payload["cwd"] = text_or_null(cwd);
  payload["transcript_message_id"] = nullptr;
  payload["transcript_message_text"] = nullptr;
  payload["transcript_message_role"] = nullptr;
  payload["ts"] = state->clock().wall_ms();

  log->info("[NT_TRACE][desktop_engine:done_auto_idle] src={} session={} state=idle secondary={}", source, session_text,
            secondary);
  if (!secondary) {
    nlohmann::json change = {{"state", "idle"}, {"tool", nullptr},          {"detail", nullptr},
                             {"source", source}, {"path", text_or_null(cwd)}, {"cwd", text_or_null(cwd)}};
    change = co_await phone::with_transport_status(state->app, std::move(change));
    // The await above may suspend, so the engine can have moved past `global` by now; emit is
    // handed both.
    state->state_change_order.emit(state->app.events(), *state->engine, *global, std::move(change));
  }
  state::trace_device_event("done_auto_idle", payload);
  // Checked after the trace, so the event is traced even when no phone is linked.
  if (!co_await phone::phone_link_available(*state->ble)) co_return;
  auto sent = co_await phone::replay_to_phone(*state->ble, json::compact(payload) + "\n");
  // A failed send is logged and not retried here; the desktop event has already gone out.
  if (!sent) log->warn("send done_auto_idle failed: {}", sent.error());
}

}  // namespace nimbet::intake
