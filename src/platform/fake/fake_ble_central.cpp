#include "platform/fake/fake_ble_central.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/time_limit.h"

namespace nimbet::platform {

namespace asio = boost::asio;

void FakeBlePeripheral::on_is_connected(FakeOutcome o) {
  std::lock_guard lk(mu_);
  is_connected_.standing = std::move(o);
}
void FakeBlePeripheral::once_is_connected(FakeOutcome o) {
  std::lock_guard lk(mu_);
  is_connected_.once.push_back(std::move(o));
}
void FakeBlePeripheral::on_disconnect(FakeOutcome o) {
  std::lock_guard lk(mu_);
  disconnect_.standing = std::move(o);
}
void FakeBlePeripheral::on_write(FakeOutcome o) {
  std::lock_guard lk(mu_);
  write_.standing = std::move(o);
}
void FakeBlePeripheral::once_write(FakeOutcome o) {
  std::lock_guard lk(mu_);
  write_.once.push_back(std::move(o));
}

void FakeBlePeripheral::set_during(std::function<void()> during) {
  std::lock_guard lk(mu_);
  during_ = std::move(during);
}

std::vector<FakeBlePeripheral::Write> FakeBlePeripheral::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}
int FakeBlePeripheral::is_connected_calls() const {
  std::lock_guard lk(mu_);
  return is_connected_calls_;
}
int FakeBlePeripheral::disconnect_calls() const {
  std::lock_guard lk(mu_);
  return disconnect_calls_;
}
int FakeBlePeripheral::abandoned_calls() const {
  std::lock_guard lk(mu_);
  return abandoned_;
}

asio::awaitable<void> FakeBlePeripheral::play(const FakeOutcome& o) {
  if (!o.hang && !o.delay) co_return;
  try {
    if (o.hang) {
      // A channel nobody sends on: only the caller's cancellation ends the wait.
      asio::experimental::concurrent_channel<void(boost::system::error_code)> never(
          co_await asio::this_coro::executor, 1);
      co_await never.async_receive(asio::use_awaitable);
    } else {
      co_await sleep_for(timer_, *o.delay);
    }
  } catch (const boost::system::system_error&) {
    std::lock_guard lk(mu_);
    ++abandoned_;
    throw;
  }
}

asio::awaitable<Result<bool>> FakeBlePeripheral::is_connected() {
  FakeOutcome o;
  std::function<void()> during;
  {
    std::lock_guard lk(mu_);
    ++is_connected_calls_;
    o = is_connected_.next();
    during = during_;
  }
  if (during) during();
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  co_return o.value;
}

asio::awaitable<Status> FakeBlePeripheral::disconnect() {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    ++disconnect_calls_;
    o = disconnect_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  co_return Status{};
}

asio::awaitable<Status> FakeBlePeripheral::write(const BleCharacteristic& characteristic, std::vector<uint8_t> data) {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    writes_.push_back({characteristic.uuid, std::move(data)});
    o = write_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  co_return Status{};
}


void FakeBlePeripheral::set_properties(std::optional<PeripheralProperties> properties) {
  std::lock_guard lk(mu_);
  properties_value_ = std::move(properties);
}
void FakeBlePeripheral::on_properties(FakeOutcome o) {
  std::lock_guard lk(mu_);
  properties_.standing = std::move(o);
}
void FakeBlePeripheral::on_connect(FakeOutcome o) {
  std::lock_guard lk(mu_);
  connect_.standing = std::move(o);
}
void FakeBlePeripheral::on_discover_services(FakeOutcome o) {
  std::lock_guard lk(mu_);
  discover_.standing = std::move(o);
}
void FakeBlePeripheral::on_subscribe(FakeOutcome o) {
  std::lock_guard lk(mu_);
  subscribe_.standing = std::move(o);
}
void FakeBlePeripheral::set_characteristics(std::vector<BleCharacteristic> characteristics) {
  std::lock_guard lk(mu_);
  characteristics_ = std::move(characteristics);
}
int FakeBlePeripheral::connect_calls() const {
  std::lock_guard lk(mu_);
  return connect_calls_;
}
int FakeBlePeripheral::properties_calls() const {
  std::lock_guard lk(mu_);
  return properties_calls_;
}

asio::awaitable<Result<std::optional<PeripheralProperties>>> FakeBlePeripheral::properties() {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    ++properties_calls_;
    o = properties_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  std::lock_guard lk(mu_);
  co_return properties_value_;
}

asio::awaitable<Status> FakeBlePeripheral::connect() {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    ++connect_calls_;
    o = connect_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  co_return Status{};
}

asio::awaitable<Status> FakeBlePeripheral::discover_services() {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    o = discover_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  co_return Status{};
}

asio::awaitable<Result<std::vector<BleCharacteristic>>> FakeBlePeripheral::characteristics() {
  std::lock_guard lk(mu_);
  co_return characteristics_;
}

asio::awaitable<Status> FakeBlePeripheral::subscribe(const BleCharacteristic&) {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    o = subscribe_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<BleStream<BleNotification>>>> FakeBlePeripheral::notifications() {
  co_return std::shared_ptr<BleStream<BleNotification>>(notifications_);
}

void FakeBleAdapter::fail_start_scan(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  start_error_ = std::move(text);
}
void FakeBleAdapter::fail_stop_scan(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  stop_error_ = std::move(text);
}
void FakeBleAdapter::set_peripherals(std::vector<std::shared_ptr<BlePeripheral>> peripherals) {
  std::lock_guard lk(mu_);
  peripherals_ = std::move(peripherals);
  list_error_.reset();
}
void FakeBleAdapter::fail_peripherals(std::string text) {
  std::lock_guard lk(mu_);
  list_error_ = std::move(text);
}
void FakeBleAdapter::set_on_start_scan(std::function<void()> during) {
  std::lock_guard lk(mu_);
  on_start_ = std::move(during);
}
std::vector<std::vector<std::string>> FakeBleAdapter::scan_starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}
int FakeBleAdapter::scan_stops() const {
  std::lock_guard lk(mu_);
  return stops_;
}

asio::awaitable<Status> FakeBleAdapter::start_scan(std::vector<std::string> service_filter) {
  std::function<void()> during;
  std::optional<std::string> error;
  {
    std::lock_guard lk(mu_);
    starts_.push_back(std::move(service_filter));
    during = on_start_;
    error = start_error_;
  }
  if (during) during();
  if (error) co_return fail(*error);
  co_return Status{};
}

asio::awaitable<Status> FakeBleAdapter::stop_scan() {
  std::lock_guard lk(mu_);
  ++stops_;
  if (stop_error_) co_return fail(*stop_error_);
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>>> FakeBleAdapter::peripherals() {
  std::lock_guard lk(mu_);
  if (list_error_) co_return fail(*list_error_);
  co_return peripherals_;
}

asio::awaitable<Result<std::shared_ptr<BleStream<CentralEvent>>>> FakeBleAdapter::events() {
  co_return std::shared_ptr<BleStream<CentralEvent>>(events_);
}

void FakeBleCentral::set_adapters(std::vector<std::shared_ptr<BleAdapter>> adapters) {
  std::lock_guard lk(mu_);
  adapters_ = std::move(adapters);
  error_.reset();
}

void FakeBleCentral::fail_adapters(std::string text) {
  std::lock_guard lk(mu_);
  error_ = std::move(text);
}

asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>>> FakeBleCentral::adapters() {
  std::lock_guard lk(mu_);
  if (error_) co_return fail(*error_);
  co_return adapters_;
}

}  // namespace nimbet::platform
