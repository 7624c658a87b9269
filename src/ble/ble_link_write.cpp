/*
 * Sends an envelope as a run of chunks, each awaited before the next, and stops at the first
 * failure. The peripheral, RX characteristic and payload limit are read once before the first
 * write, so a change of these midway does not affect a send under way. write_chunks does not take
 * the write lock itself; send_json_envelope holds it around the whole call.
 */
#include "ble/ble_link_write.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "wire/link_chunks.h"
#include "core/time_limit.h"

namespace nimbet::ble {

namespace asio = boost::asio;

namespace {

// The write keeps its own handle on the peripheral, so an abandoned write outlives the link.
asio::awaitable<Status> write_one(std::shared_ptr<platform::BlePeripheral> peripheral,
                                  platform::BleCharacteristic characteristic, std::vector<uint8_t> chunk) {
  co_return co_await peripheral->write(characteristic, std::move(chunk));
}

}  // namespace

asio::awaitable<Status> write_chunks(BleManager& ble, std::vector<uint8_t> envelope) {
  std::shared_ptr<platform::BlePeripheral> peripheral;
  {
    // The lock is held just long enough to copy the handle; kept across the writes, it would make
    // a disconnect wait for them.
    auto guard = co_await ble.peripheral()->lock.acquire();
    peripheral = ble.peripheral()->value;
  }
  if (!peripheral) co_return fail("Not connected");
  const auto rx = ble.rx_char().get();
  if (!rx) co_return fail("RX characteristic not available");
  auto chunks = wire::split_chunks(envelope, ble.max_payload().get());
  if (!chunks) co_return fail(chunks.error());
  for (auto& chunk : *chunks) {
    auto done = co_await within(ble.timer(), kChunkWriteLimit, write_one(peripheral, *rx, std::move(chunk)));
    if (!done) co_return fail("BLE write timed out");
    if (!*done) co_return fail(done->error());
  }
  co_return Status{};
}

asio::awaitable<Status> send_json_envelope(BleManager& ble, std::string json) {
  // Type 0 (JSON), flags 0, then the text.
  std::vector<uint8_t> envelope(2 + json.size(), 0x00);
  // The vector is already zero-filled, so the header needs no writing: the text {} becomes 00 00
  // 7B 7D.
  std::copy(json.begin(), json.end(), envelope.begin() + 2);
  auto guard = co_await ble.write_lock().acquire();
  co_return co_await write_chunks(ble, std::move(envelope));
}

bool ble_payload_logging() {
  const char* v = std::getenv("NT_BLE_LOG_PAYLOAD");
  if (!v) return false;
  const std::string_view s(v);
  return s == "1" || s == "true" || s == "TRUE" || s == "yes" || s == "YES";
}

}  // namespace nimbet::ble
