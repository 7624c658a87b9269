// The web UI's commands on saved and scanned phones: list, switch auto-connect, forget, scan,
// connect to a scanned one. Each takes its shared objects from the application handle.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/lib.h"
#include "app/lib_async.h"
#include "ble/ble_devices.h"
#include "ble/ble_manager.h"
#include "ble/connect_routines.h"
#include "core/error.h"

namespace nimbet::ble {

inline constexpr std::chrono::seconds kDevicePropertiesLimit{5};

// The merged copy of the saved list; the store is not changed.
boost::asio::awaitable<std::vector<SavedDevice>> saved_devices(SharedDeviceStore& store);
// Sets the first exact match (and writes the file), then re-sets the reconnect targets from
// the list either way.
boost::asio::awaitable<void> set_auto_connect(BleManager& ble, SharedDeviceStore& store, std::string address,
                                              bool enabled);
// Removes every exact match and writes the file, re-sets the targets, clears the pairing
// secret ("clear pairing: {}" on failure, and nothing further), cancels a pending code and
// ends the link (auto_reconnect ends off).
boost::asio::awaitable<Status> forget_device(BleManager& ble, SharedDeviceStore& store, std::string address);
// Connects to a peripheral a scan found, by its id, and remembers it; outcomes go to the
// activity log (source "ble").
boost::asio::awaitable<Status> connect_device(app::AppHandle& app, BleManager& ble, SharedDeviceStore& store,
                                              const ConnectRoutines& routines, std::string device_id);

// The bridge's bodies.
boost::asio::awaitable<app::Reply> ble_saved_devices_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> ble_set_auto_connect_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> ble_forget_device_body(app::Invocation& call);
app::CoroutineBody ble_scan_body(ConnectRoutines routines);
app::CoroutineBody ble_connect_device_body(ConnectRoutines routines);

}  // namespace nimbet::ble
