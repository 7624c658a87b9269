/*
 * Speaks to BlueZ over D-Bus to scan for Bluetooth LE devices, connect to them and exchange
 * characteristic values. One Bus per central owns the connection and a thread; coroutines post
 * jobs to it through on_bus and wait on a channel for the reply. Signals go the other way: the bus
 * thread turns them into plain values and hands them to the live sinks, which filter by object
 * path and feed queues that callers await. A sink must be subscribed before the call whose effects
 * it should see, and the connection must be up before that.
 */
#include "platform/linux/ble_central_bluez.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "core/async_lock.h"
#include "platform/queued_ble_stream.h"

namespace nimbet::platform {

namespace asio = boost::asio;

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kGattServiceIface = "org.bluez.GattService1";
constexpr const char* kGattCharIface = "org.bluez.GattCharacteristic1";

std::string error_text(const sdbus::Error& e) { return e.getName() + ": " + e.getMessage(); }

// No bus, or nobody owns org.bluez on it: the system has no Bluetooth to offer.
bool means_no_bluetooth(const std::string& error_name) {
  return error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error_name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// The properties the central reads, taken out of their variants on the bus thread (variants
// share message buffers that are not safe to touch from other threads).
struct Props {
  // An empty field means that the property was absent or had another type. PropertiesChanged
  // carries only what changed, so empty must not be read as false.
  std::optional<std::string> name, address, adapter, uuid, service;
  std::optional<std::vector<std::string>> uuids, flags;
  std::optional<bool> connected, services_resolved;
  std::optional<std::vector<uint8_t>> value;
};
using Interfaces = std::map<std::string, Props>;
using Objects = std::map<std::string, Interfaces>;  // in object-path order
using RawObjects = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;

Props read_props(const std::map<std::string, sdbus::Variant>& m) {
  Props p;
  auto take = [&m]<class T>(const char* key, std::optional<T>& out) {
    auto it = m.find(key);
    // A variant of another type is passed over, because get would throw on it.
    if (it != m.end() && it->second.containsValueOfType<T>()) out = it->second.get<T>();
  };
  auto take_path = [&m](const char* key, std::optional<std::string>& out) {
    auto it = m.find(key);
    if (it != m.end() && it->second.containsValueOfType<sdbus::ObjectPath>()) {
      out = std::string(it->second.get<sdbus::ObjectPath>());
    }
  };
  take("Name", p.name);
  take("Address", p.address);
  take("UUID", p.uuid);
  take("UUIDs", p.uuids);
  take("Flags", p.flags);
  take("Connected", p.connected);
  take("ServicesResolved", p.services_resolved);
  take("Value", p.value);
  take_path("Adapter", p.adapter);
  take_path("Service", p.service);
  return p;
}

Interfaces read_interfaces(const std::map<std::string, std::map<std::string, sdbus::Variant>>& raw) {
  Interfaces out;
  for (const auto& [iface, props] : raw) out[iface] = read_props(props);
  return out;
}

Objects read_objects(const RawObjects& raw) {
  Objects out;
  for (const auto& [path, ifaces] : raw) out[std::string(path)] = read_interfaces(ifaces);
  return out;
}

// One signal from org.bluez, as plain values.
struct BusSignal {
  // `path` is the object that sent the signal. For InterfacesAdded and InterfacesRemoved that is
  // the object manager, so the object concerned stands in `object`; for other signals `object`
  // stays empty.
  std::string path, interface, member;
  std::string changed_interface;  // PropertiesChanged
  Props changed;
  std::string object;  // InterfacesAdded, InterfacesRemoved
  Interfaces added;
  std::vector<std::string> removed;
};

// Bus holds a sink only weakly, so releasing the last owning pointer is what ends a subscription.
// Both calls come on the bus thread with no lock of the Bus held. A slow implementation holds up
// the jobs and replies behind it.
class SignalSink {
 public:
  virtual ~SignalSink() = default;
  virtual void on_signal(const BusSignal& s) = 0;  // on the bus thread
  virtual void on_lost() = 0;                       // the connection is gone
};

bool is_under(const std::string& path, const std::string& parent) {
  // The check for the slash keeps /org/bluez/hci10/dev_X from passing as a child of
  // /org/bluez/hci1. The parent itself is refused too, and so is the parent followed by a bare
  // slash.
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF[/...]" under `adapter` -> "AA:BB:CC:DD:EE:FF".
std::optional<std::string> device_id_from_path(const std::string& path, const std::string& adapter) {
  if (!is_under(path, adapter)) return std::nullopt;
  std::string rest = path.substr(adapter.size() + 1);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.starts_with("dev_")) return std::nullopt;
  rest = rest.substr(4);
  std::replace(rest.begin(), rest.end(), '_', ':');
  std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::toupper(c); });
  return rest;
}

