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

namespace nimbet::platform {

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

class FakeNotifications;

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

  // Notifications: a value goes to the open stream, or waits for the next one to open.
  // Ending the stream (also done by a successful disconnect) lets its reader finish.
  void notify(std::vector<uint8_t> value);
  void end_notifications();
  // The next notifications() calls fail with `text` (none: they open again).
  void fail_notifications(std::optional<std::string> text);
  int notification_streams_opened() const;
  // Connecting: connect, service discovery, the characteristics, the subscription.
  void on_connect(FakeOutcome o);
  void on_discover_services(FakeOutcome o);
  void set_characteristics(std::vector<BleCharacteristic> characteristics);
  void fail_characteristics(std::optional<std::string> text);
  void on_subscribe(FakeOutcome o);
  // What it advertises: the properties (none: absent), or the failure of reading them;
  // `o` decides when (and whether) the answer comes.
  void set_properties(std::optional<BlePeripheralProperties> properties, FakeOutcome o = FakeOutcome::ok());
  // Only how (and whether) reading the properties answers; the properties stay.
  void on_properties(FakeOutcome o);
  int connect_calls() const;
  std::vector<BleCharacteristic> subscriptions() const;

  // Runs after each acknowledged write, outside the fake's lock (the phone's side of a write).
  void set_on_write(std::function<void(const Write&)> on_write);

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
  boost::asio::awaitable<Result<std::shared_ptr<BleNotifications>>> notifications() override;
  boost::asio::awaitable<Result<std::optional<BlePeripheralProperties>>> properties() override;
  boost::asio::awaitable<Status> connect() override;
  boost::asio::awaitable<Status> discover_services() override;
  boost::asio::awaitable<Result<std::vector<BleCharacteristic>>> characteristics() override;
  boost::asio::awaitable<Status> subscribe(const BleCharacteristic& characteristic) override;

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
  Script is_connected_, disconnect_, write_, connect_, discover_, subscribe_, properties_;
  std::optional<BlePeripheralProperties> properties_value_;
  std::vector<BleCharacteristic> characteristics_;
  std::optional<std::string> characteristics_error_;
  std::vector<BleCharacteristic> subscriptions_;
  int connect_calls_ = 0;
  std::vector<Write> writes_;
  int is_connected_calls_ = 0;
  int disconnect_calls_ = 0;
  int abandoned_ = 0;
  std::function<void()> during_;
  std::function<void(const Write&)> on_write_;
  std::shared_ptr<FakeNotifications> stream_;
  std::deque<std::vector<uint8_t>> unread_;  // notified while no stream was open
  std::optional<std::string> notifications_error_;
  int streams_opened_ = 0;
};

class FakeCentralEvents;

class FakeBleAdapter final : public BleAdapter {
 public:
  explicit FakeBleAdapter(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

  // The peripherals it knows (listing fails with `text` while set).
  void set_peripherals(std::vector<std::shared_ptr<BlePeripheral>> peripherals);
  void fail_peripherals(std::optional<std::string> text);
  // Events go to the open subscriptions; ending them ends their readers.
  void emit(BleCentralEvent event);
  void end_events();
  void fail_events(std::optional<std::string> text);
  void on_start_scan(FakeOutcome o);
  void on_stop_scan(FakeOutcome o);
  int start_scan_calls() const;
  // The service filter of each start_scan call, in call order.
  std::vector<std::vector<std::string>> scan_filters() const;
  int stop_scan_calls() const;
  int peripheral_list_calls() const;

  boost::asio::awaitable<Result<std::shared_ptr<BleCentralEvents>>> events() override;
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() override;
  boost::asio::awaitable<Status> start_scan(std::vector<std::string> service_filter) override;
  boost::asio::awaitable<Status> stop_scan() override;

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<BlePeripheral>> peripherals_;
  std::optional<std::string> peripherals_error_, events_error_;
  std::vector<std::weak_ptr<FakeCentralEvents>> subscriptions_;
  FakeOutcome start_scan_, stop_scan_;
  int start_calls_ = 0, stop_calls_ = 0, list_calls_ = 0;
  std::vector<std::vector<std::string>> scan_filters_;
};

class FakeBleCentral final : public BleCentral {
 public:
  void set_adapters(std::vector<std::shared_ptr<BleAdapter>> adapters);
  void fail_adapters(std::string text);
  int adapter_list_calls() const;
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<BleAdapter>> adapters_;
  std::optional<std::string> error_;
  int list_calls_ = 0;
};

}  // namespace nimbet::platform
