/*
 * Carries out the UI's commands on phones and turns their outcomes into replies. Each command body
 * fetches its shared objects through shared, calls the coroutine that does the work and passes an
 * error on as the reply. The work on the saved list happens under the store's lock, which is
 * released before the reconnect targets or the link are touched, so a slow peripheral does not
 * hold up other users of the list. Connecting first claims the Scanning state and saves the phone
 * only after the link has been checked.
 */
#include "ble/ble_device_commands.h"

#include <nlohmann/json.hpp>

#include "app/activity_log.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_scan.h"
#include "ble/ble_targets.h"
#include "ble/pairing.h"
#include "core/time_limit.h"

namespace nimbet::ble {

namespace asio = boost::asio;

namespace {

// Takes the handle by value, so the coroutine's frame keeps the peripheral alive for as long as
// the call lasts.
asio::awaitable<Result<std::optional<platform::BlePeripheralProperties>>> read_properties(
    std::shared_ptr<platform::BlePeripheral> p) {
  co_return co_await p->properties();
}

// What connect_device saves about a phone, gathered by find_scanned.
struct NameAndAddress {
  std::string name;
  std::string address;
};

// Steps up to the connect flow; the claim (Scanning) is already held.
asio::awaitable<Result<std::pair<std::shared_ptr<platform::BlePeripheral>, NameAndAddress>>> find_scanned(
    BleManager& ble, const ConnectRoutines& routines, std::string device_id) {
  auto adapter = co_await routines.first_adapter(ble);
  if (!adapter) co_return fail(adapter.error());
  // No scan starts here: the id must match a peripheral the adapter already knows.
  auto known = co_await (*adapter)->peripherals();
  if (!known) co_return fail(known.error());
  std::shared_ptr<platform::BlePeripheral> peripheral;
  for (const auto& p : *known) {
    if (p->id() == device_id) {
      peripheral = p;
      break;
    }
  }
  if (!peripheral) co_return fail("Device not found \u2014 try scanning again");
  auto props = co_await within(ble.timer(), kDevicePropertiesLimit, read_properties(peripheral));
  // The answer has three layers: the outer one is empty when time ran out, the next holds the
  // call's own error, and the innermost is empty when the peripheral has no properties.
  if (!props) co_return fail("device properties timed out");
  if (!*props) co_return fail(props->error());
  // Missing properties are not an error. The phone then goes by "Unknown" and its scan id; with
  // properties but no local name, only the address is replaced.
  NameAndAddress who{"Unknown", device_id};
  if (const auto& p = **props) {
    if (p->local_name) who.name = *p->local_name;
    who.address = p->address;
  }
  co_return std::pair{peripheral, who};
}

// Finds the application's T by type. The field name serves the error text alone, together with the
// command's name.
template <class T>
Result<std::shared_ptr<T>> shared(const app::Invocation& call, std::string_view field) {
  auto object = call.app.try_state<T>();
  if (!object) return fail(app::state_not_managed(field, call.cmd));
  return object;
}

}  // namespace

asio::awaitable<std::vector<SavedDevice>> saved_devices(SharedDeviceStore& store) {
  std::vector<SavedDevice> copy;
  {
    auto held = co_await store.lock.acquire();
    copy = store.store.devices;
  }
  // The merge works on the copy after the lock is released, so it neither blocks others nor alters
  // the stored list.
  co_return list_saved_devices(std::move(copy));
}

asio::awaitable<void> set_auto_connect(BleManager& ble, SharedDeviceStore& store, std::string address,
                                       bool enabled) {
  std::vector<std::string> targets;
  {
    auto held = co_await store.lock.acquire();
    auto& list = store.store.devices;
    auto it = std::find_if(list.begin(), list.end(), [&](const SavedDevice& d) { return d.address == address; });
    if (it != list.end()) {
      it->auto_connect = enabled;
      save_device_store(store.store);
    }
    // Taken under the same lock as the change, so the targets match the list just edited.
    targets = auto_connect_addresses(list);
  }
  co_await set_reconnect_targets(ble, std::move(targets));
}

asio::awaitable<Status> forget_device(BleManager& ble, SharedDeviceStore& store, std::string address) {
  std::vector<std::string> targets;
  {
    auto held = co_await store.lock.acquire();
    std::erase_if(store.store.devices, [&](const SavedDevice& d) { return d.address == address; });
    save_device_store(store.store);
    // Built after the erase, so the forgotten address is not among the targets.
    targets = auto_connect_addresses(store.store.devices);
  }
  co_await set_reconnect_targets(ble, std::move(targets));
  // The call takes no address: the secret is cleared even when the address matched no saved
  // device. On failure the list and file are already changed, while the link has not been touched.
  if (auto cleared = ble.pairing()->clear_pairing_secret(); !cleared) {
    co_return fail("clear pairing: " + cleared.error().text());
  }
  ble.pairing()->cancel_pending_pairing();
  co_return co_await disconnect_link(ble);
}

// Goes through claim, lookup, connect flow, link check and save in that order; each step relies on
// the one before it.
asio::awaitable<Status> connect_device(app::AppHandle& app, BleManager& ble, SharedDeviceStore& store,
                                       const ConnectRoutines& routines, std::string device_id) {
  auto failed = [&](const std::string& e) -> Status {
    app::push_log(app, "error", "ble", "Connect failed: " + e);
    return fail(e);
  };
  // The claim keeps a reconnect attempt or a second connect from starting while the
  // properties are read.
  const BleState found = claim_scanning(ble);
  // claim_scanning returns the state it found, so Disconnected means the claim succeeded and any
  // other value means nothing was changed.
  if (found == BleState::Connected) co_return failed("Already connected");
  if (found != BleState::Disconnected) co_return failed(connection_in_progress(found));
  auto target = co_await find_scanned(ble, routines, device_id);
  if (!target) {
    // The state may have moved on during the lookup's waits. The claim is given back only if it
    // still stands, so a newer state is not overwritten.
    if (ble.state() == BleState::Scanning) set_ble_state(ble, BleState::Disconnected);
    co_return failed(target.error());
  }
  auto& [peripheral, who] = *target;
  if (auto connected = co_await routines.run_connect_flow(ble, peripheral); !connected) {
    co_return failed(connected.error());
  }
  // Runs before the link check, so the address is handed over even if the link turns out to be
  // gone.
  remember_reconnect_target(ble, who.address);
  // A finished flow does not prove the link is still up. This asks the peripheral itself, and a
  // phone whose link has dropped is not saved.
  const BleState now = co_await check_link_status(ble);
  if (now != BleState::Connected) {
    co_return fail("Connect did not complete (" + std::string(ble_state_debug_name(now)) + ")");
  }
  {
    // The lock also covers the file write inside remember_device.
    auto held = co_await store.lock.acquire();
    remember_device(store.store, who.name, who.address, unix_seconds(ble.clock()));
  }
  app::push_log(app, "info", "ble", "Connected");
  co_return Status{};
}

asio::awaitable<app::Reply> ble_saved_devices_body(app::Invocation& call) {
  auto store = shared<SharedDeviceStore>(call, "store");
  if (!store) co_return fail(store.error());
  // Starts as an explicit array because a default JSON value is null; with no devices the reply is
  // then [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : co_await saved_devices(**store)) {
    list.push_back({{"name", d.name},
                    {"address", d.address},
                    {"auto_connect", d.auto_connect},
                    {"last_connected", d.last_connected}});
  }
  co_return app::reply_json(list);
}

