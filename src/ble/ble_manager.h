// The phone link over Bluetooth LE. The link itself is not built yet: this BleManager
// holds the link state with its watch, the shared session history, and the relay
// transport the phone can also be reached by. With no link built, the state stays
// Disconnected and the link test reports it at once.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_state.h"
#include "core/change_notifier.h"
#include "core/error.h"

namespace nimbet::state {
class SessionHistory;
}
namespace nimbet::relay {
class NetworkTransport;
}

namespace nimbet::ble {

class BleManager {
 public:
  explicit BleManager(std::shared_ptr<state::SessionHistory> history = nullptr) : history_(std::move(history)) {}
  BleManager(const BleManager&) = delete;
  BleManager& operator=(const BleManager&) = delete;

  BleState state() const;
  // Sets the link state; subscribers of state_changes() are woken when it changed.
  void set_state(BleState s);
  ChangeNotifier& state_changes() { return changes_; }

  const std::shared_ptr<state::SessionHistory>& history() const { return history_; }

  // The relay transport, once the relay task has started (none before).
  void set_relay_transport(std::shared_ptr<relay::NetworkTransport> relay);
  std::shared_ptr<relay::NetworkTransport> relay_transport() const;

  // What asks the peripheral whether the link still answers: given the stored state,
  // returns the state after the test. None until the link is built (and in most tests):
  // the stored state is reported unchanged.
  using LinkTest = std::function<BleState(BleState stored)>;
  void set_link_test(LinkTest test);
  // What sends one line to the phone over the link. None until the link is built.
  using LinkSender = std::function<Status(std::string_view line)>;
  void set_link_sender(LinkSender sender);
  LinkSender link_sender() const;

  // The saved addresses the automatic reconnection tries first (compute_reconnect_targets).
  void set_reconnect_targets(std::vector<std::string> addresses);
  std::vector<std::string> reconnect_targets() const;

 private:
  friend boost::asio::awaitable<BleState> check_link_status(BleManager& ble);
  mutable std::mutex mu_;
  BleState state_ = BleState::Disconnected;
  ChangeNotifier changes_;
  std::shared_ptr<state::SessionHistory> history_;
  std::shared_ptr<relay::NetworkTransport> relay_;
  LinkTest link_test_;
  LinkSender sender_;
  std::vector<std::string> reconnect_targets_;
};

// The link state after a test of the link (at most 2 s); a link found broken is set
// Disconnected. Never fails.
boost::asio::awaitable<BleState> check_link_status(BleManager& ble);

}  // namespace nimbet::ble
