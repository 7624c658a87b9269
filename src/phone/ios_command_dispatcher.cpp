/*
 * Carries one decoded phone message to the code that acts on it, then shows the same message to
 * the windows. dispatch_phone_message awaits handle, which tries the message alternatives in turn
 * and runs the matching step. Terminal steps call the functions in ctx.terminal and send the
 * outcome back to the phone. Pet choices are only queued here: PetChoices holds one waiting choice
 * and a running flag under its mutex, and its detached task calls handle_set_active_pet for one
 * choice after another.
 */
#include "phone/ios_command_dispatcher.h"

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "app/activity_log.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "core/log.h"
#include "phone/pet_port.h"
#include "phone/ble_command_cache.h"
#include "phone/ble_replay.h"

namespace nimbet::phone {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get("app_lib::ios_command_dispatcher"); }

// The failure a terminal outcome starts with; it stands, and is sent to the phone, when the
// matching function in ctx.terminal is not set.
template <class T>
Result<T> unavailable() {
  return fail("terminal control is not available");
}

// Typing text or a slash command: asked of the cache first, answered with a control result.
asio::awaitable<void> type_into_terminal(const DispatchContext& ctx, std::string request_id, std::string session,
                                         std::string text) {
  // True ends the command before the terminal is touched, so a request id the cache already knows
  // does not type its text a second time.
  if (co_await idempotent_command(*ctx.ble, request_id)) co_return;
  Status outcome = unavailable<void>();
  if (ctx.terminal.send_text) outcome = co_await ctx.terminal.send_text(std::move(session), std::move(text));
  co_await send_control_result(ctx.app, *ctx.ble, ctx.terminal.errors, std::move(request_id), std::move(outcome));
}

// Interrupts first, then reads the input line, then clears it. A failed interrupt skips both later
// steps, and the phone gets the error with no restored text.
asio::awaitable<void> handle_terminal_cancel(const DispatchContext& ctx, std::string request_id, std::string session) {
  if (co_await idempotent_command(*ctx.ble, request_id)) co_return;
  CancelOutcome outcome;
  Status interrupted = unavailable<void>();
  if (ctx.terminal.send_control_keys) interrupted = co_await ctx.terminal.send_control_keys(session, 0);
  if (!interrupted) {
    outcome.error = interrupted.error();
  } else {
    outcome.ok = true;
    std::optional<std::string> line;
    // The read must come before the clear below, which would leave nothing to give back to the
    // phone.
    if (ctx.terminal.read_input_line) line = co_await ctx.terminal.read_input_line(session);
    // No test for an unset function is needed here: the interrupt can only have succeeded through
    // this same function.
    auto cleared = co_await ctx.terminal.send_control_keys(session, 1);
    (void)cleared;  // the box is cleared whatever the read gave; its outcome is not used
    // An empty line counts as nothing restored, so the answer carries text only when there was
    // some.
    if (line && !line->empty()) outcome.restored = std::move(*line);
  }
  co_await send_cancel_result(ctx.app, *ctx.ble, ctx.terminal.errors, std::move(request_id), std::move(outcome));
}

asio::awaitable<void> handle_picker_open(const DispatchContext& ctx, wire::TerminalPickerOpen m) {
  auto options = unavailable<std::vector<wire::PickerOption>>();
  // Passes copies of the fields, because the request id and the command are still needed for the
  // answer.
  if (ctx.terminal.open_picker) options = co_await ctx.terminal.open_picker(m.ai_session_id, m.command);
  co_await send_picker_options(ctx.app, *ctx.ble, ctx.terminal.errors, std::move(m.request_id), std::move(m.command),
                               std::move(options));
}

asio::awaitable<void> handle_picker_select(const DispatchContext& ctx, wire::TerminalPickerSelect m) {
  auto selected = unavailable<std::optional<std::vector<wire::PickerOption>>>();
  if (ctx.terminal.select_picker_option) selected = co_await ctx.terminal.select_picker_option(m.ai_session_id, m.index);
  // Two layers: the outer result says whether the selection worked, the inner optional whether
  // another menu followed. Success with options is answered with those options and an empty
  // command; success with none falls through to a plain ok, and a failure to its error.
  if (selected && *selected) {
    co_await send_picker_options(ctx.app, *ctx.ble, ctx.terminal.errors, std::move(m.request_id), "",
                                 std::move(**selected));
    co_return;
  }
  Status outcome = selected ? Status{} : Status(fail(selected.error()));
  co_await send_control_result(ctx.app, *ctx.ble, ctx.terminal.errors, std::move(m.request_id), std::move(outcome));
}

