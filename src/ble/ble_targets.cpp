/*
 * Keeps the list of saved phone addresses together with the switch for automatic reconnection, and
 * makes one connection attempt from that list. An attempt copies the list, claims the link, then
 * runs the saved-address connect under the scan guard.
 */
#include "ble/ble_targets.h"

#include <algorithm>

#include "ble/ble_lifecycle.h"
#include "core/log.h"

namespace nimbet::ble {

boost::asio::awaitable<void> set_reconnect_targets(BleManager& ble, std::vector<std::string> addresses) {
  std::string joined;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) joined += ',';
    joined += addresses[i];
  }
  log::get(kTargetsLogTarget)
      ->info("[NT_TRACE][desktop_ble:reconnect_targets] count={} addresses={}", addresses.size(), joined);
  // Must come before the move below, which takes the list's contents away.
  ble.auto_reconnect().set(!addresses.empty());
  ble.reconnect_target_list().set(std::move(addresses));
  co_return;
}

void remember_reconnect_target(BleManager& ble, const std::string& address) {
  ble.reconnect_target_list().with([&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  });
  ble.auto_reconnect().set(true);
}


boost::asio::awaitable<Status> connect_saved_targets(BleManager& ble, const ConnectRoutines& routines) {
  auto targets = ble.reconnect_target_list().get();
  if (targets.empty()) co_return fail("No target addresses configured");
  // Returns the state found: Disconnected means this call now holds the link as Scanning, anything
  // else means it does not.
  const BleState found = claim_scanning(ble);
  if (found == BleState::Connected) co_return Status{};
  if (found != BleState::Disconnected) co_return fail(connection_in_progress(found));
  BleManager* manager = &ble;
  // Named before the co_await: g++ 12 mishandles temporaries inside a co_await expression.
  ConnectRoutines::Attempt attempt = [manager, &routines, targets]() {
    return routines.connect_by_saved_address(*manager, targets);
  };
  auto outcome = co_await routines.guard_scan_attempt(ble, std::move(attempt));
  // Any state other than Scanning was set by another step or task and is left alone.
  if (!outcome && ble.state() == BleState::Scanning) set_ble_state(ble, BleState::Disconnected);
  co_return outcome;
}

}  // namespace nimbet::ble
