/*
 * Drains the relay's envelopes through the Bluetooth link's decoder into the command channel. Each
 * hand-over is awaited before the next receive, so messages keep their order and a full command
 * channel holds back the relay.
 */
#include "ble/ble_network.h"

#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/ble_runtime.h"

namespace nimbet::ble {

namespace asio = boost::asio;

asio::awaitable<void> relay_receive_envelope(std::shared_ptr<RelayEnvelopeChannel> inbound,
                                             std::shared_ptr<BleManager> ble) {
  for (;;) {
    auto [ec, envelope] = co_await inbound->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // A view into envelope, valid for this pass of the loop.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size());
    auto decoded = decode_inbound_envelope(bytes, *ble);
    if (auto* message = std::get_if<wire::BleMessage>(&decoded)) co_await send_to_command_channel(*ble, std::move(*message));
  }
}

}  // namespace nimbet::ble
