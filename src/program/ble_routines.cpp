/*
 * Fills a set of connect operations with thin lambdas that forward to functions of the ble
 * namespace; four of the six pass shared_from_this() in place of the reference, so the manager
 * they are given must already be owned by a shared_ptr.
 */
#include "program/ble_routines.h"

#include "ble/ble_connect.h"
#include "ble/ble_manager.h"

namespace nimbet::program {

ble::ConnectRoutines ble_connect_routines() {
  ble::ConnectRoutines r;
  r.first_adapter = [](ble::BleManager& ble) { return ble::first_adapter(ble); };
  r.is_likely_name = [](std::string_view name) { return ble::is_likely_name(name); };
  r.run_connect_flow = [](ble::BleManager& ble, std::shared_ptr<platform::BlePeripheral> peripheral) {
    return ble::run_connect_flow(ble.shared_from_this(), std::move(peripheral));
  };
  r.start_manual_connect = [](ble::BleManager& ble) { return ble::start_manual_connect(ble.shared_from_this()); };
  // The attempt arrives as a callable and is invoked here, so guard_scan_attempt receives its
  // result and not the callable.
  r.guard_scan_attempt = [](ble::BleManager& ble, ble::ConnectRoutines::Attempt attempt) {
    return ble::guard_scan_attempt(ble.shared_from_this(), attempt());
  };
  r.connect_by_saved_address = [](ble::BleManager& ble, std::vector<std::string> addresses) {
    return ble::connect_by_saved_address(ble.shared_from_this(), std::move(addresses));
  };
  return r;
}

}  // namespace nimbet::program
