// The connect operations the reconnect loop, the scan and the scanned-device connect build on
// (adapter choice, the guarded discovery connect, the saved-address connect, the connect
// flow of one peripheral). They are handed in, so these callers do not depend on how the
// connect flow is put together; the program wires the real ones.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/ble_central.h"

namespace nimbet::ble {

class BleManager;

struct ConnectRoutines {
  using Attempt = std::function<boost::asio::awaitable<Status>()>;
  // The cached adapter, else the system's first one (then cached); "No BLE adapter found".
  std::function<boost::asio::awaitable<Result<std::shared_ptr<platform::BleAdapter>>>(BleManager&)> first_adapter;
  // Whether a name that advertises no service looks like the phone app.
  std::function<bool(std::string_view name)> is_likely_name;
  // Connects, discovers, subscribes and runs the handshake on one peripheral; on failure the
  // link is Disconnected with its handles cleared.
  std::function<boost::asio::awaitable<Status>(BleManager&, std::shared_ptr<platform::BlePeripheral>)>
      run_connect_flow;
  // The claimed, guarded discovery connect.
  std::function<boost::asio::awaitable<Status>(BleManager&)> start_manual_connect;
  // Runs `attempt` under the scan-attempt limit (which resets the adapter session on expiry).
  std::function<boost::asio::awaitable<Status>(BleManager&, Attempt attempt)> guard_scan_attempt;
  // Scans for one of `addresses` and connects to it.
  std::function<boost::asio::awaitable<Status>(BleManager&, std::vector<std::string> addresses)>
      connect_by_saved_address;
};

}  // namespace nimbet::ble
