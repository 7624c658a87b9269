/*
 * Plays scripted answers for a BLE central, its adapters and their peripherals. A scripted
 * peripheral operation takes its next outcome under the mutex, releases the mutex, waits in play,
 * and then returns the error or applies its effect. Adapter and central calls answer without
 * playing a delay. Notifications and central events both travel through an EndingQueue, from the
 * test's side to whoever reads the stream, and an empty optional in the queue tells that reader to
 * stop.
 */
#include "platform/fake/fake_ble_central.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/time_limit.h"

namespace nimbet::platform {

namespace asio = boost::asio;

// Values in arrival order until a none marks the end; shared by the notification stream and
// the event subscription.
template <class T>
class EndingQueue {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  EndingQueue(const asio::any_io_executor& ex, std::size_t capacity) : channel_(ex, capacity) {}
  // try_send does not wait for a reader, so callers can push while holding their mutex. A value
  // that finds the buffer full is dropped.
  void push(std::optional<T> value) { channel_.try_send(boost::system::error_code(), std::move(value)); }
  asio::awaitable<std::optional<T>> next() {
    if (ended_) co_return std::nullopt;
    auto [ec, value] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    // Cancellation is thrown rather than returned as none, so a reader that gives up does not take
    // it for the end of the stream. ended_ stays false, and a later next() can read on.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // An error other than cancellation ends the queue just as the empty marker does. From then on
    // next() returns none without touching the channel.
    if (ec || !value) ended_ = true;
    co_return ec ? std::nullopt : std::move(value);
  }
  // A value already waiting; none when there is none or the queue has ended.
  std::optional<T> ready() {
    std::optional<T> out;
    if (ended_) return out;
    (void)channel_.try_receive([&](boost::system::error_code, std::optional<T> value) {
      // try_receive runs this handler before it returns, and only if a message is waiting, so out
      // is settled by the time it is returned.
      if (value) {
        out = std::move(value);
      } else {
        // The marker is consumed here, so the end must be remembered: a later next() would
        // otherwise wait for a second marker.
        ended_ = true;
      }
    });
    return out;
  }

 private:
  Channel channel_;
  bool ended_ = false;
};

class FakeNotifications final : public BleNotifications {
 public:
  // Room for 65536 unread values.
  explicit FakeNotifications(const asio::any_io_executor& ex) : queue_(ex, 1 << 16) {}
  void push(std::optional<std::vector<uint8_t>> value) { queue_.push(std::move(value)); }
  asio::awaitable<std::optional<std::vector<uint8_t>>> next() override { return queue_.next(); }

 private:
  EndingQueue<std::vector<uint8_t>> queue_;
};

void FakeBlePeripheral::on_is_connected(FakeOutcome o) {
  std::lock_guard lk(mu_);
  // Replaces only the fallback; outcomes already queued by once_is_connected are still used first.
  is_connected_.standing = std::move(o);
}
void FakeBlePeripheral::once_is_connected(FakeOutcome o) {
  std::lock_guard lk(mu_);
  // With a standing answer of true and false then an error queued here, three calls give false,
  // the error, and true.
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

// Returns at once when the outcome has neither hang nor delay; hang wins if both are set. A wait
// that is cut short leaves by exception, so the calling operation skips its remaining steps.
// Callers must not hold mu_: the catch block locks it, and the mutex is not recursive.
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
    // Rethrown after counting, so the cancellation still reaches the caller.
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
    // Copied so that it can run after the lock is released; set_during may replace the original
    // meanwhile.
    during = during_;
  }
  // Without the lock, the hook can call back into this peripheral. The outcome is already taken,
  // so a script changed by the hook affects later calls, not this one.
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
  // A failed disconnect leaves the notification stream open.
  if (o.error) co_return fail(*o.error);
  // Takes mu_ itself, which is why the lock above ends with its own block.
  end_notifications();
  co_return Status{};
}

void FakeBlePeripheral::notify(std::vector<uint8_t> value) {
  std::lock_guard lk(mu_);
  if (stream_) {
    // Pushed under mu_, so values from several threads enter the stream in the order they got the
    // lock.
    stream_->push(std::move(value));
  } else {
    unread_.push_back(std::move(value));
  }
}

void FakeBlePeripheral::end_notifications() {
  std::lock_guard lk(mu_);
  // Clearing stream_ makes a second end do nothing and sends later values to unread_. The reader
  // still owns its stream and gets the values already queued before the marker.
  if (auto s = std::exchange(stream_, nullptr)) s->push(std::nullopt);
}

void FakeBlePeripheral::fail_notifications(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  notifications_error_ = std::move(text);
}

