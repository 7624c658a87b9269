// The BlueZ central against the packaged BlueZ mock on a private bus, and without BlueZ.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/child_process.h"
#include "fakes/private_bluez.h"
#include "fakes/temp_dir.h"
#include "platform/ble_central.h"
#include "platform/linux/ble_central_bluez.h"

using namespace nimbet;
using namespace nimbet::platform;
using test::PrivateBluez;

namespace {

// These are in lower case because the central reports UUIDs that way, whatever case BlueZ gives;
// the comparisons below rely on it.
constexpr const char* kNus = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kRx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kTx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

// One runtime for a test: streams stay bound to it between waits.
struct Runner {
  boost::asio::io_context io;
  // The value, or none when it has not come within `limit` (it returns as soon as it does).
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The result is shared with the completion handler because the wait may give up first. A
    // coroutine that finishes during a later run then still writes to live memory.
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(aw), [out](std::exception_ptr e, T v) {
      // An exception leaves the result empty, so the caller sees the same "no answer" as for a
      // time-out.
      if (!e) out->emplace(std::move(v));
    });
    // An io_context that ran out of work stays stopped, and without a restart the loop would run
    // no handlers on the next call.
    io.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!out->has_value() && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
    return std::move(*out);
  }
  template <class T>
  T must(boost::asio::awaitable<Result<T>> aw) {
    auto r = run(std::move(aw));
    EXPECT_TRUE(r.has_value()) << "no answer";
    // A failure is recorded and a default value returned, since the fatal ASSERT macros cannot be
    // used in a function that returns a value. Callers check the value before they use it.
    if (!r) return T();
    EXPECT_TRUE(r->has_value()) << r->error();
    return r->has_value() ? std::move(**r) : T();
  }
  void must(boost::asio::awaitable<Status> aw) {
    auto r = run(std::move(aw));
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_TRUE(*r) << r->error();
  }
};

// The mock is started on the first call and shared by the tests, so state left by one test has to
// be cleared before the next.
PrivateBluez& bluez() {
  static PrivateBluez instance;  // once per test program
  return instance;
}

class BluezCentral : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bluez().ready()) GTEST_SKIP() << bluez().why_not();
    // The reset comes before the new central is made, so the central starts from a bus without the
    // adapters and recorded calls of an earlier test.
    bluez().reset();
    central = make_bluez_central(bluez().address());
  }
  // Returns null when there is no adapter, so a test asserts on the result before it goes on.
  std::shared_ptr<BleAdapter> only_adapter() {
    auto adapters = runner.must(central->adapters());
    EXPECT_EQ(adapters.size(), 1u);
    return adapters.empty() ? nullptr : adapters[0];
  }
  // Declared before central, so it is destroyed after it: the io_context outlives the fixture's
  // own hold on the central.
  Runner runner;
  std::shared_ptr<BleCentral> central;
};

std::string text(const sdbus::Variant& v) { return v.get<std::string>(); }

}  // namespace

TEST(BluezCentralWithoutBluez, NoBusOrNoServiceMeansNoAdapter) {
  Runner runner;
  // An unreachable bus must give a successful empty list; an error would be recorded as a failure
  // by must().
  auto none = runner.must(make_bluez_central("unix:path=/nonexistent/nimbet-test-bus")->adapters());
  EXPECT_TRUE(none.empty());

  test::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "bus").string();
  test::Child daemon({.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                               "--address=" + address}});
  // The daemon prints its address once it listens, so waiting for that line keeps the central from
  // connecting too early. This time the bus answers, but no BlueZ has been started on it.
  if (!daemon.wait_for_line("unix:path=")) GTEST_SKIP() << "dbus-daemon did not start";
  EXPECT_TRUE(runner.must(make_bluez_central(address)->adapters()).empty());
}

