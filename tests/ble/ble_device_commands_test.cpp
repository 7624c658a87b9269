// The saved-device commands, the discovery scan and the scanned-device connect, over the fake
// central on the manual timer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app_handle.h"
#include "ble/ble_device_commands.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_scan.h"
#include "ble/ble_targets.h"
#include "ble/pairing.h"
#include "core/event_sink.h"
#include "core/files.h"
#include "link_rig.h"
#include "program/ble_routines.h"

using namespace nimbet;
using namespace std::chrono_literals;
using ble::BleState;
using platform::FakeBlePeripheral;
using platform::BlePeripheralProperties;
namespace fs = std::filesystem;

namespace {

// A peripheral offering this service counts as a phone in the scan even when it has no name.
constexpr const char* kNus = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";

// Everything one test needs, built afresh for each. The order of the members matters: app is built
// from events and dir, and both the base's link and dir must exist before it. The connect routine
// captures this, so a rig must stay where it was built.
struct Rig : test::LinkRig {
  test::TempDir dir;
  RecordingEventSink events;
  app::AppHandle app{events, link.own_clock, dir.path(), dir.path() / ".nimbet"};
  // Shared with the fake central, so a test can still change the peripherals or outcomes after the
  // adapter has been handed over.
  std::shared_ptr<platform::FakeBleAdapter> adapter = std::make_shared<platform::FakeBleAdapter>("hci0");
  std::shared_ptr<ble::SharedDeviceStore> store =
      std::make_shared<ble::SharedDeviceStore>(ble::DeviceStore{dir.path() / "ble_devices.json", {}});
  ble::ConnectRoutines routines = program::ble_connect_routines();
  std::vector<std::string> flows;  // ids the connect flow ran on

  Rig() {
    link.central->set_adapters({adapter});
    // The connect flow as far as these commands see it: the link comes up with the peripheral.
    routines.run_connect_flow = [this](ble::BleManager& ble,
                                       std::shared_ptr<platform::BlePeripheral> p) -> boost::asio::awaitable<Status> {
      // Recorded first, so a test can tell a flow that ran from a connect refused before it.
      flows.push_back(p->id());
      ble::set_ble_state(ble, BleState::Connecting);
      {
        // The guard has its own scope: the lock is released again before the state changes below.
        auto guard = co_await ble.peripheral()->lock.acquire();
        ble.peripheral()->value = p;
      }
      // Set last, after the peripheral is stored, so whoever sees Connected also finds the
      // peripheral in its slot.
      ble::set_ble_state(ble, BleState::Connected);
      co_return Status{};
    };
  }

  // Uses the rig's manual timer, so delayed answers wait for advance(). Passing nullopt for props
  // gives a device that reports no properties at all, which differs from properties without a
  // name.
  std::shared_ptr<FakeBlePeripheral> peripheral(std::string id, std::optional<BlePeripheralProperties> props) {
    auto p = std::make_shared<FakeBlePeripheral>(std::move(id), link.timer);
    p->set_properties(std::move(props));
    return p;
  }

  // (level, message) of the activity-log entries.
  std::vector<std::pair<std::string, std::string>> activity() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events.named("log:entry")) {
      auto j = e.json();
      // Checked here for every entry, so each test that reads the activity log also checks its
      // source.
      EXPECT_EQ(j["source"], "ble");
      out.emplace_back(j["level"], j["message"]);
    }
    return out;
  }
};

platform::BlePeripheralProperties props(std::optional<std::string> name, std::string address, std::vector<std::string> uuids = {}) {
  return {std::move(name), std::move(address), std::move(uuids)};
}

}  // namespace

