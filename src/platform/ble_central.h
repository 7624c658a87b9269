// Bluetooth LE central: what the phone link asks of the system's Bluetooth stack. The phone
// is a peripheral offering the Nordic UART Service; the desktop writes to its RX
// characteristic (with response) and reads notifications of its TX characteristic.
//
// Every operation is asynchronous, runs on the caller's executor and answers a value or an
// error text; none throws for a Bluetooth failure. A caller that stops waiting (cancellation,
// or a limit raced with core/time_limit.h) abandons the operation: its result is dropped.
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

// Characteristic property flags (the GATT property bits).
enum BleCharProperty : uint32_t {
  kBleRead = 0x02,
  kBleWriteWithoutResponse = 0x04,
  kBleWrite = 0x08,
  kBleNotify = 0x10,
  kBleIndicate = 0x20,
};

// What a peripheral advertises, as far as the system knows it.
struct PeripheralProperties {
  std::optional<std::string> local_name;  // none when it advertises no name
  std::string address;                    // six upper-case hexadecimal bytes joined by colons
  std::vector<std::string> service_uuids;  // lower-case, hyphenated
};

// A sequence of items that ends (next() answers none) when its source goes away.
template <class T>
class BleStream {
 public:
  virtual ~BleStream() = default;
  virtual boost::asio::awaitable<std::optional<T>> next() = 0;
};

struct BleNotification {
  std::string characteristic_uuid;
  std::vector<uint8_t> value;
};

enum class CentralEventKind { Discovered, Updated, Other };
struct CentralEvent {
  CentralEventKind kind = CentralEventKind::Other;
  std::string id;     // the peripheral's id (Discovered, Updated)
  std::string debug;  // what happened, for trace lines
};

struct BleCharacteristic {
  std::string uuid;          // lower-case, hyphenated
  std::string service_uuid;  // lower-case, hyphenated
  uint32_t properties = 0;   // BleCharProperty bits
  // The platform's own handle of the characteristic (BlueZ: its object path).
  std::string handle;
  bool operator==(const BleCharacteristic&) const = default;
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
  // None when the system has no properties for it (it has gone).
  virtual boost::asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual boost::asio::awaitable<Status> connect() = 0;
  // Completes when the peripheral's services are known.
  virtual boost::asio::awaitable<Status> discover_services() = 0;
  // After discover_services.
  virtual boost::asio::awaitable<Result<std::vector<BleCharacteristic>>> characteristics() = 0;
  virtual boost::asio::awaitable<Status> subscribe(const BleCharacteristic& characteristic) = 0;
  // The notifications of the subscribed characteristics; ends when the link goes.
  virtual boost::asio::awaitable<Result<std::shared_ptr<BleStream<BleNotification>>>> notifications() = 0;
};

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  // The system's name of the adapter ("hci0").
  virtual std::string id() const = 0;
  // Starts looking for advertising peripherals; an empty filter reports every one.
  virtual boost::asio::awaitable<Status> start_scan(std::vector<std::string> service_filter) = 0;
  virtual boost::asio::awaitable<Status> stop_scan() = 0;
  // The peripherals the system knows of on this adapter, in its order.
  virtual boost::asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() = 0;
  // Peripherals discovered and updated from now on.
  virtual boost::asio::awaitable<Result<std::shared_ptr<BleStream<CentralEvent>>>> events() = 0;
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