// Cuts a path down to its device: under /org/bluez/hci0, the path
// /org/bluez/hci0/dev_X/service0010/char0011 gives /org/bluez/hci0/dev_X. The path must lie under
// the adapter, since substr throws on one that is shorter; the caller has checked this through
// device_id_from_path.
std::string device_path_of(const std::string& path, const std::string& adapter) {
  const auto rest = path.substr(adapter.size() + 1);
  return adapter + "/" + rest.substr(0, rest.find('/'));
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The bus connection and the one thread that uses it.
class Bus {
 public:
  using Deliverer = std::function<void(sdbus::IConnection* connection, const std::string& connect_error)>;

  // Touches no bus yet: the thread starts with the first post, and the connection is made for the
  // first job.
  explicit Bus(std::optional<std::string> address) : address_(std::move(address)), wake_fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~Bus() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        // The join comes before the close below because run() polls that descriptor.
        thread_.join();
      }
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Runs `job` on the bus thread with the connection (made first if needed), or with none and
  // why it could not be made.
  void post(Deliverer job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      // Queueing the job and starting the thread share one hold of mu_, so two posters cannot
      // start two threads, and run() finds the job on its first pass.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake();
  }

  void subscribe(const std::shared_ptr<SignalSink>& sink) {
    // Expired sinks are swept out here, which keeps the list from growing with each stream.
    // Subscribing does not connect: without a connection a sink hears nothing until some job makes
    // one, so callers first await bus_ready or another call.
    std::lock_guard lk(sinks_mu_);
    std::erase_if(sinks_, [](const std::weak_ptr<SignalSink>& w) { return w.expired(); });
    sinks_.push_back(sink);
  }

  // Bus thread only.
  sdbus::IProxy& proxy(const std::string& path) {
    // One proxy per object path, kept for reuse. A call waiting for its reply belongs to its
    // proxy, so a proxy destroyed right after the call would lose the reply. The reference is good
    // until drop_connection clears the map.
    auto& slot = proxies_[path];
    if (!slot) slot = sdbus::createProxy(*connection_, kBluez, path);
    return *slot;
  }

 private:
  void wake() {
    if (wake_fd_ < 0) return;
    // The eventfd's counter remembers the write, so a wake that comes before run() reaches poll is
    // not lost, and several wakes merge into one.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void connect() {
    // run() calls this before each job, so after a failed attempt or a lost connection the next
    // job tries again.
    if (connection_) return;
    try {
      connection_ = address_ ? sdbus::createSessionBusConnectionWithAddress(*address_) : sdbus::createSystemBusConnection();
      // One match covers the signals of all BlueZ objects, including those that appear later, so
      // nothing has to be registered per device. Sorting them by path is left to the sinks.
      match_ = connection_->addMatch("type='signal',sender='org.bluez'",
                                     [this](sdbus::Message& m) { on_message(m); });
      connect_error_.clear();
    } catch (const sdbus::Error& e) {
      drop_connection(error_text(e));
    }
  }

  void drop_connection(std::string why) {
    const bool had = connection_ != nullptr;
    // Proxies and the match use the connection, so they go before it.
    proxies_.clear();
    match_.reset();
    connection_.reset();
    // The text is shaped like the results of error_text, with a D-Bus error name in front.
    // adapters() recognises this exact beginning and answers with an empty list, so the two must
    // change together.
    connect_error_ = "org.freedesktop.DBus.Error.NoServer: cannot reach the system bus (" + std::move(why) + ")";
    // Sinks hear of a loss only when there was a connection to lose. A plain failure to connect
    // reaches the waiting job through connect_error_ instead.
    if (had) {
      for (auto& sink : sinks()) sink->on_lost();
    }
  }

  std::vector<std::shared_ptr<SignalSink>> sinks() {
    // Strong pointers are gathered under the lock and used after it is released: a sink cannot be
    // destroyed in the middle of its call, and one that subscribes another sink does not deadlock.
    std::lock_guard lk(sinks_mu_);
    std::vector<std::shared_ptr<SignalSink>> out;
    for (auto& w : sinks_) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  void on_message(sdbus::Message& m) {
    BusSignal s{m.getPath(), m.getInterfaceName(), m.getMemberName(), {}, {}, {}, {}, {}};
    try {
      if (s.member == "PropertiesChanged") {
        std::map<std::string, sdbus::Variant> changed;
        // The signal's last part, the names of properties that were invalidated without a new
        // value, is left unread.
        m >> s.changed_interface >> changed;
        s.changed = read_props(changed);
      } else if (s.member == "InterfacesAdded") {
        sdbus::ObjectPath object;
        std::map<std::string, std::map<std::string, sdbus::Variant>> ifaces;
        m >> object >> ifaces;
        s.object = object;
        s.added = read_interfaces(ifaces);
      } else if (s.member == "InterfacesRemoved") {
        sdbus::ObjectPath object;
        m >> object >> s.removed;
        s.object = object;
      }
    } catch (const sdbus::Error&) {
      return;  // not the shape BlueZ sends
    }
    for (auto& sink : sinks()) sink->on_signal(s);
  }

  void run() {
    for (;;) {
      std::deque<Deliverer> jobs;
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        // Taking the whole queue frees mu_ while the jobs run, so post() does not wait for D-Bus
        // work, and a job may itself post another.
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) {
        connect();
        job(connection_.get(), connect_error_);
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (connection_) {
        try {
          // Drained before polling because messages already read from the socket wait inside the
          // library, where poll on the descriptor would not see them.
          while (connection_->processPendingRequest()) {
          }
          // The events to wait for and the timeout change as messages are handled, so they are
          // read afresh before each poll.
          const auto pd = connection_->getEventLoopPollData();
          fds[1] = {pd.fd, pd.events, 0};
          timeout = pd.getPollTimeout();
        } catch (const sdbus::Error& e) {
          drop_connection(error_text(e));
        }
      }
      ::poll(fds, connection_ ? 2 : 1, timeout);
      if (fds[0].revents & POLLIN) {
        // Reading sets the counter back to zero. Left unread, it would make each following poll
        // return at once and the loop spin.
        uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
    proxies_.clear();
    match_.reset();
    connection_.reset();
  }

  const std::optional<std::string> address_;
  const int wake_fd_;
  // Guards jobs_, stop_ and the start of thread_. The sink list has its own mutex, so delivering
  // signals does not hold up post().
  std::mutex mu_;
  std::deque<Deliverer> jobs_;
  bool stop_ = false;
  std::thread thread_;
  std::mutex sinks_mu_;
  std::vector<std::weak_ptr<SignalSink>> sinks_;
  // Bus thread only.
  std::unique_ptr<sdbus::IConnection> connection_;
  sdbus::Slot match_;
  std::string connect_error_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
};

template <class T>
using Deliver = std::function<void(Result<T>)>;

// Issues one call on the bus thread and waits for what `start` delivers, holding no thread.
// `start` gets the bus and a deliverer that may be called from any thread, at most once counts.
template <class T>
asio::awaitable<Result<T>> on_bus(const std::shared_ptr<Bus>& bus, std::function<void(Bus&, Deliver<T>)> start) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;
  // Room for one value lets the bus thread deliver without blocking, even before the coroutine
  // reaches async_receive. deliver holds the channel weakly, so a reply that comes after the
  // waiting coroutine is gone is dropped.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  std::weak_ptr<Channel> weak = channel;
  Deliver<T> deliver = [weak](Result<T> r) {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code(), std::move(r));
  };
  Bus* raw = bus.get();
  bus->post([raw, start = std::move(start), deliver](sdbus::IConnection* connection, const std::string& why) {
    if (!connection) return deliver(fail(why));
    try {
      start(*raw, deliver);
    } catch (const sdbus::Error& e) {
      // A call that cannot even be sent throws here and gets no reply handler, so this delivery is
      // what wakes the waiter.
      deliver(fail(error_text(e)));
    }
  });
  co_return co_await channel->async_receive(asio::use_awaitable);
}

// Fetches BlueZ's whole object tree in one call; callers then pick devices, services or
// characteristics from the snapshot by path and interface. The variants are unpacked inside the
// reply handler, which still runs on the bus thread.
asio::awaitable<Result<Objects>> managed_objects(const std::shared_ptr<Bus>& bus) {
  // Lambdas are named before a co_await: g++ 12 mishandles temporaries inside one.
  std::function<void(Bus&, Deliver<Objects>)> start = [](Bus& b, Deliver<Objects> deliver) {
    b.proxy("/").callMethodAsync("GetManagedObjects").onInterface(kObjectManager).uponReplyInvoke(
        [deliver](const sdbus::Error* e, RawObjects objects) {
          if (e) return deliver(fail(error_text(*e)));
          deliver(read_objects(objects));
        });
  };
  co_return co_await on_bus<Objects>(bus, std::move(start));
}

// A call without a reply value.
asio::awaitable<Status> call_void(const std::shared_ptr<Bus>& bus, std::string path, std::string iface,
                                  std::string method, std::function<void(sdbus::AsyncMethodInvoker&)> args = {}) {
  // Everything is captured by copy because the lambda runs later, on another thread. The arguments
  // must be added before uponReplyInvoke, which sends the call. The delivered bool says no more
  // than that the call succeeded.
  std::function<void(Bus&, Deliver<bool>)> start = [=](Bus& b, Deliver<bool> deliver) {
    auto invoker = b.proxy(path).callMethodAsync(method).onInterface(iface);
    if (args) args(invoker);
    invoker.uponReplyInvoke([deliver](const sdbus::Error* e) {
      if (e) return deliver(fail(error_text(*e)));
      deliver(true);
    });
  };
  auto r = co_await on_bus<bool>(bus, std::move(start));
  if (!r) co_return fail(r.error());
  co_return Status{};
}

asio::awaitable<Result<bool>> get_bool(const std::shared_ptr<Bus>& bus, std::string path, std::string name) {
  std::function<void(Bus&, Deliver<bool>)> start = [=](Bus& b, Deliver<bool> deliver) {
    b.proxy(path)
        .callMethodAsync("Get")
        .onInterface(kProperties)
        .withArguments(std::string(kDeviceIface), name)
        .uponReplyInvoke([deliver](const sdbus::Error* e, sdbus::Variant v) {
          if (e) return deliver(fail(error_text(*e)));
          if (!v.containsValueOfType<bool>()) return deliver(fail("org.bluez.Error.Failed: property has a wrong type"));
          deliver(v.get<bool>());
        });
  };
  co_return co_await on_bus<bool>(bus, std::move(start));
}

// Makes sure the connection (and its signal match) is up before a sink relies on it.
asio::awaitable<Status> bus_ready(const std::shared_ptr<Bus>& bus) {
  // An empty job is enough: run() calls connect() before it, and on_bus turns a missing connection
  // into the error.
  std::function<void(Bus&, Deliver<bool>)> start = [](Bus&, Deliver<bool> deliver) { deliver(true); };
  auto r = co_await on_bus<bool>(bus, std::move(start));
  if (!r) co_return fail(r.error());
  co_return Status{};
}

// Flags without a match here add no bit: "read", "notify" and "reliable-write" together give
// kBleRead | kBleNotify.
uint32_t flag_bits(const std::vector<std::string>& flags) {
  uint32_t bits = 0;
  for (const auto& f : flags) {
    if (f == "read") bits |= kBleRead;
    if (f == "write-without-response") bits |= kBleWriteWithoutResponse;
    if (f == "write") bits |= kBleWrite;
    if (f == "notify") bits |= kBleNotify;
    if (f == "indicate") bits |= kBleIndicate;
  }
  return bits;
}

// Central events of one adapter's devices.
class AdapterEvents final : public BleCentralEvents, public SignalSink {
 public:
  explicit AdapterEvents(std::string adapter) : adapter_(std::move(adapter)) {}
  asio::awaitable<std::optional<BleCentralEvent>> next() override { co_return co_await queue_.next(); }
  std::optional<BleCentralEvent> ready() override { return queue_.try_next(); }

  // For adapter /org/bluez/hci0, a new dev_X object with the device interface gives Discovered, a
  // changed property of that interface gives Updated, and a new service or a changed
  // characteristic below dev_X gives Other with the same id. Signals about the adapter itself or
  // another adapter's devices give nothing.
  void on_signal(const BusSignal& s) override {
    if (s.member == "InterfacesAdded" && is_under(s.object, adapter_) && s.added.contains(kDeviceIface)) {
      const auto& d = s.added.at(kDeviceIface);
      if (d.adapter && *d.adapter != adapter_) return;
      // The Address property wins, in upper case so that it compares equal to an id taken from the
      // path. The path is the fallback when the signal carries no address.
      auto id = d.address ? upper(*d.address) : device_id_from_path(s.object, adapter_).value_or("");
      queue_.push({BleCentralEvent::Kind::Discovered, id, "InterfacesAdded " + s.object});
      return;
    }
    const std::string& about = s.object.empty() ? s.path : s.object;
    auto id = device_id_from_path(about, adapter_);
    if (!id) return;
    const bool device_itself = device_path_of(about, adapter_) == about;
    if (s.member == "PropertiesChanged" && s.changed_interface == kDeviceIface && device_itself) {
      queue_.push({BleCentralEvent::Kind::Updated, *id, "PropertiesChanged " + about});
    } else {
      queue_.push({BleCentralEvent::Kind::Other, *id, s.member + " " + about});
    }
  }
  void on_lost() override { queue_.end(); }

 private:
  std::string adapter_;
  QueuedBleStream<BleCentralEvent> queue_;
};

// Values of the characteristics under one device; ends when the device disconnects or its
// objects go.
class DeviceNotifications final : public BleNotifications, public SignalSink {
 public:
  DeviceNotifications(std::string device, std::map<std::string, std::string> char_uuids)
      : device_(std::move(device)), char_uuids_(std::move(char_uuids)) {}
  asio::awaitable<std::optional<std::vector<uint8_t>>> next() override { co_return co_await queue_.next(); }

  void on_signal(const BusSignal& s) override {
    if (s.member == "PropertiesChanged") {
      // `connected` is an optional, and an empty one does not equal false. A change that leaves
      // Connected out, such as a new signal strength, therefore does not end the stream.
      if (s.path == device_ && s.changed_interface == kDeviceIface && s.changed.connected == false) {
        queue_.end();
      } else if (s.changed_interface == kGattCharIface && s.changed.value && char_uuids_.contains(s.path)) {
        // Values of all the device's characteristics share this one queue, in order of arrival and
        // without the name of their source. char_uuids_ is fixed at construction and here serves
        // as the set of accepted paths.
        queue_.push(*s.changed.value);
      }
    } else if (s.member == "InterfacesRemoved" && (s.object == device_ || char_uuids_.contains(s.object))) {
      queue_.end();
    }
  }
  void on_lost() override { queue_.end(); }

 private:
  std::string device_;
  std::map<std::string, std::string> char_uuids_;  // object path -> uuid
  QueuedBleStream<std::vector<uint8_t>> queue_;
};

// Property changes of one device, for the wait for its services.
class DeviceChanges final : public SignalSink {
 public:
  explicit DeviceChanges(std::string device) : device_(std::move(device)) {}
  void on_signal(const BusSignal& s) override {
    if (s.member == "PropertiesChanged" && s.path == device_ && s.changed_interface == kDeviceIface) {
      if (s.changed.services_resolved == true) queue.push(true);
      if (s.changed.connected == false) queue.push(false);
    } else if (s.member == "InterfacesRemoved" && s.object == device_) {
      queue.push(false);
    }
  }
  void on_lost() override { queue.end(); }
  QueuedBleStream<bool> queue;  // true: resolved; false: gone

 private:
  std::string device_;
};

// A handle on one device object: it keeps the path and the address and asks BlueZ afresh for the
// rest. Creating one sends nothing, so it does not show that the device exists.
class BluezPeripheral final : public BlePeripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, std::string address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)) {}

  std::string id() const override { return address_; }

  asio::awaitable<Result<bool>> is_connected() override { co_return co_await get_bool(bus_, path_, "Connected"); }

  asio::awaitable<Status> disconnect() override { co_return co_await call_void(bus_, path_, kDeviceIface, "Disconnect"); }

  asio::awaitable<Status> connect() override { co_return co_await call_void(bus_, path_, kDeviceIface, "Connect"); }

  asio::awaitable<Status> write(const BleCharacteristic& characteristic, std::vector<uint8_t> data) override {
    // The handle is the BlueZ object path that characteristics() fills in. A characteristic
    // described only by its UUIDs has no object to call.
    if (characteristic.handle.empty()) {
      co_return fail("org.bluez.Error.InvalidArguments: characteristic " + characteristic.uuid + " has no object");
    }
    std::function<void(sdbus::AsyncMethodInvoker&)> args = [data = std::move(data)](sdbus::AsyncMethodInvoker& call) {
      // The type "request" asks for a write with response, so a refusal by the peripheral comes
      // back as an error instead of going unnoticed.
      std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(std::string("request"))}};
      call.withArguments(data, options);
    };
    co_return co_await call_void(bus_, characteristic.handle, kGattCharIface, "WriteValue", std::move(args));
  }

  asio::awaitable<Result<std::optional<BlePeripheralProperties>>> properties() override {
    auto objects = co_await managed_objects(bus_);
    if (!objects) co_return fail(objects.error());
    auto it = objects->find(path_);
    // A device that BlueZ no longer lists is an answer, not a failure: the Result succeeds and
    // holds an empty optional.
    if (it == objects->end() || !it->second.contains(kDeviceIface)) co_return std::optional<BlePeripheralProperties>();
    const auto& d = it->second.at(kDeviceIface);
    BlePeripheralProperties p;
    p.local_name = d.name;
    p.address = d.address ? upper(*d.address) : address_;
    for (const auto& u : d.uuids.value_or(std::vector<std::string>{})) {
      if (auto c = canonical_uuid(u)) p.service_uuids.push_back(*c);
    }
    co_return std::optional<BlePeripheralProperties>(std::move(p));
  }

  asio::awaitable<Status> discover_services() override {
    auto changes = std::make_shared<DeviceChanges>(path_);
    if (auto ready = co_await bus_ready(bus_); !ready) co_return ready;
    // Subscribing comes before the property is read. In the other order, services resolved between
    // the read and the subscription would be missed, and the wait below would have nothing to wake
    // it.
    bus_->subscribe(changes);
    auto resolved = co_await get_bool(bus_, path_, "ServicesResolved");
    if (!resolved) co_return fail(resolved.error());
    while (!*resolved) {
      // One change settles the wait: true leaves the loop, while false (disconnected or removed)
      // or the end of the queue (connection lost) is reported as an error.
      auto change = co_await changes->queue.next();
      if (!change || !*change) co_return fail("org.bluez.Error.NotConnected: device disconnected before its services were resolved");
      resolved = true;
    }
    co_return Status{};
  }

  asio::awaitable<Result<std::vector<BleCharacteristic>>> characteristics() override {
    auto objects = co_await managed_objects(bus_);
    if (!objects) co_return fail(objects.error());
    std::vector<BleCharacteristic> out;
    for (const auto& [path, ifaces] : *objects) {
      if (!is_under(path, path_) || !ifaces.contains(kGattCharIface)) continue;
      const auto& c = ifaces.at(kGattCharIface);
      BleCharacteristic ch;
      // Text that canonical_uuid refuses is kept as BlueZ gave it, so the characteristic is still
      // listed.
      ch.uuid = canonical_uuid(c.uuid.value_or("")).value_or(c.uuid.value_or(""));
      // Service holds an object path, so the service's UUID is looked up in the same snapshot.
      if (c.service) {
        auto svc = objects->find(*c.service);
        if (svc != objects->end() && svc->second.contains(kGattServiceIface)) {
          const auto& u = svc->second.at(kGattServiceIface).uuid.value_or("");
          ch.service_uuid = canonical_uuid(u).value_or(u);
        }
      }
      ch.properties = flag_bits(c.flags.value_or(std::vector<std::string>{}));
      // write() and subscribe() use this path to reach the object. UUIDs would not do, as a device
      // may have two characteristics with the same one.
      ch.handle = path;
      out.push_back(std::move(ch));
    }
    co_return out;
  }

  // The stream is listening before StartNotify is asked for, and is handed to the next
  // notifications(): a phone that answers the first write at once is not missed while the
  // reader gets going.
  asio::awaitable<Status> subscribe(const BleCharacteristic& characteristic) override {
    if (characteristic.handle.empty()) {
      co_return fail("org.bluez.Error.InvalidArguments: characteristic " + characteristic.uuid + " has no object");
    }
    auto stream = co_await listen();
    if (!stream) co_return fail(stream.error());
    auto started = co_await call_void(bus_, characteristic.handle, kGattCharIface, "StartNotify");
    if (started) {
      // Kept only once StartNotify has succeeded. After a failure the local pointer is the
      // stream's last owner, and its subscription ends with this coroutine.
      std::lock_guard lk(mu_);
      subscribed_ = *stream;
    }
    co_return started;
  }

  asio::awaitable<Result<std::shared_ptr<BleNotifications>>> notifications() override {
    std::shared_ptr<DeviceNotifications> subscribed;
    {
      std::lock_guard lk(mu_);
      // Taken and cleared in one step, so a single caller gets the stream that holds the early
      // values. Later calls open a new stream, which starts empty.
      subscribed = std::exchange(subscribed_, nullptr);
    }
    if (subscribed) co_return std::shared_ptr<BleNotifications>(std::move(subscribed));
    auto stream = co_await listen();
    if (!stream) co_return fail(stream.error());
    co_return std::shared_ptr<BleNotifications>(*stream);
  }

 private:
  // A stream of the values of this device's characteristics, fed from now on.
  asio::awaitable<Result<std::shared_ptr<DeviceNotifications>>> listen() {
    // This call also brings the connection up, so the subscription below takes effect at once.
    // Characteristics that appear after the snapshot are not in the map, and their values are
    // passed over.
    auto objects = co_await managed_objects(bus_);
    if (!objects) co_return fail(objects.error());
    std::map<std::string, std::string> uuids;
    for (const auto& [path, ifaces] : *objects) {
      if (!is_under(path, path_) || !ifaces.contains(kGattCharIface)) continue;
      const auto& u = ifaces.at(kGattCharIface).uuid.value_or("");
      uuids[path] = canonical_uuid(u).value_or(u);
    }
    auto stream = std::make_shared<DeviceNotifications>(path_, std::move(uuids));
    bus_->subscribe(stream);
    co_return stream;
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  std::string address_;
  std::mutex mu_;
  std::shared_ptr<DeviceNotifications> subscribed_;  // made by subscribe, taken by notifications
};