TEST(SavedDeviceCommands, ListSetAndForget) {
  Rig rig;
  // Nothing saved: an empty list and no file.
  EXPECT_TRUE(rig.run(ble::saved_devices(*rig.store)).empty());
  EXPECT_FALSE(fs::exists(rig.store->store.path));

  // Two rows share address A on purpose. The merged copy keeps the named row with its own flag and
  // time, false and 3, and mixes in nothing from the Unknown row's true and 5. Pad, at 9, comes
  // before it.
  rig.store->store.devices = {{"Unknown", "A", true, 5}, {"Work phone", "A", false, 3}, {"Pad", "B", false, 9}};
  // The merged copy; the store keeps what it had.
  EXPECT_EQ(rig.run(ble::saved_devices(*rig.store)),
            (std::vector<ble::SavedDevice>{{"Pad", "B", false, 9}, {"Work phone", "A", false, 3}}));
  EXPECT_EQ(rig.store->store.devices.size(), 3u);

  // An unknown address writes nothing but sets the targets again.
  rig.run(ble::set_auto_connect(rig.ble, *rig.store, "Z", true));
  EXPECT_FALSE(fs::exists(rig.store->store.path));
  // Targets come from the stored rows and not from the merged copy: merged, A has auto-connect
  // off, but its first stored row has it on.
  EXPECT_EQ(rig.ble.reconnect_targets(), std::vector<std::string>{"A"});
  EXPECT_TRUE(rig.ble.auto_reconnect().get());
  // The first exact match is set and written.
  rig.run(ble::set_auto_connect(rig.ble, *rig.store, "A", false));
  EXPECT_EQ(rig.store->store.devices[0].auto_connect, false);
  EXPECT_EQ(rig.store->store.devices[1].auto_connect, false);
  // Row 1 was off already, so turning row 0 off leaves no row on: the target list empties and the
  // reconnect flag follows it.
  EXPECT_TRUE(rig.ble.reconnect_targets().empty());
  EXPECT_FALSE(rig.ble.auto_reconnect().get());
  // The file holds the stored list as it is, with both rows for A, not the merged one.
  EXPECT_EQ(files::read_file(rig.store->store.path).value(), ble::device_file_text(rig.store->store.devices));

  // Forget removes every match, writes, keeps the targets and ends the link with the flag off.
  rig.run(ble::set_auto_connect(rig.ble, *rig.store, "B", true));
  // A live link and a pending code give forget something to end, and B, just switched on, gives it
  // a target to keep.
  rig.link.link_up();
  rig.ble.pairing()->set_pending_code("123456");
  auto forgotten = rig.run(ble::forget_device(rig.ble, *rig.store, "A"));
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(rig.store->store.devices, (std::vector<ble::SavedDevice>{{"Pad", "B", true, 9}}));
  EXPECT_EQ(files::read_file(rig.store->store.path).value(), ble::device_file_text(rig.store->store.devices));
  EXPECT_EQ(rig.ble.reconnect_targets(), std::vector<std::string>{"B"});
  // Flag and targets part here: B is still a target, yet reconnecting is off. After
  // set_auto_connect the two agreed.
  EXPECT_FALSE(rig.ble.auto_reconnect().get());
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
  EXPECT_EQ(rig.ble.pairing()->pending_code(), std::nullopt);
  // An address not saved: the file is rewritten all the same.
  fs::remove(rig.store->store.path);
  // The file was deleted just before, so finding it again proves a write even though no row
  // matched.
  ASSERT_TRUE(rig.run(ble::forget_device(rig.ble, *rig.store, "Q")));
  EXPECT_TRUE(fs::exists(rig.store->store.path));
}