asio::awaitable<app::Reply> ble_set_auto_connect_body(app::Invocation& call) {
  auto store = shared<SharedDeviceStore>(call, "store");
  if (!store) co_return fail(store.error());
  auto ble = shared<BleManager>(call, "state");
  if (!ble) co_return fail(ble.error());
  // No outcome comes back, so an address that is not in the list also gets the null reply.
  co_await set_auto_connect(**ble, **store, call.args.text("address"), call.args.boolean("enabled"));
  co_return app::reply_null();
}

asio::awaitable<app::Reply> ble_forget_device_body(app::Invocation& call) {
  auto store = shared<SharedDeviceStore>(call, "store");
  if (!store) co_return fail(store.error());
  auto ble = shared<BleManager>(call, "state");
  if (!ble) co_return fail(ble.error());
  auto forgotten = co_await forget_device(**ble, **store, call.args.text("address"));
  if (!forgotten) co_return fail(forgotten.error());
  co_return app::reply_null();
}

namespace {

// Coroutines take the routines by value: the frame keeps its own copy.
asio::awaitable<app::Reply> scan_reply(app::Invocation& call, ConnectRoutines routines) {
  auto ble = shared<BleManager>(call, "state");
  if (!ble) co_return fail(ble.error());
  auto found = co_await ble_scan(**ble, routines, call.args.u64("duration"));
  if (!found) co_return fail(found.error());
  co_return scan_devices_json(*found);
}

asio::awaitable<app::Reply> connect_device_reply(app::Invocation& call, ConnectRoutines routines) {
  auto ble = shared<BleManager>(call, "ble");
  if (!ble) co_return fail(ble.error());
  auto store = shared<SharedDeviceStore>(call, "store");
  if (!store) co_return fail(store.error());
  auto connected = co_await connect_device(call.app, **ble, **store, routines, call.args.text("deviceId"));
  if (!connected) co_return fail(connected.error());
  co_return app::reply_null();
}

}  // namespace

app::CoroutineBody ble_scan_body(ConnectRoutines routines) {
  // The lambda is not a coroutine itself. It passes a copy of the routines into scan_reply's
  // frame, so the running command does not depend on the lambda's capture staying alive.
  return [routines](app::Invocation& call) { return scan_reply(call, routines); };
}

app::CoroutineBody ble_connect_device_body(ConnectRoutines routines) {
  return [routines](app::Invocation& call) { return connect_device_reply(call, routines); };
}

}  // namespace nimbet::ble
