#include "platform/linux/ble_central_bluez.h"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

namespace nimbet::platform {

namespace asio = boost::asio;

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kGattCharIface = "org.bluez.GattCharacteristic1";

using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;

// What a failed call says, in the words a user can act on.
std::string call_error(const sdbus::Error& e) {
  const std::string& name = e.getName();
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return "Bluetooth service not available: BlueZ (org.bluez) is not running on the system bus";
  }
  return "bluetooth: " + name + ": " + e.getMessage();
}

// One bus connection with its event-loop thread, made when first needed.
class Bus {
 public:
  explicit Bus(std::optional<std::string> address) : address_(std::move(address)) {}
  ~Bus() {
    std::lock_guard lk(mu_);
    if (connection_) connection_->leaveEventLoop();
  }

  Result<sdbus::IConnection*> connection() {
    std::lock_guard lk(mu_);
    if (connection_) return connection_.get();
    try {
      connection_ = address_ ? sdbus::createSessionBusConnectionWithAddress(*address_) : sdbus::createSystemBusConnection();
      connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
      connection_.reset();
      return fail("Bluetooth not available: cannot reach the system bus (" + e.getMessage() + ")");
    }
    return connection_.get();
  }

 private:
  std::mutex mu_;
  std::optional<std::string> address_;
  std::unique_ptr<sdbus::IConnection> connection_;
};

// Sends one method call and waits for its reply without blocking a thread. `start` issues
// the call with the reply callback it is given; it runs before the first suspension, so it
// may refer to the caller's locals.
template <class T, class Start>
asio::awaitable<Result<T>> await_reply(Start start) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  std::weak_ptr<Channel> weak = channel;
  auto deliver = [weak](Result<T> r) {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code(), std::move(r));
  };
  try {
    start(deliver);
  } catch (const sdbus::Error& e) {
    co_return fail(call_error(e));
  }
  co_return co_await channel->async_receive(asio::use_awaitable);
}

// Proxies bound to the shared connection, one per object path, kept by their owner for its
// life: a proxy must outlive the calls it has pending, and its callbacks must not own it.
class Proxies {
 public:
  explicit Proxies(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  Result<sdbus::IProxy*> at(const std::string& path) {
    std::lock_guard lk(mu_);
    if (auto it = proxies_.find(path); it != proxies_.end()) return it->second.get();
    auto connection = bus_->connection();
    if (!connection) return fail(connection.error());
    try {
      auto& slot = proxies_[path];
      slot = sdbus::createProxy(**connection, kBluez, path);
      return slot.get();
    } catch (const sdbus::Error& e) {
      proxies_.erase(path);
      return fail(call_error(e));
    }
  }
  const std::shared_ptr<Bus>& bus() const { return bus_; }

 private:
  std::shared_ptr<Bus> bus_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
};

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class BluezAdapter final : public BleAdapter {
 public:
  explicit BluezAdapter(std::string path) : path_(std::move(path)) {}
  std::string id() const override { return last_component(path_); }

 private:
  std::string path_;
};

class BluezPeripheral final : public BlePeripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, std::string address)
      : proxies_(std::move(bus)), path_(std::move(path)), address_(std::move(address)) {}

  std::string id() const override { return address_; }
  ~BluezPeripheral() override = default;

  asio::awaitable<Result<bool>> is_connected() override {
    auto proxy = proxies_.at(path_);
    if (!proxy) co_return fail(proxy.error());
    auto* p = *proxy;
    co_return co_await await_reply<bool>([p](auto deliver) {
      p->callMethodAsync("Get")
          .onInterface(kProperties)
          .withArguments(std::string(kDeviceIface), std::string("Connected"))
          .uponReplyInvoke([deliver](const sdbus::Error* e, sdbus::Variant v) {
            if (e) return deliver(fail(call_error(*e)));
            try {
              deliver(v.get<bool>());
            } catch (const sdbus::Error& bad) {
              deliver(fail(call_error(bad)));
            }
          });
    });
  }

  asio::awaitable<Status> disconnect() override {
    auto proxy = proxies_.at(path_);
    if (!proxy) co_return fail(proxy.error());
    auto* p = *proxy;
    auto r = co_await await_reply<bool>([p](auto deliver) {
      p->callMethodAsync("Disconnect").onInterface(kDeviceIface).uponReplyInvoke([deliver](const sdbus::Error* e) {
        if (e) return deliver(fail(call_error(*e)));
        deliver(true);
      });
    });
    if (!r) co_return fail(r.error());
    co_return Status{};
  }

  asio::awaitable<Status> write(const BleCharacteristic& characteristic, std::vector<uint8_t> data) override {
    if (characteristic.handle.empty()) co_return fail("bluetooth: characteristic " + characteristic.uuid + " has no object");
    auto proxy = proxies_.at(characteristic.handle);
    if (!proxy) co_return fail(proxy.error());
    auto* p = *proxy;
    auto r = co_await await_reply<bool>([p, &data](auto deliver) {
      std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(std::string("request"))}};
      p->callMethodAsync("WriteValue")
          .onInterface(kGattCharIface)
          .withArguments(data, options)
          .uponReplyInvoke([deliver](const sdbus::Error* e) {
            if (e) return deliver(fail(call_error(*e)));
            deliver(true);
          });
    });
    if (!r) co_return fail(r.error());
    co_return Status{};
  }

 private:
  Proxies proxies_;
  std::string path_;
  std::string address_;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(std::optional<std::string> address) : proxies_(std::make_shared<Bus>(std::move(address))) {}

  asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override {
    auto proxy = proxies_.at("/");
    if (!proxy) co_return fail(proxy.error());
    auto* p = *proxy;
    auto objects = co_await await_reply<ManagedObjects>([p](auto deliver) {
      p->callMethodAsync("GetManagedObjects")
          .onInterface(kObjectManager)
          .uponReplyInvoke([deliver](const sdbus::Error* e, ManagedObjects objs) {
            if (e) return deliver(fail(call_error(*e)));
            deliver(std::move(objs));
          });
    });
    if (!objects) co_return fail(objects.error());
    std::vector<std::shared_ptr<BleAdapter>> out;
    for (const auto& [path, interfaces] : *objects) {
      if (interfaces.contains(kAdapterIface)) out.push_back(std::make_shared<BluezAdapter>(path));
    }
    co_return out;
  }

  const std::shared_ptr<Bus>& bus() const { return proxies_.bus(); }

 private:
  Proxies proxies_;
};

}  // namespace

std::shared_ptr<BleCentral> make_bluez_central(std::optional<std::string> bus_address) {
  return std::make_shared<BluezCentral>(std::move(bus_address));
}

std::shared_ptr<BlePeripheral> bluez_peripheral(const std::shared_ptr<BleCentral>& central, std::string object_path,
                                                std::string address) {
  auto bluez = std::dynamic_pointer_cast<BluezCentral>(central);
  if (!bluez) return nullptr;
  return std::make_shared<BluezPeripheral>(bluez->bus(), std::move(object_path), std::move(address));
}

}  // namespace nimbet::platform
