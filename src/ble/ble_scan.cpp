/*
 * Runs a timed Bluetooth scan and turns the peripherals the adapter knows into rows for the web
 * UI, with a JSON form of the same rows. The link state marks the scan: it becomes Scanning before
 * the adapter is looked up, and the later exits put the earlier state back through release_scan,
 * which leaves a link that has moved on alone. The wait sits between start_scan and stop_scan, and
 * the list is read after scanning has stopped.
 */
#include "ble/ble_scan.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "ble/ble_lifecycle.h"
#include "core/json_write.h"
#include "core/time_limit.h"

namespace nimbet::ble {

namespace {

// Longest wait the Timer's nanosecond count can hold, with room to spare.
constexpr uint64_t kLongestScanSecs = 100ull * 365 * 24 * 3600;

bool advertises_phone_service(const platform::BlePeripheralProperties& p) {
  return std::find(p.service_uuids.begin(), p.service_uuids.end(), platform::kNusServiceUuid) !=
         p.service_uuids.end();
}

// Back to `previous`, unless another task has moved the link on from Scanning.
void release_scan(BleManager& ble, BleState previous) {
  if (ble.state() == BleState::Scanning) set_ble_state(ble, previous);
}

}  // namespace

std::string scan_devices_json(const std::vector<ScanDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) list.push_back({{"id", d.id}, {"name", d.name}, {"address", d.address}});
  return json::compact(list);
}

boost::asio::awaitable<Result<std::vector<ScanDevice>>> ble_scan(BleManager& ble, const ConnectRoutines& routines,
                                                                 uint64_t duration_secs) {
  const BleState previous = co_await check_link_status(ble);
  if (previous == BleState::Connecting || previous == BleState::Handshaking || previous == BleState::Connected) {
    co_return fail("Already connected or connecting");
  }
  set_ble_state(ble, BleState::Scanning);
  auto adapter = co_await routines.first_adapter(ble);
  if (!adapter) {
    set_ble_state(ble, previous);
    co_return fail(adapter.error());
  }
  if (auto started = co_await (*adapter)->start_scan({}); !started) {
    set_ble_state(ble, previous);
    co_return fail(started.error());
  }
  if (duration_secs > 0) {
    // The cap comes to 3,153,600,000 s, about 3.15e18 ns, under the signed 64-bit limit of about
    // 9.22e18, so a huge request is shortened instead of overflowing.
    co_await sleep_for(ble.timer(), std::chrono::seconds(std::min(duration_secs, kLongestScanSecs)));
  }
  if (auto stopped = co_await (*adapter)->stop_scan(); !stopped) {
    set_ble_state(ble, previous);
    co_return fail(stopped.error());
  }
  auto known = co_await (*adapter)->peripherals();
  if (!known) {
    release_scan(ble, previous);
    co_return fail(known.error());
  }
  std::vector<ScanDevice> found;
  for (const auto& peripheral : *known) {
    auto props = co_await peripheral->properties();
    // Failed or absent properties drop this one peripheral, not the scan.
    if (!props || !*props) continue;
    const auto& p = **props;
    std::string name = p.local_name ? *p.local_name : "Unknown";
    // Either test is enough. Without an advertised name the second one is given the text
    // "Unknown".
    if (!advertises_phone_service(p) && !routines.is_likely_name(name)) continue;
    found.push_back(ScanDevice{peripheral->id(), std::move(name), p.address});
  }
  release_scan(ble, previous);
  co_return found;
}

}  // namespace nimbet::ble