TEST_F(BluezCentral, ListsAdaptersInPathOrder) {
  EXPECT_TRUE(runner.must(central->adapters()).empty());
  // Added in reverse, so that the expected order cannot come from the order of insertion.
  bluez().add_adapter("hci1");
  bluez().add_adapter("hci0");
  auto adapters = runner.must(central->adapters());
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0]->id(), "hci0");
  EXPECT_EQ(adapters[1]->id(), "hci1");
}

TEST_F(BluezCentral, TheAdapterCountsItsScanUsers) {
  const auto path = bluez().add_adapter("hci0");
  auto adapter = only_adapter();
  ASSERT_TRUE(adapter);
  runner.must(adapter->start_scan({}));
  // The user count goes to 2, while BlueZ still sees one filter call and one StartDiscovery. The
  // stops below take it to 1, which sends nothing, and then to 0, which sends StopDiscovery.
  runner.must(adapter->start_scan({}));  // a second user: no second discovery
  auto filters = bluez().method_calls(path, "SetDiscoveryFilter");
  ASSERT_EQ(filters.size(), 1u);
  // The first index picks the call and the second its argument, here the dictionary of filter
  // options.
  auto filter = filters[0][0].get<std::map<std::string, sdbus::Variant>>();
  // With no services asked for, the UUIDs key is left out altogether instead of being sent as an
  // empty list.
  EXPECT_EQ(filter.size(), 2u);
  EXPECT_EQ(text(filter.at("Transport")), "le");
  EXPECT_EQ(filter.at("DuplicateData").get<bool>(), true);
  EXPECT_EQ(bluez().method_calls(path, "StartDiscovery").size(), 1u);

  runner.must(adapter->stop_scan());
  EXPECT_TRUE(bluez().method_calls(path, "StopDiscovery").empty());  // one user is left
  runner.must(adapter->stop_scan());
  EXPECT_EQ(bluez().method_calls(path, "StopDiscovery").size(), 1u);

  // A service filter is passed on; the count starts again.
  runner.must(adapter->start_scan({kNus}));
  filters = bluez().method_calls(path, "SetDiscoveryFilter");
  // The mock's record of calls keeps growing, so the new filter is the second entry.
  ASSERT_EQ(filters.size(), 2u);
  filter = filters[1][0].get<std::map<std::string, sdbus::Variant>>();
  EXPECT_EQ(filter.at("UUIDs").get<std::vector<std::string>>(), std::vector<std::string>{kNus});
  EXPECT_EQ(bluez().method_calls(path, "StartDiscovery").size(), 2u);
}