// BlueZ allows one discovery per client: the adapter counts the users of its scan in this
// process, so the first start starts it and the last stop stops it.
struct ScanUsers {
  AsyncLock lock;
  int count = 0;  // read and written while `lock` is held
};

class BluezAdapter final : public BleAdapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path, std::shared_ptr<ScanUsers> users)
      : bus_(std::move(bus)), path_(std::move(path)), users_(std::move(users)) {}
  std::string id() const override { return path_.substr(path_.rfind('/') + 1); }

  asio::awaitable<Status> start_scan(std::vector<std::string> service_filter) override {
    auto held = co_await users_->lock.acquire();
    // The lock stays held over the awaits below, so a second starter waits for the first one's
    // outcome. After a success it finds count 1 and joins the running scan, whose filter stays as
    // the first starter set it; after a failure it finds 0 and makes its own attempt.
    if (users_->count > 0) {
      ++users_->count;
      co_return Status{};
    }
    std::function<void(sdbus::AsyncMethodInvoker&)> args = [service_filter](sdbus::AsyncMethodInvoker& call) {
      // "le" keeps classic Bluetooth devices out of the scan. DuplicateData asks BlueZ to go on
      // reporting advertisement data that repeats, rather than once per device.
      std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                   {"DuplicateData", sdbus::Variant(true)}};
      if (!service_filter.empty()) filter["UUIDs"] = sdbus::Variant(service_filter);
      call.withArguments(filter);
    };
    auto filtered = co_await call_void(bus_, path_, kAdapterIface, "SetDiscoveryFilter", std::move(args));
    if (!filtered) co_return filtered;
    auto started = co_await call_void(bus_, path_, kAdapterIface, "StartDiscovery");
    if (!started) co_return started;
    users_->count = 1;
    co_return Status{};
  }

  asio::awaitable<Status> stop_scan() override {
    auto held = co_await users_->lock.acquire();
    // Two starts and two stops take the count through 1, 2, 1 and 0, and only the second stop
    // reaches BlueZ.
    if (users_->count > 1) {
      --users_->count;
      co_return Status{};
    }
    // Cleared before the call, so even when StopDiscovery fails the next start asks BlueZ again
    // instead of joining a scan that may be gone.
    users_->count = 0;
    co_return co_await call_void(bus_, path_, kAdapterIface, "StopDiscovery");
  }

  asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() override {
    auto objects = co_await managed_objects(bus_);
    if (!objects) co_return fail(objects.error());
    std::vector<std::shared_ptr<BlePeripheral>> out;
    for (const auto& [path, ifaces] : *objects) {
      auto it = ifaces.find(kDeviceIface);
      // BlueZ lists the devices of all adapters together. The property is an optional, so a device
      // that names no adapter is skipped as well.
      if (it == ifaces.end() || it->second.adapter != path_) continue;
      auto id = it->second.address ? upper(*it->second.address) : device_id_from_path(path, path_).value_or("");
      out.push_back(std::make_shared<BluezPeripheral>(bus_, path, std::move(id)));
    }
    co_return out;
  }

  asio::awaitable<Result<std::shared_ptr<BleCentralEvents>>> events() override {
    // Without a connection the stream would stay silent, so a failure to connect is reported here
    // rather than by a stream that yields nothing.
    if (auto ready = co_await bus_ready(bus_); !ready) co_return fail(ready.error());
    auto stream = std::make_shared<AdapterEvents>(path_);
    bus_->subscribe(stream);
    co_return std::shared_ptr<BleCentralEvents>(stream);
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
  std::shared_ptr<ScanUsers> users_;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(std::optional<std::string> address) : bus_(std::make_shared<Bus>(std::move(address))) {}

  asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override {
    using List = std::vector<std::shared_ptr<BleAdapter>>;
    std::function<void(Bus&, Deliver<Objects>)> start = [](Bus& b, Deliver<Objects> deliver) {
      b.proxy("/").callMethodAsync("GetManagedObjects").onInterface(kObjectManager).uponReplyInvoke(
          [deliver](const sdbus::Error* e, RawObjects objects) {
            // The error's name is tested here, before it is flattened into text, which is why this
            // does not go through managed_objects. A bus without BlueZ then yields an empty list
            // of adapters instead of an error.
            if (e && means_no_bluetooth(e->getName())) return deliver(Objects{});
            if (e) return deliver(fail(error_text(*e)));
            deliver(read_objects(objects));
          });
    };
    auto objects = co_await on_bus<Objects>(bus_, std::move(start));
    if (!objects) {
      // No system bus: no Bluetooth either.
      if (objects.error().starts_with("org.freedesktop.DBus.Error.NoServer: cannot reach")) co_return List{};
      co_return fail(objects.error());
    }
    List out;
    for (const auto& [path, ifaces] : *objects) {
      if (ifaces.contains(kAdapterIface)) out.push_back(std::make_shared<BluezAdapter>(bus_, path, users(path)));
    }
    co_return out;
  }

  const std::shared_ptr<Bus>& bus() const { return bus_; }

 private:
  std::shared_ptr<ScanUsers> users(const std::string& adapter) {
    // adapters() makes new adapter objects at each call, so the scan counts live here, by object
    // path. Were they kept in the adapter objects, two for hci0 would count apart, and a stop on
    // one could end the scan the other still uses.
    std::lock_guard lk(mu_);
    auto& slot = users_[adapter];
    if (!slot) slot = std::make_shared<ScanUsers>();
    return slot;
  }

  std::shared_ptr<Bus> bus_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ScanUsers>> users_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  // Dashes are dropped wherever they stand, and short forms are filled up from the Bluetooth base
  // UUID: "180D" becomes 0000180d and then 0000180d-0000-1000-8000-00805f9b34fb. Any other
  // character that is not a hex digit, or a length other than 4, 8 or 32 digits, gives none.
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (hex_value(c) < 0) return std::nullopt;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() == 4) hex = "0000" + hex;
  if (hex.size() == 8) hex += "00001000800000805f9b34fb";
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::shared_ptr<BleCentral> make_bluez_central(std::optional<std::string> bus_address) {
  return std::make_shared<BluezCentral>(std::move(bus_address));
}

std::shared_ptr<BlePeripheral> bluez_peripheral(const std::shared_ptr<BleCentral>& central, std::string object_path,
                                                std::string address) {
  // Only a central from make_bluez_central has a Bus to share; another kind gives null. The path
  // is taken as given, and a wrong one shows up only in later calls.
  auto bluez = std::dynamic_pointer_cast<BluezCentral>(central);
  if (!bluez) return nullptr;
  return std::make_shared<BluezPeripheral>(bluez->bus(), std::move(object_path), std::move(address));
}

}  // namespace nimbet::platform
