/*
 * Moves the BLE link between its states, checks that a stored state is still true, takes the link
 * down and brings it back. State changes are made under state_mu_ and announced after it is
 * released. A link ends either through tear_down, which asks the peripheral to disconnect, or
 * through mark_disconnected, which only clears what the manager holds. auto_reconnect_loop ties
 * this together by checking the link and starting an attempt when it is down.
 */
#include "ble/ble_lifecycle.h"

#include <memory>
#include <string>

#include "ble/ble_link_write.h"
#include "ble/ble_targets.h"
#include "core/log.h"
#include "core/time_limit.h"

namespace nimbet::ble {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get(kLifecycleLogTarget); }

// Each call keeps its own handle on the peripheral, so an abandoned call outlives the link.
asio::awaitable<Result<bool>> ask_connected(std::shared_ptr<platform::BlePeripheral> p) {
  co_return co_await p->is_connected();
}
asio::awaitable<Status> ask_disconnect(std::shared_ptr<platform::BlePeripheral> p) {
  co_return co_await p->disconnect();
}
// Shares ownership of the manager, so a send that is still running keeps it alive.
asio::awaitable<Status> notice(std::shared_ptr<BleManager> ble) {
  co_return co_await send_json_envelope(*ble, std::string(kDisconnectNotice));
}

// Copies the handle and lets the lock go, so a slow question to the peripheral does not block
// others who need the lock.
asio::awaitable<std::shared_ptr<platform::BlePeripheral>> read_peripheral(BleManager& ble) {
  auto guard = co_await ble.peripheral()->lock.acquire();
  co_return ble.peripheral()->value;
}

asio::awaitable<void> drop_pair_code_sender(BleManager& ble) {
  // Declared outside the locked block, so the old sender is destroyed after the lock is released.
  std::optional<ChannelSender> old;
  {
    auto guard = co_await ble.pair_code_tx()->lock.acquire();
    old = std::exchange(ble.pair_code_tx()->value, std::nullopt);
  }
}

// Takes the peripheral out and asks it to disconnect within `limit`, holding the
// peripheral's lock meanwhile; the outcome is ignored. Then the rest of the link goes.
asio::awaitable<void> tear_down(BleManager& ble, std::chrono::nanoseconds limit) {
  {
    auto guard = co_await ble.peripheral()->lock.acquire();
    // Emptied before the wait, so whoever gets the lock next finds no peripheral to use.
    auto peripheral = std::exchange(ble.peripheral()->value, nullptr);
    if (peripheral) (void)co_await within(ble.timer(), limit, ask_disconnect(std::move(peripheral)));
  }
  set_ble_state(ble, BleState::Disconnected);
  ble.link_verified().set(false);
  ble.rx_char().set(std::nullopt);
  { auto old = ble.handshake_tx().exchange(std::nullopt); }
  co_await drop_pair_code_sender(ble);
  // Comes last: if the caller runs inside one of these tasks, the rest of the link has already
  // been cleared.
  abort_link_tasks(ble);
}

}  // namespace

void set_ble_state(BleManager& ble, BleState next) {
  {
    std::lock_guard lk(ble.state_mu_);
    // Setting the same state again wakes no one.
    if (ble.state_ == next) return;
    ble.state_ = next;
  }
  ble.state_changes().notify();
}

// Unlike tear_down, this sets the state first and lets the peripheral go without asking it to
// disconnect. With abort_tasks false the keepalive, receive and replay tasks are not cancelled.
asio::awaitable<void> mark_disconnected(BleManager& ble, bool abort_tasks) {
  set_ble_state(ble, BleState::Disconnected);
  ble.link_verified().set(false);
  {
    auto guard = co_await ble.peripheral()->lock.acquire();
    ble.peripheral()->value.reset();
  }
  ble.rx_char().set(std::nullopt);
  { auto old = ble.handshake_tx().exchange(std::nullopt); }
  co_await drop_pair_code_sender(ble);
  if (abort_tasks) abort_link_tasks(ble);
}

void abort_link_tasks(BleManager& ble) {
  // exchange empties the slot as it takes the task, so a second call finds nothing to cancel.
  if (auto task = ble.keepalive_task().exchange(std::nullopt)) task->cancel();
  if (auto task = ble.receive_task().exchange(std::nullopt)) task->cancel();
  if (auto task = ble.replay_task().exchange(std::nullopt)) task->cancel();
}

// Tests and sets the state under one hold of the mutex, so two callers cannot both find
// Disconnected. The state found is returned, and Disconnected tells the caller that the claim is
// theirs.
BleState claim_scanning(BleManager& ble) {
  BleState found;
  {
    std::lock_guard lk(ble.state_mu_);
    found = ble.state_;
    if (found != BleState::Disconnected) return found;
    ble.state_ = BleState::Scanning;
  }
  ble.state_changes().notify();
  return found;
}

