#include "intake/http_status.h"

#include "ble/ble_lifecycle.h"

namespace nimbet::intake {

boost::asio::awaitable<http::Reply> get_status(std::shared_ptr<AppState> state) {
  const ble::BleState link = co_await ble::check_link_status(*state->ble);
  state::StatusResponse response;
  response.ble_connected = link == ble::BleState::Connected;
  response.sessions = state->engine->live_sessions();
  response.global_state = state->engine->global_state();
  response.pending_approvals = state->approvals->lock()->pending_count();
  co_return http::json_reply(state::status_response_text(response));
}

}  // namespace nimbet::intake