int FakeBlePeripheral::notification_streams_opened() const {
  std::lock_guard lk(mu_);
  return streams_opened_;
}

void FakeBlePeripheral::set_on_write(std::function<void(const Write&)> on_write) {
  std::lock_guard lk(mu_);
  on_write_ = std::move(on_write);
}

asio::awaitable<Result<std::shared_ptr<BleNotifications>>> FakeBlePeripheral::notifications() {
  auto stream = std::make_shared<FakeNotifications>(co_await asio::this_coro::executor);
  std::lock_guard lk(mu_);
  // A scripted failure comes before any change: the count stays the same, and a stream already
  // open keeps running.
  if (notifications_error_) co_return fail(*notifications_error_);
  ++streams_opened_;
  // One stream receives values at a time, so opening another ends the earlier reader's stream.
  if (stream_) stream_->push(std::nullopt);
  stream_ = stream;
  // Hands over what arrived while no stream was open. If A and B were notified before the opening,
  // the reader gets A, then B, then newer values; notify cannot slip in between because mu_ is
  // held.
  while (!unread_.empty()) {
    stream->push(std::move(unread_.front()));
    unread_.pop_front();
  }
  co_return std::static_pointer_cast<BleNotifications>(stream);
}

asio::awaitable<Status> FakeBlePeripheral::write(const BleCharacteristic& characteristic, std::vector<uint8_t> data) {
  FakeOutcome o;
  Write written{characteristic.uuid, std::move(data)};
  std::function<void(const Write&)> on_write;
  {
    std::lock_guard lk(mu_);
    // Recorded before the outcome plays, so writes that fail or are abandoned are listed too.
    writes_.push_back(written);
    o = write_.next();
    on_write = on_write_;
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  // Reached only when the write succeeds. As mu_ is free here, the callback can call notify to
  // send the phone's reply.
  if (on_write) on_write(written);
  co_return Status{};
}

void FakeBlePeripheral::on_connect(FakeOutcome o) {
  std::lock_guard lk(mu_);
  connect_.standing = std::move(o);
}
void FakeBlePeripheral::on_discover_services(FakeOutcome o) {
  std::lock_guard lk(mu_);
  discover_.standing = std::move(o);
}
void FakeBlePeripheral::set_characteristics(std::vector<BleCharacteristic> characteristics) {
  std::lock_guard lk(mu_);
  characteristics_ = std::move(characteristics);
}
void FakeBlePeripheral::fail_characteristics(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  characteristics_error_ = std::move(text);
}
void FakeBlePeripheral::on_subscribe(FakeOutcome o) {
  std::lock_guard lk(mu_);
  subscribe_.standing = std::move(o);
}
void FakeBlePeripheral::set_properties(std::optional<BlePeripheralProperties> properties, FakeOutcome o) {
  std::lock_guard lk(mu_);
  properties_value_ = std::move(properties);
  // Value and outcome change under one lock, so no call sees the new one paired with the old
  // other.
  properties_.standing = std::move(o);
}
void FakeBlePeripheral::on_properties(FakeOutcome o) {
  std::lock_guard lk(mu_);
  properties_.standing = std::move(o);
}
int FakeBlePeripheral::connect_calls() const {
  std::lock_guard lk(mu_);
  return connect_calls_;
}
std::vector<BleCharacteristic> FakeBlePeripheral::subscriptions() const {
  std::lock_guard lk(mu_);
  return subscriptions_;
}

asio::awaitable<Result<std::optional<BlePeripheralProperties>>> FakeBlePeripheral::properties() {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    o = properties_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  // The value is read after the wait, while the outcome was fixed before it. A set_properties made
  // during a delay therefore changes what the pending call returns, but not when it answers.
  std::lock_guard lk(mu_);
  co_return properties_value_;
}

asio::awaitable<Status> FakeBlePeripheral::connect() {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    // Counted before the wait, so attempts that fail or hang are included.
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
  // Answers from the stored list at once and does not check that discover_services was called
  // first.
  if (characteristics_error_) co_return fail(*characteristics_error_);
  co_return characteristics_;
}

asio::awaitable<Status> FakeBlePeripheral::subscribe(const BleCharacteristic& characteristic) {
  FakeOutcome o;
  {
    std::lock_guard lk(mu_);
    o = subscribe_.next();
  }
  co_await play(o);
  if (o.error) co_return fail(*o.error);
  std::lock_guard lk(mu_);
  // Unlike writes, a subscription is recorded only once it has succeeded.
  subscriptions_.push_back(characteristic);
  co_return Status{};
}

class FakeCentralEvents final : public BleCentralEvents {
 public:
  // Room for 4096 unread events.
  explicit FakeCentralEvents(const asio::any_io_executor& ex) : queue_(ex, 1 << 12) {}
  void push(std::optional<BleCentralEvent> e) { queue_.push(std::move(e)); }
  asio::awaitable<std::optional<BleCentralEvent>> next() override { return queue_.next(); }
  std::optional<BleCentralEvent> ready() override { return queue_.ready(); }

 private:
  EndingQueue<BleCentralEvent> queue_;
};

void FakeBleAdapter::set_peripherals(std::vector<std::shared_ptr<BlePeripheral>> peripherals) {
  std::lock_guard lk(mu_);
  peripherals_ = std::move(peripherals);
}
void FakeBleAdapter::fail_peripherals(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  peripherals_error_ = std::move(text);
}
void FakeBleAdapter::emit(BleCentralEvent event) {
  std::lock_guard lk(mu_);
  for (auto& w : subscriptions_) {
    // Each live subscriber gets its own copy, and one whose reader has dropped the stream is
    // skipped. With no subscriber the event is lost, whereas a peripheral keeps its unread
    // notifications.
    if (auto s = w.lock()) s->push(event);
  }
}
void FakeBleAdapter::end_events() {
  std::lock_guard lk(mu_);
  for (auto& w : subscriptions_) {
    if (auto s = w.lock()) s->push(std::nullopt);
  }
  // Ended streams are forgotten, so later events reach only subscriptions opened afterwards.
  subscriptions_.clear();
}
void FakeBleAdapter::fail_events(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  events_error_ = std::move(text);
}
void FakeBleAdapter::on_start_scan(FakeOutcome o) {
  std::lock_guard lk(mu_);
  start_scan_ = std::move(o);
}
void FakeBleAdapter::on_stop_scan(FakeOutcome o) {
  std::lock_guard lk(mu_);
  stop_scan_ = std::move(o);
}
int FakeBleAdapter::start_scan_calls() const {
  std::lock_guard lk(mu_);
  return start_calls_;
}
std::vector<std::vector<std::string>> FakeBleAdapter::scan_filters() const {
  std::lock_guard lk(mu_);
  return scan_filters_;
}
int FakeBleAdapter::stop_scan_calls() const {
  std::lock_guard lk(mu_);
  return stop_calls_;
}
int FakeBleAdapter::peripheral_list_calls() const {
  std::lock_guard lk(mu_);
  return list_calls_;
}

asio::awaitable<Result<std::shared_ptr<BleCentralEvents>>> FakeBleAdapter::events() {
  auto stream = std::make_shared<FakeCentralEvents>(co_await asio::this_coro::executor);
  std::lock_guard lk(mu_);
  if (events_error_) co_return fail(*events_error_);
  // Kept as a weak_ptr: the caller owns the stream, and dropping it is enough to unsubscribe.
  subscriptions_.push_back(stream);
  co_return std::static_pointer_cast<BleCentralEvents>(stream);
}

asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>>> FakeBleAdapter::peripherals() {
  std::lock_guard lk(mu_);
  // Counted before the error check, so failed listings are included.
  ++list_calls_;
  if (peripherals_error_) co_return fail(*peripherals_error_);
  co_return peripherals_;
}

asio::awaitable<Status> FakeBleAdapter::start_scan(std::vector<std::string> service_filter) {
  std::lock_guard lk(mu_);
  ++start_calls_;
  scan_filters_.push_back(std::move(service_filter));
  // Only the error of the outcome matters here; play is not called, so a delay or hang has no
  // effect. The call and its filter are already recorded when it fails.
  if (start_scan_.error) co_return fail(*start_scan_.error);
  co_return Status{};
}

asio::awaitable<Status> FakeBleAdapter::stop_scan() {
  std::lock_guard lk(mu_);
  ++stop_calls_;
  if (stop_scan_.error) co_return fail(*stop_scan_.error);
  co_return Status{};
}

int FakeBleCentral::adapter_list_calls() const {
  std::lock_guard lk(mu_);
  return list_calls_;
}

void FakeBleCentral::set_adapters(std::vector<std::shared_ptr<BleAdapter>> adapters) {
  std::lock_guard lk(mu_);
  adapters_ = std::move(adapters);
  // Setting adapters also lifts an earlier fail_adapters, whereas set_peripherals leaves its
  // scripted error in place.
  error_.reset();
}

void FakeBleCentral::fail_adapters(std::string text) {
  std::lock_guard lk(mu_);
  // The adapter list is kept but stays hidden until set_adapters clears the error.
  error_ = std::move(text);
}

asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>>> FakeBleCentral::adapters() {
  std::lock_guard lk(mu_);
  ++list_calls_;
  if (error_) co_return fail(*error_);
  co_return adapters_;
}

}  // namespace nimbet::platform
