#include "relay/relay_task.h"

#include "ble/ble_manager.h"
#include "relay/network_transport.h"

namespace nimbet::relay {

boost::asio::awaitable<void> relay_and_tmux_task(std::shared_ptr<tmux::TmuxBridge>, std::shared_ptr<ble::BleManager> ble,
                                                 std::shared_ptr<NetworkTransport> transport,
                                                 std::shared_ptr<RelayFrameChannel>,
                                                 std::shared_ptr<account::AccountManager>,
                                                 std::shared_ptr<GatewayClient>, std::shared_ptr<RelayFrameChannel>) {
  // The phone link reaches the phone through the relay too, once there is one.
  ble->set_relay_transport(std::move(transport));
  co_return;
}

}  // namespace nimbet::relay
