// The phone link manager over a simulated phone, for rigs that need a link: a manager on
// the fake central with its own manual timer, and one fake peripheral that link_up() installs
// as a connected phone (it answers "connected" and acknowledges every write).
#pragma once
#include <filesystem>
#include <memory>

#include "account/account.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_manager.h"
#include "ble/pairing.h"
#include "core/clock.h"
#include "fakes/manual_timer.h"
#include "fakes/temp_dir.h"
#include "platform/fake/fake_ble_central.h"

namespace nimbet::test {

class FakeLink {
 public:
  explicit FakeLink(std::shared_ptr<state::SessionHistory> history = nullptr, const Clock* clock = nullptr)
      : manager(std::make_shared<ble::BleManager>(
            nullptr, nullptr,
            std::make_shared<ble::PairingStore>(pairing_dir.path(), "00000000-0000-4000-8000-000000000000",
                                                std::nullopt),
            account::new_account_manager(account_dir.path(), clock ? *clock : own_clock), std::move(history),
            ble::LinkEnvironment{clock ? *clock : own_clock, timer, central})) {}
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;

  // The state Connected with the phone as peripheral and its RX characteristic.
  void link_up() {
    {
      auto guard = manager->peripheral()->lock.try_acquire();
      manager->peripheral()->value = phone;
    }
    manager->rx_char().set(rx());
    ble::set_ble_state(*manager, ble::BleState::Connected);
  }
  // Only the state (for tests of what reads it).
  void set_state(ble::BleState s) { ble::set_ble_state(*manager, s); }

  static platform::BleCharacteristic rx() {
    return {std::string(platform::kNusRxUuid), std::string(platform::kNusServiceUuid),
            platform::kBleWrite | platform::kBleWriteWithoutResponse, "rx"};
  }

  ManualClock own_clock;
  ManualTimer timer;  // the link's limits; fire its waits to let them pass
  std::shared_ptr<platform::FakeBleCentral> central = std::make_shared<platform::FakeBleCentral>();
  std::shared_ptr<platform::FakeBlePeripheral> phone =
      std::make_shared<platform::FakeBlePeripheral>("AA:BB:CC:DD:EE:01", timer);
  TempDir account_dir;  // a signed-out account
  TempDir pairing_dir;  // not paired until a test saves a secret
  std::shared_ptr<ble::BleManager> manager;
};

}  // namespace nimbet::test
