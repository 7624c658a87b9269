// Connecting the phone: the name and address tests, the adapter, one peripheral's steps, the
// connect flow and its undoing, the selection, the guarded manual connect, and the whole road
// from a scan event to a Connected, caught-up link with the simulated phone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ble/ble_commands.h"
#include "ble/ble_connect.h"
#include "ble/ble_connect_select.h"
#include "ble/phone_rig.h"
#include "core/log.h"
#include "core/time_limit.h"

using namespace nimbet;
using namespace nimbet::ble;
using namespace std::chrono_literals;
using platform::BleCentralEvent;
using platform::BleCharacteristic;
using platform::BlePeripheralProperties;
using platform::FakeBlePeripheral;
using platform::FakeOutcome;
using test::PhoneRig;
using test::SimPhone;
namespace asio = boost::asio;

namespace {

const std::string kPhoneId = "AA:BB:CC:DD:EE:FF";
const SimPhone::Key kShared = SimPhone::secret_of_code("121212");

std::vector<std::string> lines_of(const log::Capture& cap, std::string_view target) { return cap.texts(target); }

// Compares whole lines, so a changed field or a different order of fields counts as missing.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The phone is known to the adapter and both sides share a secret: a connect goes through.
struct ConnectRig : PhoneRig {
  // Putting the phone in the adapter's list makes it a cached candidate: a selection finds it
  // without a scan event.
  ConnectRig() {
    adapter->set_peripherals({phone.peripheral});
    share();
  }
  // A function of its own because gtest's ASSERT macros return from a void function and can't
  // stand in a constructor. Both sides must get the same key, or the phone's proof wouldn't match
  // the desktop's secret.
  void share() {
    ASSERT_TRUE(pairing->save_pairing_secret(kShared));
    phone.set_secret(kShared);
  }
  // Runs what is ready, then empties the channel; the handler does the work, hence the empty loop
  // body. A second call returns just the notices that came since.
  std::vector<ConnectedDevice> notices() {
    settle();
    std::vector<ConnectedDevice> out;
    while (devices->try_receive([&](boost::system::error_code, ConnectedDevice d) { out.push_back(d); })) {
    }
    return out;
  }
};

BleCharacteristic characteristic(std::string_view uuid, std::string service, uint32_t flags = platform::kBleWrite) {
  return {std::string(uuid), std::move(service), flags, std::string(uuid) + "@" + service};
}

}  // namespace

TEST(ConnectNames, LikelyNamesAndPlaceholderAddresses) {
  // `nimbet` may stand anywhere in the name and in either case, but not broken by a blank. The
  // U+0130 name checks that a letter whose lower case has another length doesn't disturb the
  // search.
  EXPECT_TRUE(is_likely_name("NIMBET-x"));
  EXPECT_TRUE(is_likely_name("MyNimbet"));
  EXPECT_TRUE(is_likely_name("\u0130 nimbet"));
  EXPECT_FALSE(is_likely_name(""));
  EXPECT_FALSE(is_likely_name("Nim bet"));
  // Blanks round the address are ignored, and an empty one counts as a placeholder. The zero
  // address is known with colons; the same zeros with dashes are not taken for one.
  for (const char* a : {"", "   ", "00:00:00:00:00:00", " 00000000-0000-0000-0000-000000000000 "}) {
    EXPECT_TRUE(is_nil_uuid(a)) << a;
  }
  for (const char* a : {"00-00-00-00-00-00", "AA:BB:CC:DD:EE:FF"}) EXPECT_FALSE(is_nil_uuid(a)) << a;
}

