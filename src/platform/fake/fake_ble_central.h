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
  Script is_connected_, disconnect_, write_;
  std::vector<Write> writes_;
  int is_connected_calls_ = 0;
  int disconnect_calls_ = 0;
  int abandoned_ = 0;
  std::function<void()> during_;
};

class FakeBleAdapter final : public BleAdapter {
 public:
  explicit FakeBleAdapter(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

 private:
  std::string id_;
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