TEST(SavedDeviceCommands, ForgetStopsWhenThePairingCannotBeCleared) {
  test::TempDir pairing_dir;
  // A non-empty folder where the secret file is: it cannot be removed, even as root.
  fs::create_directories(pairing_dir.path() / "pair_secret.bin" / "x");
  boost::asio::io_context io;
  test::ManualTimer timer;
  ManualClock clock;
  test::TempDir account_dir;
  auto pairing = std::make_shared<ble::PairingStore>(pairing_dir.path(), "00000000-0000-4000-8000-000000000000",
                                                     ble::Secret{});
  auto central = std::make_shared<platform::FakeBleCentral>();
  auto ble = std::make_shared<ble::BleManager>(nullptr, nullptr, pairing,
                                               account::new_account_manager(account_dir.path(), clock), nullptr,
                                               ble::LinkEnvironment{clock, timer, central});
  // The code and the flag are set beforehand so that the checks at the end can tell a value left
  // alone from one that was reset.
  pairing->set_pending_code("654321");
  ble->auto_reconnect().set(true);
  ble::SharedDeviceStore store(ble::DeviceStore{pairing_dir.path() / "ble_devices.json", {{"P", "A", true, 1}, {"Q", "B", true, 2}}});
  std::optional<Status> outcome;
  // The outcome stays empty until the coroutine completes, so the first assertion after run()
  // separates a call that got stuck from one that failed.
  boost::asio::co_spawn(io, ble::forget_device(*ble, store, "A"), [&](std::exception_ptr, Status s) { outcome = s; });
  io.run();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // Only the prefix is fixed; the reason that follows it is left open.
  EXPECT_TRUE(outcome->error().starts_with("clear pairing: ")) << outcome->error();
  // Already removed and written, targets already set; the pending code and the link stay.
  EXPECT_EQ(store.store.devices, (std::vector<ble::SavedDevice>{{"Q", "B", true, 2}}));
  EXPECT_TRUE(fs::exists(store.store.path));
  EXPECT_EQ(ble->reconnect_targets(), std::vector<std::string>{"B"});
  // A full forget ends with the flag off, as the test above shows. Still on here, it proves the
  // call stopped at the pairing step, before it reached the link.
  EXPECT_TRUE(ble->auto_reconnect().get());
  EXPECT_EQ(pairing->pending_code(), "654321");
}

TEST(Scan, ListsLikelyPhonesInTheAdaptersOrder) {
  Rig rig;
  auto failing = rig.peripheral("00:00:00:00:00:04", props("Nimbet", "00:00:00:00:00:04"));
  // The name alone would qualify this one, but its properties cannot be read. It must drop out of
  // the list without failing the whole scan.
  failing->on_properties(platform::FakeOutcome::failing("org.bluez.Error.Failed: gone"));
  // 01 is listed for its service and shown as Unknown, 03 and 06 for their names in any letter
  // case. 02 has neither, and 05 has no properties to judge by. 03 and 06 share a name but stay
  // two entries, as their addresses differ.
  rig.adapter->set_peripherals({
      rig.peripheral("00:00:00:00:00:01", props(std::nullopt, "00:00:00:00:00:01", {kNus})),
      rig.peripheral("00:00:00:00:00:02", props("Headphones", "00:00:00:00:00:02")),
      rig.peripheral("00:00:00:00:00:03", props("My NIMBET phone", "00:00:00:00:00:03")),
      failing,
      rig.peripheral("00:00:00:00:00:05", std::nullopt),
      rig.peripheral("00:00:00:00:00:06", props("My NIMBET phone", "00:00:00:00:00:06", {"0000180f-0000-1000-8000-00805f9b34fb"})),
  });
  // A duration of 0 lets the scan end without moving the manual timer.
  auto found = rig.run(ble::ble_scan(rig.ble, rig.routines, 0));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(ble::scan_devices_json(*found),
            R"([{"id":"00:00:00:00:00:01","name":"Unknown","address":"00:00:00:00:00:01"},)"
            R"({"id":"00:00:00:00:00:03","name":"My NIMBET phone","address":"00:00:00:00:00:03"},)"
            R"({"id":"00:00:00:00:00:06","name":"My NIMBET phone","address":"00:00:00:00:00:06"}])");
  // One start with an empty service list. A filter on the service would hide 03 and 06, which
  // match by name only.
  EXPECT_EQ(rig.adapter->scan_filters(), std::vector<std::vector<std::string>>{{}});  // unfiltered
  EXPECT_EQ(rig.adapter->stop_scan_calls(), 1);
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
  EXPECT_EQ(ble::scan_devices_json({}), "[]");
}