asio::awaitable<void> handle_picker_cancel(const DispatchContext& ctx, wire::TerminalPickerCancel m) {
  app::push_log(ctx.app, "info", "tmux",
                fmt::format("[NT_TRACE][tmux:picker_cancel_request] request_id={} ai_session={}", m.request_id,
                            m.ai_session_id));
  Status outcome = unavailable<void>();
  if (ctx.terminal.cancel_picker) outcome = co_await ctx.terminal.cancel_picker(m.ai_session_id);
  app::push_log(ctx.app, outcome ? "info" : "error", "tmux",
                fmt::format("[NT_TRACE][tmux:picker_cancel_result] request_id={} ok={} error={}", m.request_id,
                            outcome.has_value(), outcome ? std::string("-") : outcome.error()));
  co_await send_control_result(ctx.app, *ctx.ble, ctx.terminal.errors, std::move(m.request_id), std::move(outcome));
}

asio::awaitable<void> handle_disconnect(const DispatchContext& ctx, const wire::Disconnect& m) {
  app::push_log(ctx.app, "info", "ble", fmt::format("Peer disconnected: {}", m.reason));
  co_await ble::handle_peer_disconnect(*ctx.ble);
}

// Fields are passed on as copies, never moved out: dispatch_phone_message turns this same message
// into JSON afterwards, and a moved-from field would reach the windows empty.
asio::awaitable<void> handle(const DispatchContext& ctx, wire::BleMessage& message) {
  if (auto* m = std::get_if<wire::ApprovalResponse>(&message)) {
    if (ctx.approval_response) co_await ctx.approval_response(m->id, m->decision);
  } else if (auto* m = std::get_if<wire::Disconnect>(&message)) {
    co_await handle_disconnect(ctx, *m);
  } else if (auto* m = std::get_if<wire::TerminalSend>(&message)) {
    co_await type_into_terminal(ctx, m->request_id, m->ai_session_id, m->text);
  } else if (auto* m = std::get_if<wire::TerminalSlash>(&message)) {
    co_await type_into_terminal(ctx, m->request_id, m->ai_session_id, m->command);
  } else if (auto* m = std::get_if<wire::TerminalCancel>(&message)) {
    co_await handle_terminal_cancel(ctx, m->request_id, m->ai_session_id);
  } else if (auto* m = std::get_if<wire::TerminalPickerOpen>(&message)) {
    co_await handle_picker_open(ctx, *m);
  } else if (auto* m = std::get_if<wire::TerminalPickerSelect>(&message)) {
    co_await handle_picker_select(ctx, *m);
  } else if (auto* m = std::get_if<wire::TerminalPickerCancel>(&message)) {
    co_await handle_picker_cancel(ctx, *m);
  } else if (auto* m = std::get_if<wire::ResyncRequest>(&message)) {
    co_await handle_resync_request(*ctx.ble, m->session_id, m->after_ts);
  } else if (auto* m = std::get_if<wire::HistoryPull>(&message)) {
    co_await handle_history_pull(*ctx.ble, m->session_id, m->before_ts, m->limit);
  } else if (auto* m = std::get_if<wire::SetActivePet>(&message)) {
    // (g++ 12 destroys a braced temporary inside a co_await expression twice: name it.)
    PetChoices::Choice choice{m->pet_id, m->user_pet_id};
    // Returns once the choice is queued, so the windows may get ble:message before the pet has
    // been saved.
    co_await ctx.pet_choices->choose(ctx.app, std::move(choice));
  }
  // hello_ack, pair and hs_error belong to the handshake: nothing to do here.
}

}  // namespace

asio::awaitable<void> dispatch_phone_message(const DispatchContext& ctx, wire::BleMessage message) {
  co_await handle(ctx, message);
  // Covers both the JSON parsing and the emit, so neither can turn a handled message into a
  // failure for the caller.
  try {
    ctx.app.events().emit("ble:message", nlohmann::json::parse(wire::ble_message_to_json(message)));
  } catch (...) {
    // A window that cannot take the event changes nothing here.
  }
}

