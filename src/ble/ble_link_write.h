// The link's one write path: an envelope cut into chunks and written to the phone's RX
// characteristic, each chunk with response and a 5 s limit; the plain JSON control messages;
// and the switch of the payload trace lines.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "core/error.h"

namespace nimbet::ble {

inline constexpr std::chrono::seconds kChunkWriteLimit{5};

// Writes the chunks of `envelope` in order, each as soon as the previous one was
// acknowledged. Fails with "Not connected" (no peripheral), "RX characteristic not available",
// "BLE write timed out" (one chunk not acknowledged within 5 s) or the library's own error
// text; no chunk after a failed one is written. Takes no lock across a write and leaves the
// link state alone. Callers that may run beside another envelope hold write_lock().
boost::asio::awaitable<Status> write_chunks(BleManager& ble, std::vector<uint8_t> envelope);

// A JSON control message as a plain envelope (type 0, flags 0, the text unchanged: never
// compressed or sealed), under write_lock() so that it never breaks into another envelope's
// chunks. Bluetooth only, whatever the link state says.
boost::asio::awaitable<Status> send_json_envelope(BleManager& ble, std::string json);

// NT_BLE_LOG_PAYLOAD, read at every call: on for "1", "true", "TRUE", "yes", "YES".
bool ble_payload_logging();

}  // namespace nimbet::ble
