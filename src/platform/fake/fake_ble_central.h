// A simulated phone for tests: a scripted BLE central whose peripherals answer what the test
// says, at once, after a delay on the injected Timer, or never (until the caller gives up),
// and record every write.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timer.h"
#include "platform/ble_central.h"
#include "platform/queued_ble_stream.h"

namespace nimbet::platform {

// A stream the test feeds: push() queues an item, end() ends it after the queued ones.
template <class T>
using FakeBleStream = QueuedBleStream<T>;

// How one call of a fake operation ends.
struct FakeOutcome {
  std::optional<std::string> error;  // the library's error text; none for success
  bool value = true;                 // is_connected's answer on success
  std::optional<std::chrono::nanoseconds> delay;  // answers after this wait on the Timer
  bool hang = false;                              // never answers (the caller must give up)

  static FakeOutcome ok() { return {}; }
  static FakeOutcome answer(bool v) { return {.value = v}; }
  static FakeOutcome failing(std::string text) { return {.error = std::move(text)}; }
  static FakeOutcome never() { return {.hang = true}; }
  FakeOutcome after(std::chrono::nanoseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class FakeBlePeripheral final : public BlePeripheral {
 public:
  struct Write {
    std::string characteristic;  // its uuid
    std::vector<uint8_t> bytes;
    bool operator==(const Write&) const = default;
  };

  // `timer` serves scripted delays; it must outlive the calls.
  FakeBlePeripheral(std::string id, Timer& timer) : id_(std::move(id)), timer_(timer) {}

  // Every later call of the operation (until changed) ends this way; once_* scripts the next
  // calls only, oldest first, before the standing outcome.
  void on_is_connected(FakeOutcome o);
  void once_is_connected(FakeOutcome o);
  void on_disconnect(FakeOutcome o);
  void on_write(FakeOutcome o);
  void once_write(FakeOutcome o);
  // Runs inside each is_connected call before it answers, on the caller's thread (it may
  // block that thread, to hold the caller in the middle of the question).
  void set_during(std::function<void()> during);
  // What properties() answers once its outcome (on_properties) has played; none by default.
  void set_properties(std::optional<PeripheralProperties> properties);
  void on_properties(FakeOutcome o);
  void on_connect(FakeOutcome o);
  void on_discover_services(FakeOutcome o);
  void on_subscribe(FakeOutcome o);
  void set_characteristics(std::vector<BleCharacteristic> characteristics);
  // The notification stream every notifications() call shares.
  FakeBleStream<BleNotification>& notification_stream() { return *notifications_; }
  int connect_calls() const;
  int properties_calls() const;

  // Writes in call order, recorded when each write starts.
  std::vector<Write> writes() const;
  int is_connected_calls() const;
  int disconnect_calls() const;
  // Calls whose caller gave up (cancelled) while they were waiting.
  int abandoned_calls() const;

  std::string id() const override { return id_; }
  boost::asio::awaitable<Result<bool>> is_connected() override;
  boost::asio::awaitable<Status> disconnect() override;
  boost::asio::awaitable<Status> write(const BleCharacteristic& characteristic, std::vector<uint8_t> data) override;
  boost::asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override;
  boost::asio::awaitable<Status> connect() override;
  boost::asio::awaitable<Status> discover_services() override;
  boost::asio::awaitable<Result<std::vector<BleCharacteristic>>> characteristics() override;
  boost::asio::awaitable<Status> subscribe(const BleCharacteristic& characteristic) override;
  boost::asio::awaitable<Result<std::shared_ptr<BleStream<BleNotification>>>> notifications() override;

 private:
  struct Script {
    std::deque<FakeOutcome> once;
    FakeOutcome standing;
    FakeOutcome next() {
      if (once.empty()) return standing;
      FakeOutcome o = std::move(once.front());
      once.pop_front();
      return o;
    }
  };
  // Waits as the outcome says; false when the caller gave up meanwhile.
  boost::asio::awaitable<void> play(const FakeOutcome& o);

  const std::string id_;
  Timer& timer_;
  mutable std::mutex mu_;
  Script is_connected_, disconnect_, write_, properties_, connect_, discover_, subscribe_;
  std::vector<Write> writes_;
  std::optional<PeripheralProperties> properties_value_;
  std::vector<BleCharacteristic> characteristics_;
  std::shared_ptr<FakeBleStream<BleNotification>> notifications_ = std::make_shared<FakeBleStream<BleNotification>>();
  int connect_calls_ = 0;
  int properties_calls_ = 0;
  int is_connected_calls_ = 0;
  int disconnect_calls_ = 0;
  int abandoned_ = 0;
  std::function<void()> during_;
};

class FakeBleAdapter final : public BleAdapter {
 public:
  explicit FakeBleAdapter(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

  // Scan start and stop fail with the given text from now on (none: succeed).
  void fail_start_scan(std::optional<std::string> text);
  void fail_stop_scan(std::optional<std::string> text);
  void set_peripherals(std::vector<std::shared_ptr<BlePeripheral>> peripherals);
  void fail_peripherals(std::string text);
  // Runs inside start_scan, on the caller's thread, before it answers.
  void set_on_start_scan(std::function<void()> during);
  FakeBleStream<CentralEvent>& event_stream() { return *events_; }
  // The filters of the start_scan calls, and the number of stop_scan calls.
  std::vector<std::vector<std::string>> scan_starts() const;
  int scan_stops() const;

  boost::asio::awaitable<Status> start_scan(std::vector<std::string> service_filter) override;
  boost::asio::awaitable<Status> stop_scan() override;
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() override;
  boost::asio::awaitable<Result<std::shared_ptr<BleStream<CentralEvent>>>> events() override;

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::optional<std::string> start_error_, stop_error_, list_error_;
  std::vector<std::shared_ptr<BlePeripheral>> peripherals_;
  std::function<void()> on_start_;
  std::vector<std::vector<std::string>> starts_;
  int stops_ = 0;
  std::shared_ptr<FakeBleStream<CentralEvent>> events_ = std::make_shared<FakeBleStream<CentralEvent>>();
};

class FakeBleCentral final : public BleCentral {
 public:
  void set_adapters(std::vector<std::shared_ptr<BleAdapter>> adapters);
  void fail_adapters(std::string text);
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<BleAdapter>> adapters_;
  std::optional<std::string> error_;
};

}  // namespace nimbet::platform
