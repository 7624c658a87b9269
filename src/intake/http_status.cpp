/*
 * Joins a Bluetooth link test, the pending approval count and the engine's status into one reply;
 * the queue's lock lasts for one statement only.
 */
#include "intake/http_status.h"

#include "ble/ble_lifecycle.h"

namespace nimbet::intake {

boost::asio::awaitable<http::Reply> get_status(std::shared_ptr<AppState> state) {
  const ble::BleState link = co_await ble::check_link_status(*state->ble);
  const uint64_t pending = state->approvals->lock()->pending_count();
  co_return http::json_reply(
      state::status_response_text(state->engine->status_response(link == ble::BleState::Connected, pending)));
}

}  // namespace nimbet::intake
