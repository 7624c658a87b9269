// Connecting the phone: the adapter, the discovery and saved-address connects, the connect
// flow around one peripheral and the steps that bring it up to a Connected, caught-up link,
// and the guarded manual connect. Log target "app_lib::ble_manager::ble_connect".
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "core/error.h"

namespace nimbet::ble {

inline constexpr std::string_view kConnectLogTarget = "app_lib::ble_manager::ble_connect";
inline constexpr std::chrono::seconds kConnectFlowLimit{45};
inline constexpr std::chrono::seconds kConnectRequestLimit{5};
inline constexpr std::chrono::seconds kFlowDisconnectLimit{5};
inline constexpr std::chrono::seconds kScanAttemptLimit{120};
inline constexpr uint16_t kLinkMaxPayload = 509;

// Full Unicode lower-casing contains "nimbet".
bool is_likely_name(std::string_view name);
// Blank, the nil UUID or the all-zero address (trimmed, ASCII case ignored).
bool is_nil_uuid(std::string_view address);

// The cached adapter, else the system's first (then cached): "No BLE adapter found" when there
// is none, the library's text when the list cannot be read.
boost::asio::awaitable<Result<std::shared_ptr<platform::BleAdapter>>> first_adapter(BleManager& ble);

// An unfiltered scan, the selection of any phone-like peripheral, the scan stopped again.
boost::asio::awaitable<Status> connect_by_discovery(std::shared_ptr<BleManager> ble);
// The same for the peripherals whose address is one of `addresses` (placeholders left out;
// none left: the discovery connect).
boost::asio::awaitable<Status> connect_by_saved_address(std::shared_ptr<BleManager> ble,
                                                        std::vector<std::string> addresses);

// The link's earlier tasks stopped, Connecting, then connect_peripheral within 45 s; on an
// error the attempt is undone (peripheral disconnected, tasks stopped, slots emptied,
// Disconnected) and the error returned.
boost::asio::awaitable<Status> run_connect_flow(std::shared_ptr<BleManager> ble,
                                                std::shared_ptr<platform::BlePeripheral> peripheral);
// Connect, characteristics, subscription, receive loop, handshake, Connected; then the
// catch-up replay as a task of the link, the reconnect target and the connected-device
// notice, and the keepalive.
boost::asio::awaitable<Status> connect_peripheral(std::shared_ptr<BleManager> ble,
                                                  std::shared_ptr<platform::BlePeripheral> peripheral);

// The web UI's connect: refused while another connect is under way, at once when Connected,
// else Scanning (claimed under the state's lock) and the discovery connect under the guard.
boost::asio::awaitable<Status> start_manual_connect(std::shared_ptr<BleManager> ble);
// `attempt` within 120 s; past that the adapter is dropped from the cache and the link marked
// disconnected with its tasks stopped.
boost::asio::awaitable<Status> guard_scan_attempt(std::shared_ptr<BleManager> ble, boost::asio::awaitable<Status> attempt);

}  // namespace nimbet::ble
