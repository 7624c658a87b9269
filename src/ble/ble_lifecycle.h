// The link's state and the operations that change it or take the link down: setting the
// state, marking the link disconnected after a failure, checking a link that claims to be up,
// disconnecting on request, and the disconnect notice. Log target
// "app_lib::ble_manager::ble_lifecycle". No operation fails; each runs in its caller's task,
// and the manager must be held by a shared_ptr.
#pragma once
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "ble/connect_routines.h"

namespace nimbet::ble {

inline constexpr std::string_view kLifecycleLogTarget = "app_lib::ble_manager::ble_lifecycle";
inline constexpr std::chrono::seconds kLinkCheckLimit{2};
inline constexpr std::chrono::seconds kDisconnectLimit{5};
inline constexpr std::chrono::seconds kPeerDisconnectLimit{2};
inline constexpr std::chrono::milliseconds kDisconnectNoticeLimit{700};
inline constexpr std::string_view kDisconnectNotice = R"({"reason":"desktop_disconnect","type":"disconnect","v":2})";

// Stores the state; when it differs from the stored one, the state_changes() watchers are
// woken once, after the lock is released (they may read the state). The same state again
// stores nothing and wakes nobody.
void set_ble_state(BleManager& ble, BleState next);

// Disconnected becomes Scanning (the watchers woken) under one hold of the state's lock, so
// of two connects started together only one proceeds. Returns the state found.
BleState claim_scanning(BleManager& ble);

// State Disconnected, then peripheral, RX characteristic, handshake sender and pair-code
// sender none, in that order (dropping a sender closes its channel); with `abort_tasks` the
// link's tasks are then cancelled.
boost::asio::awaitable<void> mark_disconnected(BleManager& ble, bool abort_tasks);

// Takes the task handles out (keepalive, then receive, then the catch-up replay) and asks
// those tasks to stop; waits for nothing.
void abort_link_tasks(BleManager& ble);

// The state after verifying a link that claims to be up: Disconnected, Scanning and
// Connecting are answered as stored; Handshaking and Connected ask the peripheral whether it
// is connected (at most 2 s) and, when it has gone, is not connected, fails or does not
// answer, mark the link disconnected (tasks left running) and answer Disconnected.
boost::asio::awaitable<BleState> check_link_status(BleManager& ble);
// check_link_status gives Connected (a link in its handshake is not).
boost::asio::awaitable<bool> ble_state_is_connected(BleManager& ble);

// On the user's request: auto-reconnect off, then drop_link. Always succeeds.
boost::asio::awaitable<Status> disconnect_link(BleManager& ble);
// The notice (at most 700 ms), the peripheral taken out and asked to disconnect (at most
// 5 s, the peripheral's lock held meanwhile), state Disconnected, the per-link senders
// dropped, the tasks cancelled. Auto-reconnect keeps its value.
boost::asio::awaitable<void> drop_link(BleManager& ble);
// {"reason":"desktop_disconnect","type":"disconnect","v":2} as a JSON envelope, given up
// after 700 ms (the wait for the write lock included); the outcome is dropped.
boost::asio::awaitable<void> send_disconnect_notice(BleManager& ble);
// The phone said it is leaving: like drop_link without the notice, the peripheral's
// disconnect given at most 2 s. Saved devices and the pairing secret are not touched.
boost::asio::awaitable<void> handle_peer_disconnect(BleManager& ble);

// "Connection already in progress (Scanning)" and so on.
std::string connection_in_progress(BleState state);

// The pauses of the reconnect loop.
inline constexpr std::chrono::seconds kReconnectFirstBackoff{2};
inline constexpr std::chrono::seconds kReconnectOffBackoff{5};
inline constexpr std::chrono::seconds kReconnectMaxBackoff{60};
inline constexpr std::chrono::seconds kReconnectBusyWait{1};
inline constexpr std::chrono::seconds kReconnectConnectedWait{5};

// Reconnects in the background for the life of the program, while auto_reconnect is on and
// no link is up: by saved address first, then by discovery, pausing longer after each
// failed cycle (2 s doubling to 60 s). Never returns.
boost::asio::awaitable<void> auto_reconnect_loop(std::shared_ptr<BleManager> ble, ConnectRoutines routines);

}  // namespace nimbet::ble