TEST_F(BluezCentral, DevicesArriveAsEventsAndShowTheirProperties) {
  bluez().add_adapter("hci0");
  bluez().add_adapter("hci1");
  auto adapters = runner.must(central->adapters());
  ASSERT_EQ(adapters.size(), 2u);
  // The stream is opened before the scan and before any device is added, so that the first
  // discovery cannot be missed.
  auto events = runner.must(adapters[0]->events());
  ASSERT_TRUE(events);
  runner.must(adapters[0]->start_scan({}));

  bluez().add_device("hci1", "11:22:33:44:55:66", "Elsewhere");  // another adapter's: not ours
  const auto phone = bluez().add_device("hci0", "aa:bb:cc:dd:ee:01", "Nimbet Phone");
  // The device on hci1 was added first. Had it not been filtered out, it would be the event read
  // here.
  auto discovered = runner.run(events->next());
  ASSERT_TRUE(discovered && *discovered);
  EXPECT_EQ((*discovered)->kind, BleCentralEvent::Kind::Discovered);
  // The address was added in lower case, but the id comes back in upper case.
  EXPECT_EQ((*discovered)->id, "AA:BB:CC:DD:EE:01");

  bluez().update_properties(phone, "org.bluez.Device1",
                            {{"UUIDs", sdbus::Variant(std::vector<std::string>{"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "180f"})}});
  auto updated = runner.run(events->next());
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->kind, BleCentralEvent::Kind::Updated);
  EXPECT_EQ((*updated)->id, "AA:BB:CC:DD:EE:01");

  // A device without a name, added straight to the object tree.
  bluez().add_object("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_00", "org.bluez.Device1",
                     {{"Address", sdbus::Variant(std::string("AA:BB:CC:DD:EE:00"))},
                      {"Alias", sdbus::Variant(std::string("AA-BB-CC-DD-EE-00"))},
                      {"Adapter", sdbus::Variant(sdbus::ObjectPath("/org/bluez/hci0"))},
                      {"UUIDs", sdbus::Variant(std::vector<std::string>{kNus})}});

  auto known = runner.must(adapters[0]->peripherals());
  // The unnamed device was added last but comes first, because its path ends in 00 and the other's
  // in 01.
  ASSERT_EQ(known.size(), 2u);  // path order, this adapter's only
  EXPECT_EQ(known[0]->id(), "AA:BB:CC:DD:EE:00");
  EXPECT_EQ(known[1]->id(), "AA:BB:CC:DD:EE:01");
  auto unnamed = runner.must(known[0]->properties());
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->local_name, std::nullopt);  // the alias is not a name
  auto named = runner.must(known[1]->properties());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->local_name, "Nimbet Phone");
  EXPECT_EQ(named->address, "AA:BB:CC:DD:EE:01");
  // Both UUIDs come back in full lower-case form: the upper-case one is lowered, and 180f is
  // padded to 0000180f and completed with the Bluetooth base UUID.
  EXPECT_EQ(named->service_uuids,
            (std::vector<std::string>{kNus, "0000180f-0000-1000-8000-00805f9b34fb"}));

  // A device that has gone has no properties.
  auto gone = bluez_peripheral(central, "/org/bluez/hci0/dev_00_00_00_00_00_09", "00:00:00:00:00:09");
  auto none = runner.must(gone->properties());
  // No object exists at this path. The lookup still succeeds, as must() checks, and the properties
  // inside are empty.
  EXPECT_FALSE(none.has_value());
}

TEST_F(BluezCentral, ConnectsWaitsForServicesAndTalksGatt) {
  bluez().add_adapter("hci0");
  const auto dev = bluez().add_device("hci0", "AA:BB:CC:DD:EE:01", "Nimbet Phone");
  // The service path lies under the device and the characteristic paths under the service, as in
  // BlueZ's own object tree.
  const auto svc = dev + "/service0010";
  const auto rx = svc + "/char0011";
  const auto tx = svc + "/char0013";
  bluez().add_object(svc, "org.bluez.GattService1",
                     {{"UUID", sdbus::Variant(std::string(kNus))}, {"Device", sdbus::Variant(sdbus::ObjectPath(dev))},
                      {"Primary", sdbus::Variant(true)}});
  // The last list declares the methods the mock answers: WriteValue takes the bytes and a
  // dictionary of options, and returns nothing.
  bluez().add_object(rx, "org.bluez.GattCharacteristic1",
                     {{"UUID", sdbus::Variant(std::string(kRx))}, {"Service", sdbus::Variant(sdbus::ObjectPath(svc))},
                      {"Flags", sdbus::Variant(std::vector<std::string>{"write", "write-without-response"})}},
                     {{"WriteValue", "aya{sv}", "", ""}});
  bluez().add_object(tx, "org.bluez.GattCharacteristic1",
                     {{"UUID", sdbus::Variant(std::string(kTx))}, {"Service", sdbus::Variant(sdbus::ObjectPath(svc))},
                      {"Flags", sdbus::Variant(std::vector<std::string>{"notify"})},
                      {"Value", sdbus::Variant(std::vector<uint8_t>{})}},
                     {{"StartNotify", "", "", ""}, {"StopNotify", "", "", ""}});

  auto adapter = only_adapter();
  ASSERT_TRUE(adapter);
  auto known = runner.must(adapter->peripherals());
  ASSERT_EQ(known.size(), 1u);
  auto phone = known[0];

  runner.must(phone->connect());
  EXPECT_EQ(bluez().method_calls(dev, "Connect").size(), 1u);
  // The mock leaves Connected and ServicesResolved to the test; the wait ends on the change.
  auto resolving = std::make_shared<std::optional<Status>>();
  // Started without Runner::run, which would block this thread until an answer came, while the
  // answer depends on the property change made next. The coroutine makes progress only once the
  // loop below drives the io_context.
  boost::asio::co_spawn(runner.io, phone->discover_services(), [resolving](std::exception_ptr, Status s) {
    *resolving = s;
  });
  bluez().update_properties(dev, "org.bluez.Device1",
                            {{"Connected", sdbus::Variant(true)}, {"ServicesResolved", sdbus::Variant(true)}});
  runner.io.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!resolving->has_value() && std::chrono::steady_clock::now() < until) {
    runner.io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(resolving->has_value());
  EXPECT_TRUE(**resolving) << (*resolving)->error();
  EXPECT_EQ(runner.must(phone->is_connected()), true);

  auto chars = runner.must(phone->characteristics());
  ASSERT_EQ(chars.size(), 2u);
  // BlueZ's flag names become bits, so "write" and "write-without-response" set two of them. The
  // last field keeps the object path, which tells later calls where to go.
  EXPECT_EQ(chars[0], (BleCharacteristic{kRx, kNus, kBleWrite | kBleWriteWithoutResponse, rx}));
  EXPECT_EQ(chars[1], (BleCharacteristic{kTx, kNus, kBleNotify, tx}));

  runner.must(phone->subscribe(chars[1]));
  EXPECT_EQ(bluez().method_calls(tx, "StartNotify").size(), 1u);
  auto stream = runner.must(phone->notifications());
  ASSERT_TRUE(stream);
  // BlueZ delivers a notification as a change of the Value property. The zero bytes at both ends
  // must arrive too, so the data cannot be handled as zero-terminated text.
  bluez().update_properties(tx, "org.bluez.GattCharacteristic1",
                            {{"Value", sdbus::Variant(std::vector<uint8_t>{0, 1, 5, 0})}});
  auto note = runner.run(stream->next());
  ASSERT_TRUE(note && *note);
  EXPECT_EQ(**note, (std::vector<uint8_t>{0, 1, 5, 0}));

  runner.must(phone->write(chars[0], {1, 2, 3}));
  auto writes = bluez().method_calls(rx, "WriteValue");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0][0].get<std::vector<uint8_t>>(), (std::vector<uint8_t>{1, 2, 3}));
  auto options = writes[0][1].get<std::map<std::string, sdbus::Variant>>();
  // This characteristic allows both kinds of write, and the one chosen is the write with a
  // response.
  EXPECT_EQ(text(options.at("type")), "request");

  runner.must(phone->disconnect());
  EXPECT_EQ(bluez().method_calls(dev, "Disconnect").size(), 1u);
  // The mock announces Connected false: the notification stream ends.
  auto end = runner.run(stream->next());
  // The outer optional says that the stream answered in time; the empty inner one is the end of
  // the stream. A time-out would leave the outer one empty instead.
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // BlueZ's errors pass through with their names.
  auto again = runner.run(phone->disconnect());
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error(), "org.bluez.Error.NotConnected: Not Connected");
}

TEST(BluezUuids, ShortAndLongFormsAreCompared) {
  EXPECT_EQ(canonical_uuid("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"), kNus);
  EXPECT_EQ(canonical_uuid("180f"), "0000180f-0000-1000-8000-00805f9b34fb");
  // Eight digits need only the base suffix and lower case, while the four digits above are first
  // padded with zeros to eight.
  EXPECT_EQ(canonical_uuid("0000180F"), "0000180f-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(canonical_uuid("not-a-uuid"), std::nullopt);
  // Seven digits match neither short form, so the text is refused and not padded.
  EXPECT_EQ(canonical_uuid("6e40000"), std::nullopt);
}
