// Bluetooth LE central: what the phone link asks of the system's Bluetooth stack. The phone
// is a peripheral offering the Nordic UART Service; the desktop writes to its RX
// characteristic (with response) and reads notifications of its TX characteristic.
//
// Every operation is asynchronous, runs on the caller's executor and answers a value or an
// error text; none throws for a Bluetooth failure. A caller that stops waiting (cancellation,
// or a limit raced with core/time_limit.h) abandons the operation: its result is dropped.
//
// Only what the link uses so far is here; scanning, connecting, service discovery and
// notifications join this interface with the code that needs them.
//
// Linux: BlueZ over D-Bus (platform/linux/ble_central_bluez.cpp). Tests: the scripted fake
// in platform/fake/fake_ble_central.h, a simulated phone.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace nimbet::platform {

// Nordic UART Service and its two characteristics (lower-case, hyphenated).
inline constexpr std::string_view kNusServiceUuid = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr std::string_view kNusRxUuid = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";  // desktop writes
inline constexpr std::string_view kNusTxUuid = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";  // phone notifies

// What a backend answers for an operation it does not offer.
inline constexpr std::string_view kBleUnsupported = "not supported by this Bluetooth backend";

// Characteristic property flags (the GATT property bits).
enum BleCharProperty : uint32_t {
  kBleRead = 0x02,
  kBleWriteWithoutResponse = 0x04,
  kBleWrite = 0x08,
  kBleNotify = 0x10,
  kBleIndicate = 0x20,
};

struct BleCharacteristic {
  std::string uuid;          // lower-case, hyphenated
  std::string service_uuid;  // lower-case, hyphenated
  uint32_t properties = 0;   // BleCharProperty bits
  // The platform's own handle of the characteristic (BlueZ: its object path).
  std::string handle;
  bool operator==(const BleCharacteristic&) const = default;
};

// The values a peripheral notifies on its subscribed characteristics, in arrival order.
class BleNotifications {
 public:
  virtual ~BleNotifications() = default;
  // The next value; none once the stream has ended (the connection is gone).
  virtual boost::asio::awaitable<std::optional<std::vector<uint8_t>>> next() = 0;
};

// What a peripheral advertises.
struct BlePeripheralProperties {
  std::optional<std::string> local_name;
  std::string address;                     // six upper-case hex bytes joined by colons
  std::vector<std::string> service_uuids;  // lower-case, hyphenated
};

// What the adapter reports while it scans, in arrival order.
struct BleCentralEvent {
  enum class Kind { Discovered, Updated, Other };
  Kind kind = Kind::Other;
  std::string id;     // the peripheral's identifier (Discovered, Updated)
  std::string debug;  // the backend's own description of the event
};

class BleCentralEvents {
 public:
  virtual ~BleCentralEvents() = default;
  // The next event; none once the subscription has ended.
  virtual boost::asio::awaitable<std::optional<BleCentralEvent>> next() = 0;
  // An event already waiting, taken without waiting; none when there is none (or it ended).
  virtual std::optional<BleCentralEvent> ready() = 0;
};

class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;
  // The peripheral's identifier: its address, six two-digit upper-case hexadecimal bytes
  // joined by colons.
  virtual std::string id() const = 0;
  // Whether the system holds a connection to it.
  virtual boost::asio::awaitable<Result<bool>> is_connected() = 0;
  virtual boost::asio::awaitable<Status> disconnect() = 0;
  // Writes `data` with response: completes when the peripheral acknowledged it.
  virtual boost::asio::awaitable<Status> write(const BleCharacteristic& characteristic,
                                               std::vector<uint8_t> data) = 0;
  // Its advertised properties; none when the system has none (yet).
  virtual boost::asio::awaitable<Result<std::optional<BlePeripheralProperties>>> properties() {
    co_return fail(std::string(kBleUnsupported));
  }
  virtual boost::asio::awaitable<Status> connect() { co_return fail(std::string(kBleUnsupported)); }
  virtual boost::asio::awaitable<Status> discover_services() { co_return fail(std::string(kBleUnsupported)); }
  // Its characteristics once the services are discovered.
  virtual boost::asio::awaitable<Result<std::vector<BleCharacteristic>>> characteristics() {
    co_return fail(std::string(kBleUnsupported));
  }
  virtual boost::asio::awaitable<Status> subscribe(const BleCharacteristic& characteristic) {
    (void)characteristic;
    co_return fail(std::string(kBleUnsupported));
  }
  // The stream of its notifications. A backend that cannot deliver them says so.
  virtual boost::asio::awaitable<Result<std::shared_ptr<BleNotifications>>> notifications() {
    co_return fail(std::string(kBleUnsupported));
  }
};

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  // The system's name of the adapter ("hci0").
  virtual std::string id() const = 0;
  // A subscription to the adapter's events; events that come while nobody reads wait in it.
  virtual boost::asio::awaitable<Result<std::shared_ptr<BleCentralEvents>>> events() {
    co_return fail(std::string(kBleUnsupported));
  }
  // The peripherals the adapter knows, in its order.
  virtual boost::asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() {
    co_return fail(std::string(kBleUnsupported));
  }
  // A scan for peripherals advertising any of `service_filter` (all when empty), and its stop.
  virtual boost::asio::awaitable<Status> start_scan(std::vector<std::string> service_filter) {
    (void)service_filter;
    co_return fail(std::string(kBleUnsupported));
  }
  virtual boost::asio::awaitable<Status> stop_scan() { co_return fail(std::string(kBleUnsupported)); }
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  // The system's adapters in its order (empty when it has none), or why they cannot be
  // listed (no Bluetooth service, no system bus).
  virtual boost::asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() = 0;
};

// BlueZ on the system bus, or on the bus at `bus_address` (a D-Bus address; tests run a
// private bus with a stand-in Bluetooth service). Connecting to the bus happens at the first
// call; when there is no bus or no Bluetooth service the calls fail with a text that says so.
std::shared_ptr<BleCentral> make_bluez_central(std::optional<std::string> bus_address = std::nullopt);

}  // namespace nimbet::platform