asio::awaitable<BleState> check_link_status(BleManager& ble) {
  const BleState stored = ble.state();
  // The other states do not claim a working link, so they are returned without asking the
  // peripheral.
  if (stored != BleState::Handshaking && stored != BleState::Connected) co_return stored;
  const auto name = ble_state_debug_name(stored);
  auto peripheral = co_await read_peripheral(ble);
  if (!peripheral) {
    logger()->info("BLE status check found {} with no peripheral", name);
    co_await mark_disconnected(ble, false);
    co_return BleState::Disconnected;
  }
  const auto answer = co_await within(ble.timer(), kLinkCheckLimit, ask_connected(std::move(peripheral)));
  // An empty answer is a timeout, the next layer is the call's error and the last is the
  // peripheral's yes or no. Everything but a yes ends in mark_disconnected.
  if (!answer) {
    logger()->warn("BLE is_connected() timed out for {}; marking disconnected", name);
  } else if (!*answer) {
    logger()->warn("BLE status check failed: {}; marking disconnected", answer->error());
  } else if (!**answer) {
    logger()->info("BLE status check found stale {}; marking disconnected", name);
  } else {
    co_return stored;
  }
  co_await mark_disconnected(ble, false);
  co_return BleState::Disconnected;
}

asio::awaitable<bool> ble_state_is_connected(BleManager& ble) {
  co_return co_await check_link_status(ble) == BleState::Connected;
}

asio::awaitable<Status> disconnect_link(BleManager& ble) {
  // Switched off before the first wait, so auto_reconnect_loop does not see a dropped link with
  // reconnecting still on. drop_link alone leaves the setting as it is.
  ble.auto_reconnect().set(false);
  co_await drop_link(ble);
  co_return Status{};
}

asio::awaitable<void> drop_link(BleManager& ble) {
  // The notice travels over the link, so it must go out before the teardown. Its outcome is
  // ignored and its wait is limited.
  co_await send_disconnect_notice(ble);
  co_await tear_down(ble, kDisconnectLimit);
}

asio::awaitable<void> send_disconnect_notice(BleManager& ble) {
  (void)co_await within(ble.timer(), kDisconnectNoticeLimit, notice(ble.shared_from_this()));
}

// Sends no notice, as the other side is the one leaving, and has its own limit for the disconnect.
asio::awaitable<void> handle_peer_disconnect(BleManager& ble) { co_await tear_down(ble, kPeerDisconnectLimit); }


std::string connection_in_progress(BleState state) {
  return "Connection already in progress (" + std::string(ble_state_debug_name(state)) + ")";
}

namespace {

// One cycle: by saved address when there are targets, else (or after that failed) by
// discovery.
asio::awaitable<Status> reconnect_once(BleManager& ble, const ConnectRoutines& routines) {
  const bool has_targets = !ble.reconnect_target_list().get().empty();
  if (!has_targets) co_return co_await routines.start_manual_connect(ble);
  auto saved = co_await connect_saved_targets(ble, routines);
  if (saved) co_return saved;
  logger()->warn("Auto-reconnect by saved address failed: {}; falling back to discovery", saved.error());
  auto discovered = co_await routines.start_manual_connect(ble);
  if (discovered) co_return discovered;
  // Keeps both causes, as the loop logs just the error it gets back.
  co_return fail(saved.error() + "; discovery fallback failed: " + discovered.error());
}

}  // namespace

// Has no exit of its own. Each round sleeps for the backoff first, so even the first attempt comes
// after a wait.
asio::awaitable<void> auto_reconnect_loop(std::shared_ptr<BleManager> ble, ConnectRoutines routines) {
  std::chrono::seconds backoff = kReconnectFirstBackoff;
  for (;;) {
    co_await sleep_for(ble->timer(), backoff);
    if (!ble->auto_reconnect().get()) {
      // Sets how long it can take to notice that reconnecting was switched on.
      backoff = kReconnectOffBackoff;
      continue;
    }
    const BleState state = co_await check_link_status(*ble);
    // Another connect is under way. The backoff is left alone, so a run of failures carries on
    // where it was, and the next round adds it to this wait.
    if (state == BleState::Scanning || state == BleState::Connecting || state == BleState::Handshaking) {
      co_await sleep_for(ble->timer(), kReconnectBusyWait);
      continue;
    }
    if (state == BleState::Connected) {
      backoff = kReconnectFirstBackoff;
      co_await sleep_for(ble->timer(), kReconnectConnectedWait);
      continue;
    }
    logger()->info("Auto-reconnect attempt (backoff: {}s)", backoff.count());
    auto outcome = co_await reconnect_once(*ble, routines);
    if (outcome) {
      backoff = kReconnectFirstBackoff;
      logger()->info("Auto-reconnect succeeded");
    } else {
      logger()->warn("Auto-reconnect failed: {}", outcome.error());
      // Doubles after each failure up to the maximum; a success or a link found connected starts
      // it again from the first value.
      backoff = std::min(backoff * 2, kReconnectMaxBackoff);
    }
  }
}

}  // namespace nimbet::ble
