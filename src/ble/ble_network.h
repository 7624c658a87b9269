// Envelopes from the phone that arrive through the relay: decoded like those of the
// Bluetooth link and handed to the phone command channel.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ble/ble_manager.h"

namespace nimbet::ble {

// The relay inbound channel: whole envelopes, one per relay frame.
using RelayEnvelopeChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Until the channel closes: each envelope decoded; a message goes to the command channel
// (waiting while it is full), a rejection is dropped without a line. Handshake replies are
// not routed to a handshake, last_rx is not touched, and the end changes nothing of the link.
boost::asio::awaitable<void> relay_receive_envelope(std::shared_ptr<RelayEnvelopeChannel> inbound,
                                                    std::shared_ptr<BleManager> ble);

}  // namespace nimbet::ble
