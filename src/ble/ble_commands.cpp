/*
 * Serves the pairing and link requests that arrive through the application bridge and answers them
 * with JSON or null replies. Each body looks up the shared objects it needs, then awaits the work;
 * errors from the lookup, the code submission or the connect become failed replies. A submitted
 * code takes one of two routes: into the channel of a handshake that already waits, or into the
 * PairingStore once the secret is cleared. The sender in pair_code_tx stands for the waiting
 * handshake and is read and emptied under its lock.
 */
#include "ble/ble_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/activity_log.h"
#include "app/app_handle.h"
#include "ble/ble_connect.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_session.h"
#include "ble/link_channels.h"
#include "core/text.h"

namespace nimbet::ble {

namespace asio = boost::asio;

namespace {

bool is_six_digits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Shared ownership in the calling body's frame keeps both objects alive across its suspensions,
// while the commands themselves get plain references.
struct Objects {
  std::shared_ptr<PairingStore> pairing;
  std::shared_ptr<BleManager> ble;
};

// The store is checked first, so when both objects are missing the error names "pairing".
Result<Objects> objects(const app::Invocation& call) {
  Objects o{call.app.try_state<PairingStore>(), call.app.try_state<BleManager>()};
  if (!o.pairing) return fail(app::state_not_managed("pairing", call.cmd));
  if (!o.ble) return fail(app::state_not_managed("ble", call.cmd));
  return o;
}

}  // namespace

// Reports the secret only as present or absent, while a pending code is sent as its text, or null
// when there is none. A sender in pair_code_tx counts as a waiting handshake.
asio::awaitable<nlohmann::ordered_json> pair_status(PairingStore& pairing, BleManager& ble) {
  nlohmann::ordered_json out;
  out["has_secret"] = pairing.pairing_secret().has_value();
  const auto code = pairing.pending_code();
  out["pending_code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  bool waiting = false;
  {
    auto guard = co_await ble.pair_code_tx()->lock.acquire();
    waiting = ble.pair_code_tx()->value.has_value();
  }
  out["pending_pair_handshake"] = waiting;
  co_return out;
}

asio::awaitable<Status> pair_submit_code(PairingStore& pairing, BleManager& ble, std::string_view raw) {
  // Trimmed before the check, so " 123456 " passes as "123456", while "12345" and "12345a" are
  // refused before anything changes.
  const std::string code(text::trim(raw));
  if (!is_six_digits(code)) co_return fail("Code must be 6 digits");
  {
    auto guard = co_await ble.pair_code_tx()->lock.acquire();
    if (auto sender = std::exchange(ble.pair_code_tx()->value, std::nullopt)) {
      // Handed over under the lock, so of two racing submissions only the first finds it.
      auto channel = sender->channel<CodeChannel>();
      // The sender has already left the slot, so a failed send is reported and the code is not
      // kept in the store.
      auto [ec] = co_await channel->async_send(boost::system::error_code(), code, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("handshake task ended");
      co_return Status{};
    }
  }
  // The secret goes first: if clearing it fails, no code is stored and the link is not dropped.
  if (auto cleared = pairing.clear_pairing_secret(); !cleared) co_return fail("clear secret: " + cleared.error().text());
  pairing.set_pending_code(code);
  co_await drop_link(ble);
  co_return Status{};
}

asio::awaitable<void> pair_cancel(PairingStore& pairing, BleManager& ble) {
  pairing.cancel_pending_pairing();
  (void)co_await disconnect_link(ble);
}

account::PairingReset account_pairing_reset(std::shared_ptr<PairingStore> store) {
  // Both callbacks capture the shared_ptr, so the store lives at least as long as either of them.
  return account::PairingReset{[store]() -> Status {
                                 if (auto r = store->clear_pairing_secret(); !r) return fail(r.error().text());
                                 return {};
                               },
                               [store] { store->cancel_pending_pairing(); }};
}

asio::awaitable<app::Reply> pair_status_body(app::Invocation& call) {
  auto o = objects(call);
  if (!o) co_return fail(o.error());
  co_return app::reply_json(co_await pair_status(*o->pairing, *o->ble));
}

asio::awaitable<app::Reply> pair_submit_code_body(app::Invocation& call) {
  auto o = objects(call);
  if (!o) co_return fail(o.error());
  auto done = co_await pair_submit_code(*o->pairing, *o->ble, call.args.text("code"));
  if (!done) co_return fail(done.error());
  co_return app::reply_null();
}

asio::awaitable<app::Reply> pair_cancel_body(app::Invocation& call) {
  auto o = objects(call);
  if (!o) co_return fail(o.error());
  co_await pair_cancel(*o->pairing, *o->ble);
  co_return app::reply_null();
}

namespace {

app::Reply state_reply(BleState state) { return app::reply_json(nlohmann::json(std::string(ble_state_debug_name(state)))); }

}  // namespace

asio::awaitable<app::Reply> ble_connect_body(app::Invocation& call) {
  auto ble = call.app.try_state<BleManager>();
  if (!ble) co_return fail(app::state_not_managed("ble", call.cmd));
  app::push_log(call.app, "info", "ble", "Scanning for device...");
  if (auto connected = co_await start_manual_connect(ble); !connected) {
    app::push_log(call.app, "error", "ble", "Connect failed: " + connected.error());
    co_return fail(connected.error());
  }
  // A connect that returned success is checked once more, because the link can drop before this
  // point; only Connected gives a success reply.
  const BleState state = co_await check_link_status(*ble);
  if (state != BleState::Connected) {
    co_return fail("Connect did not complete (" + std::string(ble_state_debug_name(state)) + ")");
  }
  app::push_log(call.app, "info", "ble", "Connected");
  co_return state_reply(state);
}

asio::awaitable<app::Reply> ble_disconnect_body(app::Invocation& call) {
  auto ble = call.app.try_state<BleManager>();
  if (!ble) co_return fail(app::state_not_managed("ble", call.cmd));
  (void)co_await disconnect_link(*ble);
  app::push_log(call.app, "info", "ble", "Disconnected");
  co_return state_reply(BleState::Disconnected);
}

asio::awaitable<app::Reply> ble_status_body(app::Invocation& call) {
  auto ble = call.app.try_state<BleManager>();
  if (!ble) co_return fail(app::state_not_managed("ble", call.cmd));
  co_return state_reply(co_await check_link_status(*ble));
}

}  // namespace nimbet::ble
