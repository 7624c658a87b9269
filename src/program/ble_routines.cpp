#include "program/ble_routines.h"

#include "ble/ble_manager.h"
#include "core/unicode_case.h"

namespace nimbet::program {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<std::shared_ptr<platform::BleAdapter>>> first_adapter(ble::BleManager& ble) {
  if (auto cached = ble.adapter().get()) co_return cached;
  auto listed = co_await ble.central()->adapters();
  if (!listed) co_return fail(listed.error());
  if (listed->empty()) co_return fail("No BLE adapter found");
  auto adapter = listed->front();
  ble.adapter().set(adapter);
  co_return adapter;
}

asio::awaitable<Status> not_yet() { co_return fail("connect flow is not available yet"); }

}  // namespace

ble::ConnectRoutines ble_connect_routines() {
  ble::ConnectRoutines r;
  r.first_adapter = first_adapter;
  r.is_likely_name = [](std::string_view name) {
    return text::unicode_lower(name).find("nimbet") != std::string::npos;
  };
  r.run_connect_flow = [](ble::BleManager&, std::shared_ptr<platform::BlePeripheral>) { return not_yet(); };
  r.start_manual_connect = [](ble::BleManager&) { return not_yet(); };
  r.guard_scan_attempt = [](ble::BleManager&, ble::ConnectRoutines::Attempt attempt) { return attempt(); };
  r.connect_by_saved_address = [](ble::BleManager&, std::vector<std::string>) { return not_yet(); };
  return r;
}

}  // namespace nimbet::program
