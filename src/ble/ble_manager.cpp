/*
 * Builds the link's shared record and answers reads of its state. The clock and timer are kept as
 * references, so both must outlive the manager.
 */
#include "ble/ble_manager.h"

namespace nimbet::ble {

BleManager::BleManager(InboundSender inbound_tx, DeviceSeenSender device_seen_tx,
                       std::shared_ptr<PairingStore> pairing, std::shared_ptr<account::AccountManager> account_manager,
                       std::shared_ptr<state::SessionHistory> history, LinkEnvironment env)
    : peripheral_(std::make_shared<AsyncSlot<std::shared_ptr<platform::BlePeripheral>>>()),
      inbound_tx_(std::move(inbound_tx)),
      device_seen_tx_(std::move(device_seen_tx)),
      last_rx_(env.clock.mono()),
      pairing_(std::move(pairing)),
      account_manager_(std::move(account_manager)),
      history_(std::move(history)),
      pair_code_tx_(std::make_shared<AsyncSlot<std::optional<ChannelSender>>>()),
      write_lock_(std::make_shared<AsyncLock>()),
      clock_(env.clock),
      timer_(env.timer),
      central_(std::move(env.central)) {}

// Returns a copy taken under state_mu_, which may be outdated once the caller acts on it;
// check-and-change steps need one hold of the lock, as in claim_scanning.
BleState BleManager::state() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

}  // namespace nimbet::ble
