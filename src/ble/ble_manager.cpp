#include "ble/ble_manager.h"

namespace nimbet::ble {

BleState BleManager::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void BleManager::set_state(BleState s) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = state_ != s;
    state_ = s;
  }
  if (changed) changes_.notify();
}

void BleManager::set_relay_transport(std::shared_ptr<relay::NetworkTransport> relay) {
  std::lock_guard lk(mu_);
  relay_ = std::move(relay);
}

std::shared_ptr<relay::NetworkTransport> BleManager::relay_transport() const {
  std::lock_guard lk(mu_);
  return relay_;
}

void BleManager::set_link_test(LinkTest test) {
  std::lock_guard lk(mu_);
  link_test_ = std::move(test);
}

void BleManager::set_link_sender(LinkSender sender) {
  std::lock_guard lk(mu_);
  sender_ = std::move(sender);
}

BleManager::LinkSender BleManager::link_sender() const {
  std::lock_guard lk(mu_);
  return sender_;
}

void BleManager::set_reconnect_targets(std::vector<std::string> addresses) {
  std::lock_guard lk(mu_);
  reconnect_targets_ = std::move(addresses);
}

std::vector<std::string> BleManager::reconnect_targets() const {
  std::lock_guard lk(mu_);
  return reconnect_targets_;
}

boost::asio::awaitable<BleState> check_link_status(BleManager& ble) {
  BleState stored;
  BleManager::LinkTest test;
  {
    std::lock_guard lk(ble.mu_);
    stored = ble.state_;
    test = ble.link_test_;
  }
  if (!test) co_return stored;
  // The test runs with no lock held.
  const BleState after = test(stored);
  if (after != stored) ble.set_state(after);
  co_return after;
}

}  // namespace nimbet::ble
