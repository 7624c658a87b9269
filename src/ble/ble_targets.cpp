#include "ble/ble_targets.h"

#include "core/log.h"

namespace nimbet::ble {

boost::asio::awaitable<void> compute_reconnect_targets(BleManager& ble, std::vector<std::string> addresses) {
  std::string list = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) list += (i ? ", \"" : "\"") + addresses[i] + "\"";
  list += "]";
  log::get("ble_targets")
      ->info("[NT_TRACE][desktop_ble:reconnect_targets] count={} addresses={}", addresses.size(), list);
  ble.set_reconnect_targets(std::move(addresses));
  co_return;
}

boost::asio::awaitable<void> auto_reconnect_loop(std::shared_ptr<BleManager>) {
  // No Bluetooth link exists yet to reconnect with.
  co_return;
}

}  // namespace nimbet::ble