TEST(Scan, RefusesALiveLinkAndRestoresTheStateOnFailure) {
  // One row is a starting state, an optional change to the fakes, the expected error and the state
  // afterwards. Live links are refused with their state untouched. A scan that began from
  // Disconnected returns there on success and on failure, while one that found Scanning leaves it
  // for the other scan to end.
  struct Case {
    const char* what;
    BleState before;
    std::function<void(Rig&)> setup;
    std::string error;  // "" for success
    BleState after;
  } cases[] = {
      {"connected", BleState::Connected, {}, "Already connected or connecting", BleState::Connected},
      {"connecting", BleState::Connecting, {}, "Already connected or connecting", BleState::Connecting},
      {"handshaking", BleState::Handshaking, {}, "Already connected or connecting", BleState::Handshaking},
      {"a stale link goes ahead", BleState::Connected,
       [](Rig& r) { r.link.phone->on_is_connected(platform::FakeOutcome::answer(false)); }, "", BleState::Disconnected},
      {"another scan keeps Scanning", BleState::Scanning, {}, "", BleState::Scanning},
      {"no adapter", BleState::Disconnected, [](Rig& r) { r.link.central->set_adapters({}); }, "No BLE adapter found",
       BleState::Disconnected},
      {"no adapter while another scan runs", BleState::Scanning, [](Rig& r) { r.link.central->set_adapters({}); },
       "No BLE adapter found", BleState::Scanning},
      {"adapters cannot be listed", BleState::Disconnected,
       [](Rig& r) { r.link.central->fail_adapters("org.freedesktop.DBus.Error.AccessDenied: no"); },
       "org.freedesktop.DBus.Error.AccessDenied: no", BleState::Disconnected},
      {"start fails", BleState::Disconnected,
       [](Rig& r) { r.adapter->on_start_scan(platform::FakeOutcome::failing("org.bluez.Error.NotReady: Resource Not Ready")); },
       "org.bluez.Error.NotReady: Resource Not Ready", BleState::Disconnected},
      {"stop fails", BleState::Disconnected, [](Rig& r) { r.adapter->on_stop_scan(platform::FakeOutcome::failing("org.bluez.Error.Failed: x")); },
       "org.bluez.Error.Failed: x", BleState::Disconnected},
      {"list fails", BleState::Disconnected, [](Rig& r) { r.adapter->fail_peripherals("org.bluez.Error.Failed: y"); },
       "org.bluez.Error.Failed: y", BleState::Disconnected},
  };
  for (const auto& c : cases) {
    Rig rig;
    // These two states need a peripheral that is really up, since the scan asks it whether it is
    // still connected; the stale case depends on that answer being false.
    if (c.before == BleState::Connected || c.before == BleState::Handshaking) {
      rig.link.link_up();
    }
    // Must follow link_up(), which leaves the state Connected and would overwrite Handshaking.
    rig.link.set_state(c.before);
    // Most rows leave the function empty, and calling an empty std::function throws. It runs last
    // so that it changes a rig already in its starting state.
    if (c.setup) c.setup(rig);
    auto r = rig.run(ble::ble_scan(rig.ble, rig.routines, 0));
    if (c.error.empty()) {
      // The error is read only if the expectation fails, because gtest evaluates the streamed
      // message only then; a successful result has no error to read.
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(rig.ble.state(), c.after) << c.what;
  }
}

TEST(Scan, WaitsItsDurationAndLeavesAStateSomethingElseSet) {
  Rig rig;
  // start() returns with the scan still waiting, so the test can look at it midway; run() is for
  // calls that finish at once.
  auto scan = rig.start(ble::ble_scan(rig.ble, rig.routines, 5));
  rig.advance(4s);
  EXPECT_FALSE(scan->done);
  EXPECT_EQ(rig.ble.state(), BleState::Scanning);
  // At 4 of 5 seconds the adapter must still be scanning.
  EXPECT_EQ(rig.adapter->stop_scan_calls(), 0);
  rig.link.link_up();  // a connect got through meanwhile
  rig.advance(1s);
  ASSERT_TRUE(scan->done);
  EXPECT_TRUE(*scan->value);
  // The scan may reset the state only while it is still Scanning. Resetting it blindly would
  // report this new link as Disconnected.
  EXPECT_EQ(rig.ble.state(), BleState::Connected);
  // The adapter stays cached for the scanned-device connect.
  EXPECT_EQ(rig.ble.adapter().get(), rig.adapter);
}

TEST(ConnectDevice, RefusalsAndFailuresAreLoggedAndLeaveTheLink) {
  // Rows run from refusals by state, through lookup and property errors, to a failing connect
  // flow. Ids are compared exactly, so the same address in lower case is not found. Unlike a scan,
  // a connect is also refused while the state is Scanning.
  struct Case {
    const char* what;
    BleState before;
    std::string device_id;
    std::function<void(Rig&)> setup;
    std::string error;
    BleState after;
  } cases[] = {
      {"connecting", BleState::Connecting, "AA:BB:CC:DD:EE:01", {}, "Connection already in progress (Connecting)",
       BleState::Connecting},
      {"scanning", BleState::Scanning, "AA:BB:CC:DD:EE:01", {}, "Connection already in progress (Scanning)",
       BleState::Scanning},
      {"connected", BleState::Connected, "AA:BB:CC:DD:EE:01", {}, "Already connected", BleState::Connected},
      {"unknown id", BleState::Disconnected, "AA:BB:CC:DD:EE:02", {}, "Device not found \u2014 try scanning again",
       BleState::Disconnected},
      {"id in another case", BleState::Disconnected, "aa:bb:cc:dd:ee:01", {},
       "Device not found \u2014 try scanning again", BleState::Disconnected},
      {"no adapter", BleState::Disconnected, "AA:BB:CC:DD:EE:01", [](Rig& r) { r.link.central->set_adapters({}); },
       "No BLE adapter found", BleState::Disconnected},
      {"properties fail", BleState::Disconnected, "AA:BB:CC:DD:EE:01",
       [](Rig& r) { r.link.phone->on_properties(platform::FakeOutcome::failing("org.bluez.Error.Failed: p")); },
       "org.bluez.Error.Failed: p", BleState::Disconnected},
      {"connect flow fails", BleState::Disconnected, "AA:BB:CC:DD:EE:01",
       [](Rig& r) {
         // Stands in for the rig's flow: it resets the state itself and fails, and its error must
         // reach the caller unchanged.
         r.routines.run_connect_flow = [](ble::BleManager& ble, auto) -> boost::asio::awaitable<Status> {
           ble::set_ble_state(ble, BleState::Disconnected);
           co_return fail("handshake failed: invalid mac");
         };
       },
       "handshake failed: invalid mac", BleState::Disconnected},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The adapter knows just this phone, with an id ending in 01, so the row asking for 02 finds
    // nothing.
    rig.adapter->set_peripherals({rig.link.phone});
    rig.link.set_state(c.before);
    if (c.setup) c.setup(rig);
    auto r = rig.run(ble::connect_device(rig.app, rig.ble, *rig.store, rig.routines, c.device_id));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(rig.ble.state(), c.after) << c.what;
    // Exactly one entry per failure, even for a plain refusal, with the returned error after a
    // fixed prefix.
    EXPECT_EQ(rig.activity(), (std::vector<std::pair<std::string, std::string>>{{"error", "Connect failed: " + c.error}}))
        << c.what;
    EXPECT_TRUE(rig.store->store.devices.empty()) << c.what;
    // Even a flow that ran and failed sets no targets; they are set only once it has succeeded.
    EXPECT_TRUE(rig.ble.reconnect_targets().empty()) << c.what;
  }
  // size() counts bytes: the dash takes 3 in UTF-8, so 37 characters make 17 + 3 + 19 = 39.
  // Another execution character set would show up here.
  EXPECT_EQ(std::string("Device not found \u2014 try scanning again").size(), 39u);
}

TEST(ConnectDevice, ConnectsRemembersAndLogs) {
  Rig rig;
  rig.adapter->set_peripherals({rig.link.phone});
  // The blanks around the name are deliberate: the saved row must hold it trimmed, as "Work
  // phone".
  rig.link.phone->set_properties(props("  Work phone ", "AA:BB:CC:DD:EE:01", {kNus}));
  auto r = rig.run(ble::connect_device(rig.app, rig.ble, *rig.store, rig.routines, "AA:BB:CC:DD:EE:01"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rig.flows, std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
  EXPECT_EQ(rig.ble.state(), BleState::Connected);
  EXPECT_EQ(rig.ble.reconnect_targets(), std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
  EXPECT_TRUE(rig.ble.auto_reconnect().get());
  // The time is taken from the rig's own clock, so the whole row can be compared exactly.
  EXPECT_EQ(rig.store->store.devices,
            (std::vector<ble::SavedDevice>{{"Work phone", "AA:BB:CC:DD:EE:01", true, ble::unix_seconds(rig.link.own_clock)}}));
  EXPECT_EQ(rig.activity(), (std::vector<std::pair<std::string, std::string>>{{"info", "Connected"}}));

  // A phone with no properties is remembered under the id it was picked by.
  Rig bare;
  // No properties are set on this phone, so the name falls back to Unknown and the address to the
  // picked id.
  bare.adapter->set_peripherals({bare.link.phone});
  ASSERT_TRUE(bare.run(ble::connect_device(bare.app, bare.ble, *bare.store, bare.routines, "AA:BB:CC:DD:EE:01")));
  ASSERT_EQ(bare.store->store.devices.size(), 1u);
  EXPECT_EQ(bare.store->store.devices[0].name, "Unknown");
  EXPECT_EQ(bare.store->store.devices[0].address, "AA:BB:CC:DD:EE:01");
}

TEST(ConnectDevice, ALinkGoneAfterTheFlowIsNotRemembered) {
  Rig rig;
  rig.adapter->set_peripherals({rig.link.phone});
  // The flow still reports success and sets Connected, but the phone denies being connected, so
  // the check after the flow is what fails.
  rig.link.phone->on_is_connected(platform::FakeOutcome::answer(false));
  auto r = rig.run(ble::connect_device(rig.app, rig.ble, *rig.store, rig.routines, "AA:BB:CC:DD:EE:01"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connect did not complete (Disconnected)");
  // Targets are set after the flow and before that check, so they remain although the device is
  // not saved.
  EXPECT_EQ(rig.ble.reconnect_targets(), std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
  EXPECT_TRUE(rig.store->store.devices.empty());
  // This failure is returned without an activity entry, unlike the refusals and errors in the
  // table above.
  EXPECT_TRUE(rig.activity().empty());
}

TEST(ConnectDevice, HoldsTheLinkWhileItReadsProperties) {
  Rig rig;
  rig.adapter->set_peripherals({rig.link.phone});
  // Keeps the connect waiting between finding the phone and starting the flow, the gap in which a
  // second attempt could slip in.
  rig.link.phone->on_properties(platform::FakeOutcome::ok().after(3s));
  auto connect = rig.start(ble::connect_device(rig.app, rig.ble, *rig.store, rig.routines, "AA:BB:CC:DD:EE:01"));
  rig.advance(1s);
  ASSERT_FALSE(connect->done);
  // A reconnect attempt meanwhile is refused and starts nothing.
  rig.ble.reconnect_target_list().set({"AA:BB:CC:DD:EE:01"});
  auto attempt = rig.run(ble::connect_saved_targets(rig.ble, rig.routines));
  ASSERT_FALSE(attempt);
  // The waiting connect claims the link by setting Scanning, so that is the state the second
  // attempt reports.
  EXPECT_EQ(attempt.error(), "Connection already in progress (Scanning)");
  // 1 s + 2 s reaches the 3 s at which the properties arrive, well within the 5 s limit.
  rig.advance(2s);
  ASSERT_TRUE(connect->done);
  EXPECT_TRUE(*connect->value) << connect->value->error();
  // Two attempts, one flow: the refused one did not get that far.
  EXPECT_EQ(rig.flows.size(), 1u);

  // Properties that never come: given up after 5 s, the claim handed back.
  Rig slow;
  slow.adapter->set_peripherals({slow.link.phone});
  slow.link.phone->on_properties(platform::FakeOutcome::never());
  auto stuck = slow.start(ble::connect_device(slow.app, slow.ble, *slow.store, slow.routines, "AA:BB:CC:DD:EE:01"));
  slow.advance(5s);
  ASSERT_TRUE(stuck->done);
  EXPECT_EQ(stuck->value->error(), "device properties timed out");
  // The claim was the Scanning state. Left in place, it would have every later connect refused as
  // already in progress.
  EXPECT_EQ(slow.ble.state(), BleState::Disconnected);
  EXPECT_TRUE(slow.flows.empty());
}
