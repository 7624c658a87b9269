#include "phone/ble_replay.h"

#include "ble/ble_lifecycle.h"
#include "relay/network_transport.h"

namespace nimbet::phone {

boost::asio::awaitable<bool> phone_link_available(ble::BleManager& ble) {
  if (co_await ble::check_link_status(ble) == ble::BleState::Connected) co_return true;
  auto relay = ble.relay_transport();
  co_return relay && relay->relay_is_connected();
}

boost::asio::awaitable<Status> replay_to_phone(ble::BleManager& ble, std::string line) {
  if (ble.state() == ble::BleState::Connected) {
    if (auto send = ble.link_sender()) co_return send(line);
  }
  co_return fail("no link up (BLE down, relay not connected)");
}

}  // namespace nimbet::phone
