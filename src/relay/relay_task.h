// The relay's start-up task: restores the persisted tmux bindings, then runs the relay
// connection loop (gateway registration, connection, redirects, reconnection).
//
// Neither is built yet: the task hands the transport to the phone link and ends at once.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace nimbet::account {
class AccountManager;
}
namespace nimbet::ble {
class BleManager;
}
namespace nimbet::tmux {
class TmuxBridge;
}

namespace nimbet::relay {

class NetworkTransport;

// The account service's base address and the HTTP client settings of the relay's requests.
struct GatewayClient {
  std::string base_url;
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds request_timeout{15};
};

// The relay frame channel: capacity 64, both ends held by relay_and_tmux_task.
inline constexpr std::size_t kRelayFrameCapacity = 64;
using RelayFrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

boost::asio::awaitable<void> relay_and_tmux_task(std::shared_ptr<tmux::TmuxBridge> tmux,
                                                 std::shared_ptr<ble::BleManager> ble,
                                                 std::shared_ptr<NetworkTransport> transport,
                                                 std::shared_ptr<RelayFrameChannel> frame_tx,
                                                 std::shared_ptr<account::AccountManager> account,
                                                 std::shared_ptr<GatewayClient> gateway,
                                                 std::shared_ptr<RelayFrameChannel> frame_rx);

}  // namespace nimbet::relay