// One slot holds the waiting choice. With A being carried out and B waiting, an arriving C
// replaces B, and C runs once A is done; B is never carried out.
asio::awaitable<void> PetChoices::choose(const app::AppHandle& app, Choice choice) {
  bool start = false;
  {
    // The block lets the mutex go before the first co_await: a std::mutex must not stay held
    // across a suspension.
    std::lock_guard lk(mu_);
    if (waiting_) logger()->info("[zededu] pet choice from iOS {} replaced by {}", waiting_->pet_id, choice.pet_id);
    waiting_ = std::move(choice);
    // exchange gives the old value: false means no task runs and this call starts one, true means
    // the running task will pick the choice up.
    start = !std::exchange(running_, true);
  }
  if (!start) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The shared pointer passed to run keeps this object alive while the detached task works, so
  // PetChoices must itself be owned by a shared_ptr.
  asio::co_spawn(executor, run(shared_from_this(), app), asio::detached);
}

asio::awaitable<void> PetChoices::run(std::shared_ptr<PetChoices> self, const app::AppHandle& app) {
  for (;;) {
    std::optional<Choice> next;
    {
      std::lock_guard lk(self->mu_);
      next = std::exchange(self->waiting_, std::nullopt);
      // Cleared under the same lock that found the slot empty. Were the lock dropped in between, a
      // choice could arrive, see running_ still true, start no task and be left waiting.
      if (!next) self->running_ = false;
    }
    if (!next) co_return;
    // A fault ends this choice only: the next one is still carried out.
    try {
      co_await handle_set_active_pet(app, std::move(next->pet_id), next->user_pet_id);
    } catch (const std::exception& e) {
      logger()->error("[zededu] pet choice from iOS failed: {}", e.what());
    } catch (...) {
      logger()->error("[zededu] pet choice from iOS failed");
    }
  }
}

// Looks the pet up and saves it under the library's lock, and syncs only after the lock is
// released, since sync takes it itself. Without a pet library nothing happens.
asio::awaitable<void> handle_set_active_pet(const app::AppHandle& app, std::string pet_id, int64_t user_pet_id) {
  auto pets = app.try_state<PetLibraryPort>();
  if (!pets) co_return;
  auto account = app.try_state<account::AccountManager>();
  std::optional<std::string> user_id;
  {
    auto held = co_await pets->hold();
    // Read after the lock is granted, as the wait can be long and the account may change
    // meanwhile.
    user_id = account ? account::account_user_id(*account) : std::nullopt;
    // A local list that lives to the end of the block; found points into it.
    const auto visible = pets->visible_pets(user_id);
    const VisiblePet* found = nullptr;
    for (const auto& p : visible) {
      if (p.id == pet_id) {
        found = &p;
        break;
      }
    }
    // A second pass, so an id match anywhere in the list beats a user_pet_id match earlier in it.
    // With an unknown id and user_pet_id 42, a pet without a user_pet_id never matches and the
    // first one holding 42 is taken; 0, the default, skips the pass.
    if (!found && user_pet_id >= 1) {
      for (const auto& p : visible) {
        if (p.user_pet_id == user_pet_id) {
          found = &p;
          break;
        }
      }
    }
    if (found) {
      // Saves the id from the list, which differs from the phone's when the second pass matched. A
      // failed save ends here, with neither an event nor a sync.
      if (Status saved = pets->save_active(user_id, found->id); !saved) {
        logger()->warn("[zededu] set active from iOS failed: {}", saved.error());
        co_return;
      }
      logger()->info("[zededu] active pet switched from iOS → {}", found->id);
      app.events().emit("pet:changed", nlohmann::json(found->id));
      co_return;
    }
  }
  logger()->info("[zededu] pet from iOS not installed (pet_id={}, user_pet_id={}) — syncing remote list", pet_id,
                 user_pet_id);
  if (!account) co_return;
  auto token = co_await account::valid_access_token(*account);
  if (!token) co_return;
  // Reached with the lock released. The event carries an empty id because no pet was picked here,
  // and a failed sync emits nothing.
  if (co_await pets->sync(*token, user_id)) app.events().emit("pet:changed", nlohmann::json(""));
}

}  // namespace nimbet::phone