TEST(FirstAdapter, CachesTheFirstAndCachesNothingOnFailure) {
  PhoneRig rig;
  // Neither an error from the central nor an empty list may leave something in the cache, or the
  // later lookup would not ask again.
  rig.central->fail_adapters("org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(rig.run(first_adapter(rig.ble)).error(), "org.freedesktop.DBus.Error.ServiceUnknown");
  rig.central->set_adapters({});
  EXPECT_EQ(rig.run(first_adapter(rig.ble)).error(), "No BLE adapter found");
  EXPECT_FALSE(rig.ble.adapter().get());
  auto second = std::make_shared<platform::FakeBleAdapter>("hci1");
  rig.central->set_adapters({rig.adapter, second});
  EXPECT_EQ(*rig.run(first_adapter(rig.ble)), rig.adapter);
  // The central now offers another adapter, yet the cached one is returned and the count of
  // listings stays the same, so the list wasn't even asked for.
  rig.central->set_adapters({second});
  const int calls = rig.central->adapter_list_calls();
  EXPECT_EQ(*rig.run(first_adapter(rig.ble)), rig.adapter);
  EXPECT_EQ(rig.central->adapter_list_calls(), calls);
}

TEST(ConnectPeripheral, StepsThatFailBeforeTheLinkIsRecorded) {
  const std::string nus(platform::kNusServiceUuid);
  // `script` breaks one step of a phone that would otherwise connect. `line` is the log line
  // expected for that step; without a value the log isn't checked.
  struct Case {
    const char* name;
    std::function<void(FakeBlePeripheral&)> script;
    std::string error;
    std::optional<std::string> line;
  };
  // The rows follow the order of the steps: connect, discovery, the two characteristics,
  // subscription. Each row lets the steps before its own succeed, so its error shows which step
  // stopped the attempt.
  const std::vector<Case> cases = {
      {"connect hangs", [](auto& p) { p.on_connect(FakeOutcome::never()); }, "connect timed out",
       "[NT_TRACE][desktop_ble:step] phase=connect_timeout id=AA:BB:CC:DD:EE:FF after=5s"},
      {"connect fails", [](auto& p) { p.on_connect(FakeOutcome::failing("le-connection-abort-by-local")); },
       "le-connection-abort-by-local",
       "[NT_TRACE][desktop_ble:step] phase=connect_error id=AA:BB:CC:DD:EE:FF err=le-connection-abort-by-local"},
      {"discovery fails", [](auto& p) { p.on_discover_services(FakeOutcome::failing("gatt busy")); }, "gatt busy",
       std::nullopt},
      {"no characteristics", [](auto& p) { p.set_characteristics({}); }, "RX characteristic not found",
       "[NT_TRACE][desktop_ble:step] phase=services_discovered id=AA:BB:CC:DD:EE:FF char_count=0 uuids=[]"},
      {"RX only", [nus](auto& p) { p.set_characteristics({characteristic(platform::kNusRxUuid, nus)}); },
       "TX characteristic not found",
       "[NT_TRACE][desktop_ble:step] phase=services_discovered id=AA:BB:CC:DD:EE:FF char_count=1 "
       "uuids=[6e400002-b5a3-f393-e0a9-e50e24dcca9e]"},
      {"subscription fails", [](auto& p) { p.on_subscribe(FakeOutcome::failing("notify refused")); },
       "notify refused", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRig rig;
    c.script(*rig.phone.peripheral);
    log::Capture cap;
    auto done = rig.start(connect_peripheral(rig.manager, rig.phone.peripheral));
    // The 5 s are for the connect that hangs, which is cut by the step's own limit; the manual
    // timer has to be moved for it.
    rig.advance(5s);
    ASSERT_TRUE(done->done);
    EXPECT_EQ(*done->value, fail(c.error));
    if (c.line) {
      EXPECT_TRUE(has(lines_of(cap, kConnectLogTarget), *c.line));
    }
    // The link is recorded after the subscription succeeds. Until then the peripheral, RX and
    // receive loop stay empty and the payload size keeps its initial value, so these failures
    // leave nothing to undo.
    EXPECT_FALSE(rig.ble.peripheral()->value);
    EXPECT_FALSE(rig.ble.rx_char().get());
    EXPECT_FALSE(rig.ble.receive_task().get());
    EXPECT_EQ(rig.ble.max_payload().get(), kInitialMaxPayload);
    EXPECT_EQ(rig.phone.peripheral->notification_streams_opened(), 0);
  }
}

TEST(ConnectPeripheral, TakesTheFirstRxAndTxInCharacteristicOrder) {
  ConnectRig rig;
  // RX exists in two services. `rx_b` is listed first and can be written, yet `rx_a` is expected
  // because service `0000aaaa` sorts before `0000bbbb`. The list order and the flags don't decide
  // it.
  const auto rx_b = characteristic(platform::kNusRxUuid, "0000bbbb-0000-1000-8000-00805f9b34fb", platform::kBleWrite);
  const auto rx_a = characteristic(platform::kNusRxUuid, "0000aaaa-0000-1000-8000-00805f9b34fb", platform::kBleRead);
  const auto tx = characteristic(platform::kNusTxUuid, "0000aaaa-0000-1000-8000-00805f9b34fb", platform::kBleNotify);
  const auto other = characteristic("00002a00-0000-1000-8000-00805f9b34fb", "00001800-0000-1000-8000-00805f9b34fb");
  rig.phone.peripheral->set_characteristics({tx, rx_b, other, rx_a});
  log::Capture cap;
  ASSERT_TRUE(rig.run(connect_peripheral(rig.manager, rig.phone.peripheral)));
  EXPECT_EQ(rig.ble.rx_char().get(), rx_a) << "without a write flag, from the service that sorts first";
  EXPECT_EQ(rig.phone.peripheral->subscriptions(), std::vector<BleCharacteristic>{tx});
  // The log shows the sorting too: by UUID first, which brings the two RX entries together ahead
  // of TX, although TX was given first.
  EXPECT_TRUE(has(lines_of(cap, kConnectLogTarget),
                  "[NT_TRACE][desktop_ble:step] phase=services_discovered id=AA:BB:CC:DD:EE:FF char_count=4 "
                  "uuids=[00002a00-0000-1000-8000-00805f9b34fb,6e400002-b5a3-f393-e0a9-e50e24dcca9e,"
                  "6e400002-b5a3-f393-e0a9-e50e24dcca9e,6e400003-b5a3-f393-e0a9-e50e24dcca9e]"));
}

TEST(ConnectPeripheral, AFailedHandshakeLeavesTheLinkHandshakingForTheFlowToUndo) {
  ConnectRig rig;
  // The phone answers the handshake with an error, so the attempt fails after the link was
  // recorded, not before as in the table above.
  rig.phone.set_script({.answer = SimPhone::Answer::HsError, .hs_reason = "busy"});
  log::Capture cap;
  EXPECT_EQ(rig.run(connect_peripheral(rig.manager, rig.phone.peripheral)),
            fail("handshake failed: iOS rejected handshake: busy"));
  EXPECT_TRUE(has(lines_of(cap, kConnectLogTarget),
                  "[NT_TRACE][desktop_ble:step] phase=handshake_failed id=AA:BB:CC:DD:EE:FF err=iOS rejected "
                  "handshake: busy"));
  // What a late failure leaves behind: the state, a running receive loop and the larger payload
  // size. The keepalive hasn't started, and the handshake has already taken its own sender back.
  // `connect_peripheral` cleans up no further, so a caller has to.
  EXPECT_EQ(rig.ble.state(), BleState::Handshaking);
  EXPECT_FALSE(rig.ble.receive_task().get()->finished());
  EXPECT_FALSE(rig.ble.keepalive_task().get());
  EXPECT_FALSE(rig.ble.handshake_tx().get());
  EXPECT_EQ(rig.ble.max_payload().get(), kLinkMaxPayload);

  // The flow undoes it.
  EXPECT_EQ(rig.run(run_connect_flow(rig.manager, rig.phone.peripheral)),
            fail("handshake failed: iOS rejected handshake: busy"));
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
  EXPECT_FALSE(rig.ble.peripheral()->value);
  EXPECT_FALSE(rig.ble.rx_char().get());
  EXPECT_FALSE(rig.ble.receive_task().get());
  EXPECT_GE(rig.phone.peripheral->disconnect_calls(), 1);
}

TEST(ConnectFlow, GivesUpAfterFortyFiveSeconds) {
  ConnectRig rig;
  // With this script the phone shows a code and waits, so the handshake is still open when the
  // limit of the flow is reached.
  rig.phone.set_script({.answer = SimPhone::Answer::Pair});  // waits for a code that never comes
  // The cleaning up has to be limited as well: with a disconnect that hangs, the flow ends at 45 s
  // plus 5 s, which the steps of 44, 1 and 5 s walk through.
  rig.phone.peripheral->on_disconnect(FakeOutcome::never());
  auto done = rig.start(run_connect_flow(rig.manager, rig.phone.peripheral));
  rig.advance(44s);
  EXPECT_FALSE(done->done);
  rig.advance(1s);
  EXPECT_FALSE(done->done) << "the disconnect is given 5 s";
  rig.advance(5s);
  ASSERT_TRUE(done->done);
  EXPECT_EQ(*done->value, fail("connect flow timed out after 45s"));
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
  // Both senders are gone, so a code typed later isn't taken for this dead handshake.
  EXPECT_FALSE(rig.ble.pair_code_tx()->value);
  EXPECT_FALSE(rig.ble.handshake_tx().get());
}

TEST(ConnectFlow, TheCatchUpRunsAsATaskOfTheLinkPastTheLimit) {
  ConnectRig rig;
  auto finished = std::make_shared<bool>(false);
  // The catch-up takes 60 s, longer than the 45 s allowed to the flow. Were it awaited inside the
  // flow, the attempt would be cut.
  rig.ble.set_catch_up([finished](std::shared_ptr<BleManager> b) -> asio::awaitable<void> {
    co_await sleep_for(b->timer(), 60s);
    *finished = true;
  });
  auto done = rig.start(run_connect_flow(rig.manager, rig.phone.peripheral));
  // Done without time having passed: the flow starts the catch-up and doesn't wait for it.
  ASSERT_TRUE(done->done);
  EXPECT_TRUE(*done->value);
  EXPECT_FALSE(*finished);
  // Twelve steps of 5 s make up the 60 s. The pings keep the link from looking silent to the
  // keepalive, which could otherwise end it before the catch-up is through.
  for (int i = 0; i < 12; ++i) {  // the phone keeps talking meanwhile
    rig.phone.send_ping();
    rig.pass(5s);
  }
  EXPECT_TRUE(*finished);
  EXPECT_EQ(rig.ble.state(), BleState::Connected);
  EXPECT_FALSE(rig.ble.keepalive_task().get()->finished());
  // A disconnect stops a catch-up still running.
  rig.ble.set_catch_up([](std::shared_ptr<BleManager> b) -> asio::awaitable<void> { co_await sleep_for(b->timer(), 1h); });
  ASSERT_TRUE(rig.run(run_connect_flow(rig.manager, rig.phone.peripheral)));
  // A copy of the task handle, taken before the disconnect, so that the test can still ask it
  // whether the task ended when the manager has let go of its own.
  const auto replay = *rig.ble.replay_task().get();
  EXPECT_FALSE(replay.finished());
  rig.run(disconnect_link(rig.ble));
  // A cancelled task ends when it next runs, so the loop gets a turn before the check.
  rig.settle();
  EXPECT_TRUE(replay.finished());
}

TEST(ConnectFlow, ALinkLostDuringTheCatchUpFailsTheAttemptAndIsUndone) {
  ConnectRig rig;
  rig.ble.set_catch_up([](std::shared_ptr<BleManager> b) -> asio::awaitable<void> {
    co_await mark_disconnected(*b, false);  // what a failed write of the replay does
  });
  // The properties come 10 ms late. In that gap the catch-up runs and marks the link as lost, and
  // the flow must notice this when it goes on.
  rig.phone.peripheral->set_properties(BlePeripheralProperties{"Nimbet iPhone", kPhoneId, {}}, FakeOutcome::ok().after(10ms));
  auto done = rig.start(run_connect_flow(rig.manager, rig.phone.peripheral));
  rig.advance(10ms);
  ASSERT_TRUE(done->done);
  EXPECT_EQ(*done->value, fail("link lost after handshake"));
  // The attempt stops before its success is announced: no reconnect target, no notice and no
  // keepalive for a link that is already gone.
  EXPECT_TRUE(rig.ble.reconnect_targets().empty());
  EXPECT_TRUE(rig.notices().empty());
  EXPECT_FALSE(rig.ble.keepalive_task().get());
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
}

TEST(ConnectFlow, ANewLinkStopsTheTasksOfTheOneBefore) {
  ConnectRig rig;
  ASSERT_TRUE(rig.run(run_connect_flow(rig.manager, rig.phone.peripheral)));
  // Copied because the second connect replaces the manager's handle; the copy still refers to the
  // old loop.
  auto first_loop = *rig.ble.receive_task().get();
  // Only connect_peripheral, without the flow's own abort: it must not leave the old loop running.
  ASSERT_TRUE(rig.run(connect_peripheral(rig.manager, rig.phone.peripheral)));
  rig.settle();
  EXPECT_TRUE(first_loop.finished());
  EXPECT_FALSE(rig.ble.receive_task().get()->finished());
}

TEST(ConnectFlow, PropertiesGiveTheTargetAndTheNotice) {
  struct Case {
    std::optional<BlePeripheralProperties> props;
    FakeOutcome outcome;
    std::vector<ConnectedDevice> notices;
  };
  // A missing name is announced as `Unknown`. Without properties, or when reading them fails,
  // there is no address to announce: the link still comes up, but with no notice.
  const std::vector<Case> cases = {
      {BlePeripheralProperties{"Nimbet iPhone", kPhoneId, {}}, FakeOutcome::ok(), {{"Nimbet iPhone", kPhoneId}}},
      {BlePeripheralProperties{std::nullopt, kPhoneId, {}}, FakeOutcome::ok(), {{"Unknown", kPhoneId}}},
      {std::nullopt, FakeOutcome::ok(), {}},
      {BlePeripheralProperties{"x", kPhoneId, {}}, FakeOutcome::failing("gone"), {}},
  };
  for (const auto& c : cases) {
    ConnectRig rig;
    // The phone is already a target, so a successful connect must not add it a second time; the
    // list is expected to hold one entry in these cases.
    rig.ble.reconnect_target_list().set({kPhoneId});
    rig.phone.peripheral->set_properties(c.props, c.outcome);
    log::Capture cap;
    ASSERT_TRUE(rig.run(run_connect_flow(rig.manager, rig.phone.peripheral)));
    EXPECT_EQ(rig.notices(), c.notices);
    EXPECT_EQ(rig.ble.reconnect_targets(), std::vector<std::string>{kPhoneId});
    // Auto-reconnect is switched on together with the notice, so a phone whose properties couldn't
    // be read leaves it off.
    EXPECT_EQ(rig.ble.auto_reconnect().get(), !c.notices.empty());
    EXPECT_EQ(rig.ble.state(), BleState::Connected);
    EXPECT_FALSE(rig.ble.keepalive_task().get()->finished());
    EXPECT_EQ(lines_of(cap, kConnectLogTarget).back(), "BLE connected (handshake OK), max_payload=509");
  }
}

// ---- selection -------------------------------------------------------------------------------

TEST(Candidates, MatchingAndDescription) {
  struct Case {
    std::optional<BlePeripheralProperties> props;
    FakeOutcome outcome;
    std::optional<std::vector<std::string>> saved;
    Result<bool> matches;
    std::string description;
  };
  const std::string nus(platform::kNusServiceUuid);
  // Carrying the service isn't enough: both `TV` rows have `has_nus=true` and don't match. Absent
  // properties are a plain no, while a failed read is passed on as an error; the description turns
  // both into text instead of failing.
  const std::vector<Case> cases = {
      {BlePeripheralProperties{"Nimbet 7", kPhoneId, {nus}}, FakeOutcome::ok(), std::nullopt, true,
       R"(name="Nimbet 7" address=AA:BB:CC:DD:EE:FF has_nus=true likely_name=true)"},
      {BlePeripheralProperties{std::nullopt, kPhoneId, {}}, FakeOutcome::ok(), std::nullopt, false,
       R"(name="Unknown" address=AA:BB:CC:DD:EE:FF has_nus=false likely_name=false)"},
      {BlePeripheralProperties{"TV", kPhoneId, {nus}}, FakeOutcome::ok(), std::vector<std::string>{"aa:bb:cc:dd:ee:ff"},
       false, R"(name="TV" address=AA:BB:CC:DD:EE:FF has_nus=true likely_name=false)"},
      {BlePeripheralProperties{"TV", "11:22:33:44:55:66", {nus}}, FakeOutcome::ok(), std::vector<std::string>{kPhoneId},
       false, R"(name="TV" address=11:22:33:44:55:66 has_nus=true likely_name=false)"},
      {std::nullopt, FakeOutcome::ok(), std::vector<std::string>{kPhoneId}, false, "props=none"},
      {std::nullopt, FakeOutcome::failing("E"), std::nullopt, fail("E"), R"(props_error="E")"},
  };
  for (const auto& c : cases) {
    PhoneRig rig;
    rig.phone.peripheral->set_properties(c.props, c.outcome);
    EXPECT_EQ(rig.run(candidate_matches(*rig.phone.peripheral, c.saved)), c.matches);
    EXPECT_EQ(rig.run(describe_candidate(*rig.phone.peripheral)), c.description);
  }
}

TEST(Selection, EndsWithoutACandidate) {
  for (bool saved : {false, true}) {
    PhoneRig rig;
    // No list means discovery and a list means saved addresses. The two modes share the 30 s limit
    // and differ in the mode name, the reason and the final error.
    std::optional<std::vector<std::string>> list;
    if (saved) list = std::vector<std::string>{kPhoneId};
    log::Capture cap;
    auto done = rig.start(connect_select(rig.manager, rig.adapter, list));
    rig.pass(29s);
    EXPECT_FALSE(done->done);
    rig.pass(1s);
    ASSERT_TRUE(done->done);
    const std::string mode = saved ? "saved_address" : "discovery";
    EXPECT_EQ(*done->value, fail(saved ? "Scan timeout \u2014 target device not found"
                                       : "Scan timeout \u2014 no Nimbet device found"));
    // The whole log is compared, so this also proves that no candidate and no event was handled in
    // between.
    EXPECT_EQ(lines_of(cap, kSelectLogTarget),
              (std::vector<std::string>{"[NT_TRACE][desktop_ble:connect_select_begin] mode=" + mode,
                                        "[NT_TRACE][desktop_ble:connect_cache] mode=" + mode + " count=0",
                                        "[NT_TRACE][desktop_ble:connect_timeout] mode=" + mode + " tried=0 reason=" +
                                            (saved ? "target_not_found" : "device_not_found")}));
    EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
  }
}

TEST(Selection, ACachedPhoneConnectsWithoutLookingAtEvents) {
  ConnectRig rig;
  // The event is queued before the selection starts. The phone is in the adapter's list, so the
  // cache pass connects it first and the event stays unread, as the missing `scan_event` lines
  // show.
  rig.adapter->emit({BleCentralEvent::Kind::Discovered, kPhoneId, ""});
  log::Capture cap;
  EXPECT_TRUE(rig.run(connect_select(rig.manager, rig.adapter, std::nullopt)));
  const auto lines = lines_of(cap, kSelectLogTarget);
  EXPECT_TRUE(has(lines, "[NT_TRACE][desktop_ble:connect_success] mode=discovery source=cache id=AA:BB:CC:DD:EE:FF"));
  for (const auto& l : lines) EXPECT_EQ(l.find("scan_event"), std::string::npos) << l;
}

TEST(Selection, AFailingCandidateIsTriedThreeTimesOnLaterSightings) {
  PhoneRig rig;
  rig.adapter->set_peripherals({rig.phone.peripheral});
  rig.phone.peripheral->on_connect(FakeOutcome::failing("E"));
  log::Capture cap;
  auto done = rig.start(connect_select(rig.manager, rig.adapter, std::nullopt));
  // The first attempt comes from the cache. Its failure puts the state back to Scanning, so that
  // the selection can go on with events.
  EXPECT_EQ(rig.phone.peripheral->connect_calls(), 1);
  EXPECT_EQ(rig.ble.state(), BleState::Scanning);
  // Four sightings but just two more attempts: with the one from the cache that makes three, the
  // limit for one phone. The event of kind Other names no phone and starts nothing.
  for (int i = 0; i < 4; ++i) rig.adapter->emit({BleCentralEvent::Kind::Updated, kPhoneId, ""});
  rig.adapter->emit({BleCentralEvent::Kind::Other, "", "PropertiesChanged /org/bluez/hci0"});
  rig.settle();
  EXPECT_EQ(rig.phone.peripheral->connect_calls(), 3);
  rig.pass(30s);
  ASSERT_TRUE(done->done);
  EXPECT_EQ(*done->value, fail("No connectable Nimbet device found; last error: E"));
  // `tried=1` counts phones, not attempts: three attempts on the same phone are one.
  EXPECT_TRUE(has(lines_of(cap, kSelectLogTarget),
                  "[NT_TRACE][desktop_ble:connect_timeout] mode=discovery tried=1 last_err=E"));
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
}

TEST(Selection, TheEndOfTheSubscriptionEndsItLikeTheDeadline) {
  PhoneRig rig;
  auto done = rig.start(connect_select(rig.manager, rig.adapter, std::nullopt));
  rig.adapter->end_events();
  // No time is passed here: the closed event stream alone has to end the wait, with the error of
  // the 30 s limit.
  rig.settle();
  ASSERT_TRUE(done->done);
  EXPECT_EQ(*done->value, fail("Scan timeout \u2014 no Nimbet device found"));
}

TEST(ScanConnects, SavedAddressesAndScanFailures) {
  {
    PhoneRig rig;
    log::Capture cap;
    // An empty and a zero address can't identify a phone. With no usable address left, the connect
    // falls back to discovery and so ends with the error of that mode.
    auto done = rig.start(connect_by_saved_address(rig.manager, {"", "00:00:00:00:00:00"}));
    rig.pass(30s);
    EXPECT_EQ(*done->value, fail("Scan timeout \u2014 no Nimbet device found"));
    EXPECT_TRUE(has(lines_of(cap, kConnectLogTarget),
                    "[NT_TRACE][desktop_ble:connect_saved_address_invalid] addresses=,00:00:00:00:00:00 "
                    "fallback=discovery"));
  }
  {
    ConnectRig rig;
    log::Capture cap;
    rig.adapter->on_stop_scan(FakeOutcome::failing("not scanning"));
    // The blank address is dropped and the real one kept, hence `count=1` and the saved-address
    // mode.
    EXPECT_TRUE(rig.run(connect_by_saved_address(rig.manager, {" ", kPhoneId})));
    const auto lines = lines_of(cap, kConnectLogTarget);
    EXPECT_TRUE(has(lines, "[NT_TRACE][desktop_ble:connect_scan_start] mode=saved_address count=1 "
                           "addresses=AA:BB:CC:DD:EE:FF"));
    EXPECT_TRUE(has(lines, "[NT_TRACE][desktop_ble:scan_stop_failed] mode=saved_address err=not scanning"));
    EXPECT_EQ(rig.ble.state(), BleState::Connected) << "a failed stop keeps the link";
    EXPECT_FALSE(rig.ble.keepalive_task().get()->finished());
  }
  {
    PhoneRig rig;
    rig.adapter->on_start_scan(FakeOutcome::failing("InProgress"));
    log::Capture cap;
    EXPECT_EQ(rig.run(connect_by_discovery(rig.manager)), fail("InProgress"));
    EXPECT_TRUE(has(lines_of(cap, kConnectLogTarget), "[NT_TRACE][desktop_ble:scan_start_failed] mode=discovery err=InProgress"));
    // A scan that never started isn't stopped either.
    EXPECT_EQ(rig.adapter->stop_scan_calls(), 0);
  }
}

// ---- manual connect ---------------------------------------------------------------------------

TEST(ManualConnect, OneOfTwoProceedsAndAWedgedAttemptIsCut) {
  PhoneRig rig;
  auto first = rig.start(start_manual_connect(rig.manager));
  // The first call has already set the state to Scanning when it suspends, so the second is
  // refused at once and names that state. The refusal must not disturb the first, which is still
  // running.
  auto second = rig.start(start_manual_connect(rig.manager));
  ASSERT_TRUE(second->done);
  EXPECT_EQ(*second->value, fail("Connection already in progress (Scanning)"));
  EXPECT_FALSE(first->done);
  // The selection ends at 30 s on its own.
  rig.pass(30s);
  EXPECT_EQ(*first->value, fail("Scan timeout \u2014 no Nimbet device found"));
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);

  // A phone that asks for a code nobody types, seen again and again: three attempts of 45 s
  // each, cut at 120 s.
  rig.adapter->set_peripherals({rig.phone.peripheral});
  rig.phone.set_script({.answer = SimPhone::Answer::Pair});
  log::Capture cap;
  auto wedged = rig.start(start_manual_connect(rig.manager));
  // The first attempt comes from the cache and these two sightings give the other two. Three times
  // 45 s would be 135 s, so the 120 s limit falls into the third attempt.
  for (int i = 0; i < 2; ++i) rig.adapter->emit({BleCentralEvent::Kind::Updated, kPhoneId, ""});
  rig.pass(119s);
  EXPECT_FALSE(wedged->done);
  rig.pass(1s);
  ASSERT_TRUE(wedged->done);
  EXPECT_EQ(*wedged->value, fail("scan/connect attempt timed out; BLE adapter session reset"));
  EXPECT_TRUE(has(lines_of(cap, kConnectLogTarget),
                  "[NT_TRACE][desktop_ble:scan_attempt_wedged] timeout=120s \u2014 resetting adapter session"));
  // The cached adapter is forgotten, so the next attempt asks the central for its adapters again
  // instead of reusing a session that may hang.
  EXPECT_FALSE(rig.ble.adapter().get());
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
}

// ---- the whole road ----------------------------------------------------------------------------

TEST(PhoneLinkRoad, FromAScanEventToAConnectedCaughtUpLinkThenRecognisedAgain) {
  PhoneRig rig;
  // The phone's script below uses the same account id, so both sides belong to one account.
  rig.sign_in("u3");
  rig.phone.show_code("505050");
  rig.phone.set_script({.answer = SimPhone::Answer::Pair, .account_id = "u3"});
  int catch_ups = 0;
  rig.ble.set_catch_up([&catch_ups](std::shared_ptr<BleManager>) -> asio::awaitable<void> {
    ++catch_ups;
    co_return;
  });
  log::Capture cap;
  // The adapter knows no phone yet, so the cache pass finds nothing and the selection waits for an
  // event.
  auto connect = rig.start(start_manual_connect(rig.manager));
  EXPECT_EQ(rig.ble.state(), BleState::Scanning);
  // The event carries an id and no peripheral, so the phone has to be in the adapter's list before
  // the event is sent.
  rig.adapter->set_peripherals({rig.phone.peripheral});
  rig.adapter->emit({BleCentralEvent::Kind::Discovered, kPhoneId, ""});
  rig.settle();
  EXPECT_EQ(rig.ble.state(), BleState::Handshaking);
  // The handshake is waiting for the code the phone shows. Submitting it lets the handshake
  // finish, and with it the connect started above.
  EXPECT_TRUE(rig.run(pair_submit_code(*rig.pairing, rig.ble, "505050")));
  ASSERT_TRUE(connect->done);
  EXPECT_TRUE(*connect->value);
  EXPECT_EQ(rig.ble.state(), BleState::Connected);
  EXPECT_EQ(catch_ups, 1);
  // The secret was worked out on both sides from the code; equal values show that pairing stored
  // what the phone holds.
  EXPECT_EQ(rig.pairing->pairing_secret(), rig.phone.secret());
  std::vector<ConnectedDevice> notices;
  while (rig.devices->try_receive([&](boost::system::error_code, ConnectedDevice d) { notices.push_back(d); })) {
  }
  EXPECT_EQ(notices, (std::vector<ConnectedDevice>{{"Nimbet iPhone", kPhoneId}}));
  EXPECT_EQ(rig.ble.reconnect_targets(), std::vector<std::string>{kPhoneId});
  const auto select = lines_of(cap, kSelectLogTarget);
  EXPECT_TRUE(has(select, "[NT_TRACE][desktop_ble:scan_event] kind=discovered id=AA:BB:CC:DD:EE:FF"));
  EXPECT_TRUE(has(select, "[NT_TRACE][desktop_ble:connect_candidate] mode=discovery source=event id=AA:BB:CC:DD:EE:FF "
                          "matched=true name=\"Nimbet iPhone\" address=AA:BB:CC:DD:EE:FF has_nus=true likely_name=true"));
  EXPECT_EQ(lines_of(cap, kConnectLogTarget).back(), "BLE connected (handshake OK), max_payload=509");
  // The keepalive runs: silence brings a ping.
  rig.pass(15s);
  EXPECT_EQ(rig.phone.peripheral->writes().back().bytes, (std::vector<uint8_t>{0x00, 0x01, 0x05, 0x00}));

  // The user disconnects; the next connect is recognised by the secret.
  rig.run(disconnect_link(rig.ble));
  // The phone now answers as one that knows the secret. It is still in the adapter's list, so the
  // connect needs neither a scan event nor a code and is done at once.
  rig.phone.set_script({.answer = SimPhone::Answer::HelloAck, .account_id = "u3"});
  auto again = rig.start(start_manual_connect(rig.manager));
  ASSERT_TRUE(again->done);
  EXPECT_TRUE(*again->value);
  // One accepted proof for the pairing and one for the return: being recognised skips the code but
  // not the verification.
  EXPECT_EQ(rig.phone.verify_accepted(), 2);
  EXPECT_EQ(catch_ups, 2);
}
