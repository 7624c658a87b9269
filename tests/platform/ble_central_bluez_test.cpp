// The BlueZ central against a private D-Bus bus (a real dbus-daemon) with a stand-in
// Bluetooth service in this process, and without one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

#include "fakes/child_process.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "platform/ble_central.h"
#include "platform/linux/ble_central_bluez.h"

using namespace nimbet;
using namespace nimbet::platform;

namespace {

constexpr const char* kDevicePath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kRxPath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0010/char0011";

// A private session bus for one test.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string address = "unix:path=" + (dir_.path() / "bus").string();
    daemon_ = std::make_unique<test::Child>(test::ChildOptions{
        .argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address}});
    ready_ = daemon_->wait_for_line("unix:path=").has_value();
    address_ = address;
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::Child> daemon_;
  std::string address_;
  bool ready_ = false;
};

// The parts of BlueZ the central uses: the object list, one adapter, one device and its RX
// characteristic.
class StandInBluez {
 public:
  explicit StandInBluez(const std::string& address) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    connection_->requestName("org.bluez");
    // The bus library answers GetManagedObjects from the objects registered below.
    root_ = sdbus::createObject(*connection_, "/");
    root_->addObjectManager();
    adapter_ = sdbus::createObject(*connection_, "/org/bluez/hci0");
    adapter_->registerProperty("Address").onInterface("org.bluez.Adapter1").withGetter([]() {
      return std::string("00:11:22:33:44:55");
    });
    adapter_->finishRegistration();
    device_ = sdbus::createObject(*connection_, kDevicePath);
    device_->registerMethod("Disconnect").onInterface("org.bluez.Device1").implementedAs([this]() {
      ++disconnects;
      connected = false;
    });
    device_->registerProperty("Connected").onInterface("org.bluez.Device1").withGetter([this]() {
      return connected.load();
    });
    device_->finishRegistration();
    rx_ = sdbus::createObject(*connection_, kRxPath);
    rx_->registerMethod("WriteValue")
        .onInterface("org.bluez.GattCharacteristic1")
        .implementedAs([this](std::vector<uint8_t> value, std::map<std::string, sdbus::Variant> options) {
          if (!connected) throw sdbus::Error("org.bluez.Error.Failed", "Not connected");
          std::lock_guard lk(mu);
          writes.push_back(value);
          write_types.push_back(options.count("type") ? options["type"].get<std::string>() : "");
        });
    rx_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~StandInBluez() { connection_->leaveEventLoop(); }

  std::atomic<bool> connected{true};
  std::atomic<int> disconnects{0};
  std::mutex mu;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<std::string> write_types;

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> root_, adapter_, device_, rx_;
};

BleCharacteristic rx() { return {std::string(kNusRxUuid), std::string(kNusServiceUuid), kBleWrite, kRxPath}; }

}  // namespace

TEST(BluezCentral, SaysWhenThereIsNoBus) {
  auto central = make_bluez_central("unix:path=/nonexistent/nimbet-test-bus");
  auto r = test::run_awaitable(central->adapters());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Bluetooth not available: cannot reach the system bus (")) << r.error();
}

TEST(BluezCentral, SaysWhenBluezIsNotRunning) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready());
  auto central = make_bluez_central(bus.address());
  auto r = test::run_awaitable(central->adapters());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Bluetooth service not available: BlueZ (org.bluez) is not running on the system bus");
}

TEST(BluezCentral, ListsAdaptersAndTalksToAPeripheral) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready());
  StandInBluez bluez(bus.address());
  auto central = make_bluez_central(bus.address());

  auto adapters = test::run_awaitable(central->adapters());
  ASSERT_TRUE(adapters) << adapters.error();
  ASSERT_EQ(adapters->size(), 1u);
  EXPECT_EQ((*adapters)[0]->id(), "hci0");

  auto phone = bluez_peripheral(central, kDevicePath, "AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->id(), "AA:BB:CC:DD:EE:01");
  auto connected = test::run_awaitable(phone->is_connected());
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(*connected);

  auto written = test::run_awaitable(phone->write(rx(), {0, 1, 0, 0, '{', '}'}));
  ASSERT_TRUE(written) << written.error();
  {
    std::lock_guard lk(bluez.mu);
    EXPECT_EQ(bluez.writes, (std::vector<std::vector<uint8_t>>{{0, 1, 0, 0, '{', '}'}}));
    EXPECT_EQ(bluez.write_types, std::vector<std::string>{"request"});  // with response
  }

  ASSERT_TRUE(test::run_awaitable(phone->disconnect()));
  EXPECT_EQ(bluez.disconnects, 1);
  connected = test::run_awaitable(phone->is_connected());
  ASSERT_TRUE(connected);
  EXPECT_FALSE(*connected);
  // The service's own error passes through.
  written = test::run_awaitable(phone->write(rx(), {1}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "bluetooth: org.bluez.Error.Failed: Not connected");
}
