// Reconnect targets, the saved-address attempt and the reconnect loop on the manual timer,
// with scripted connect outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ble/ble_lifecycle.h"
#include "ble/ble_targets.h"
#include "ble/connect_routines.h"
#include "core/log.h"
#include "core/time_limit.h"
#include "link_rig.h"

using namespace nimbet;
using namespace std::chrono_literals;
using ble::BleState;

namespace {

// Log target by which the loop tests pick the reconnect loop's own lines out of a capture.
constexpr std::string_view kLoopTarget = "app_lib::ble_manager::ble_lifecycle";

// Scripted connect routines that record when each attempt started (on the link's timer).
struct Script {
  // The routines built below capture this Script by pointer, so it has to stay alive and in place
  // for as long as a loop or attempt may still call them.
  test::LinkRig& rig;
  // Start times in whole seconds of the link's manual timer. Both are stamped before the outcome
  // is produced, so a failed or cut attempt is counted too.
  std::vector<std::chrono::seconds> saved_at, discovery_at;
  std::vector<std::vector<std::string>> saved_addresses;
  // The routines call these members at the moment of the attempt, so a test may swap an outcome
  // after routines() was handed out, even while the loop is running.
  std::function<Status()> saved = [] { return fail("saved: no answer"); };
  std::function<Status()> discovery = [] { return fail("discovery: nothing found"); };
  // Makes the saved-address attempt sleep 1000 hours on the link's timer. In practice it can then
  // end only by being cut from outside, which is how the time limit is exercised.
  bool saved_hangs = false;

  std::chrono::seconds now() const { return std::chrono::duration_cast<std::chrono::seconds>(rig.link.timer.now()); }

  ble::ConnectRoutines routines() {
    ble::ConnectRoutines r;
    r.start_manual_connect = [this](ble::BleManager&) -> boost::asio::awaitable<Status> {
      discovery_at.push_back(now());
      co_return discovery();
    };
    r.connect_by_saved_address = [this](ble::BleManager& ble,
                                        std::vector<std::string> addresses) -> boost::asio::awaitable<Status> {
      saved_at.push_back(now());
      // Keeps the list passed to each attempt, so a test can check that the configured targets
      // arrive whole and in order.
      saved_addresses.push_back(addresses);
      if (saved_hangs) co_await sleep_for(ble.timer(), std::chrono::hours(1000));
      co_return saved();
    };
    // The scan-attempt limit as the connect flow gives it.
    r.guard_scan_attempt = [](ble::BleManager& ble, ble::ConnectRoutines::Attempt attempt) -> boost::asio::awaitable<Status> {
      // An empty result means that 120 s of timer time passed before the attempt finished.
      // Otherwise it holds the attempt's own status, good or bad, which is passed on unchanged.
      auto done = co_await within(ble.timer(), 120s, attempt());
      if (done) co_return *done;
      // Dropping the adapter makes the following attempt open a new session instead of reusing the
      // one that hung.
      ble.adapter().set(nullptr);
      co_await ble::mark_disconnected(ble, true);
      co_return fail("scan/connect attempt timed out; BLE adapter session reset");
    };
    return r;
  }
};

// Differences between neighbouring times: starts at 2, 6 and 14 s give 4 and 8. Fewer than two
// times give an empty list, because the index starts at 1.
std::vector<std::chrono::seconds> gaps(const std::vector<std::chrono::seconds>& at) {
  std::vector<std::chrono::seconds> out;
  for (std::size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
  return out;
}

}  // namespace

TEST(ReconnectTargets, SetLogsTheListAndSwitchesTheFlag) {
  test::LinkRig rig;
  log::Capture logs;
  // The flag follows the list: a non-empty list switches auto-reconnect on, and the empty one
  // further down switches it off again.
  rig.run(ble::set_reconnect_targets(rig.ble, {"AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66"}));
  EXPECT_TRUE(rig.ble.auto_reconnect().get());
  EXPECT_EQ(rig.ble.reconnect_targets(), (std::vector<std::string>{"AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66"}));
  rig.run(ble::set_reconnect_targets(rig.ble, {"AA:BB:CC:DD:EE:FF"}));
  rig.run(ble::set_reconnect_targets(rig.ble, {}));
  EXPECT_FALSE(rig.ble.auto_reconnect().get());
  EXPECT_TRUE(rig.ble.reconnect_targets().empty());
  // One line per call, with the addresses joined by commas in list order. The empty list is logged
  // as well, with count=0 and nothing after the equals sign.
  EXPECT_EQ(logs.texts("app_lib::ble_manager::ble_targets"),
            (std::vector<std::string>{
                "[NT_TRACE][desktop_ble:reconnect_targets] count=2 addresses=AA:BB:CC:DD:EE:FF,11:22:33:44:55:66",
                "[NT_TRACE][desktop_ble:reconnect_targets] count=1 addresses=AA:BB:CC:DD:EE:FF",
                "[NT_TRACE][desktop_ble:reconnect_targets] count=0 addresses="}));

  // A connected address joins once; the flag comes on even when it was listed.
  ble::remember_reconnect_target(rig.ble, "AA");
  ble::remember_reconnect_target(rig.ble, "BB");
  // Switched off by hand so that the next call, whose address is already listed, can be seen to
  // switch it on without growing the list.
  rig.ble.auto_reconnect().set(false);
  ble::remember_reconnect_target(rig.ble, "AA");
  EXPECT_EQ(rig.ble.reconnect_targets(), (std::vector<std::string>{"AA", "BB"}));
  EXPECT_TRUE(rig.ble.auto_reconnect().get());
}

TEST(ReconnectTargets, SavedAddressAttemptClaimsTheLinkOrRefuses) {
  test::LinkRig rig;
  Script script{rig};
  auto routines = script.routines();

  // With an empty list the attempt ends in an error before any connect routine is called.
  EXPECT_EQ(rig.run(ble::connect_saved_targets(rig.ble, routines)).error(), "No target addresses configured");
  rig.ble.reconnect_target_list().set({"AA", "BB"});

  // Another attempt holds the link: refused, naming its state, nothing started.
  for (auto busy : {BleState::Scanning, BleState::Connecting, BleState::Handshaking}) {
    rig.link.set_state(busy);
    auto r = rig.run(ble::connect_saved_targets(rig.ble, routines));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Connection already in progress (" + std::string(ble::ble_state_debug_name(busy)) + ")");
    EXPECT_EQ(rig.ble.state(), busy);
  }
  rig.link.set_state(BleState::Connected);
  // An existing connection counts as success. The empty saved_at afterwards covers the three
  // refused runs as well as this one.
  EXPECT_TRUE(rig.run(ble::connect_saved_targets(rig.ble, routines)));
  EXPECT_TRUE(script.saved_at.empty());

  // Claimed: Scanning while the attempt runs; a failure hands the link back.
  rig.link.set_state(BleState::Disconnected);
  // Filled from inside the routine, the one place where the claimed state can be seen. It stays
  // empty, and the check below fails, if the routine never ran.
  std::optional<BleState> during;
  script.saved = [&] {
    during = rig.ble.state();
    return fail("saved: no answer");
  };
  EXPECT_EQ(rig.run(ble::connect_saved_targets(rig.ble, routines)).error(), "saved: no answer");
  EXPECT_EQ(during, BleState::Scanning);
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
  EXPECT_EQ(script.saved_addresses.back(), (std::vector<std::string>{"AA", "BB"}));

  // A failure after the link moved on leaves its state alone.
  script.saved = [&] {
    // The routine itself moves the link on from Scanning before it fails. The clean-up may hand
    // back just the claim it made, so Connecting has to survive the error.
    ble::set_ble_state(rig.ble, BleState::Connecting);
    return fail("handshake failed: x");
  };
  EXPECT_FALSE(rig.run(ble::connect_saved_targets(rig.ble, routines)));
  EXPECT_EQ(rig.ble.state(), BleState::Connecting);
}

TEST(ReconnectTargets, OfTwoClaimsTogetherOnlyOneProceeds) {
  test::LinkRig rig;
  Script script{rig};
  auto routines = script.routines();
  rig.ble.reconnect_target_list().set({"AA"});
  // A manual connect's claim lands first: the saved-address attempt loses.
  EXPECT_EQ(ble::claim_scanning(rig.ble), BleState::Disconnected);
  // The claim returns the state it found, so Disconnected above meant that the manual side won.
  // The attempt now finds Scanning and is refused like any other busy link.
  EXPECT_EQ(rig.run(ble::connect_saved_targets(rig.ble, routines)).error(), "Connection already in progress (Scanning)");
  // The saved-address attempt first: the manual connect's claim sees Scanning.
  rig.link.set_state(BleState::Disconnected);
  std::optional<BleState> second;
  script.saved = [&] {
    // Claiming from inside the running attempt stands in for a second caller arriving in the
    // middle of it. Getting Scanning back tells that caller that it lost.
    second = ble::claim_scanning(rig.ble);
    return Status{};
  };
  EXPECT_TRUE(rig.run(ble::connect_saved_targets(rig.ble, routines)));
  EXPECT_EQ(second, BleState::Scanning);
}

TEST(ReconnectLoop, FailingCyclesBackOffFromTwoToSixtySeconds) {
  test::LinkRig rig;
  Script script{rig};
  log::Capture logs;
  rig.ble.auto_reconnect().set(true);
  rig.ble.reconnect_target_list().set({"AA:BB:CC:DD:EE:FF"});
  rig.start(ble::auto_reconnect_loop(rig.link.manager, script.routines()));
  // Attempts fall at 2, 6, 14, 30, 62, 122 and 182 s, so 183 s covers seven of them. The eighth
  // would come at 242 s.
  rig.advance(183s);
  ASSERT_EQ(script.saved_at.size(), 7u);
  EXPECT_EQ(script.saved_at.front(), 2s);
  // The wait doubles from 2 s after each failed cycle. After 32 s it would be 64 s, but it is
  // capped at 60 s and stays there.
  EXPECT_EQ(gaps(script.saved_at), (std::vector<std::chrono::seconds>{4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(script.discovery_at, script.saved_at);  // each failure falls back at once
  EXPECT_EQ(rig.ble.state(), BleState::Disconnected);

  // The first three lines belong to the first cycle: the attempt, the fallback, then one summary
  // holding both errors.
  auto lines = logs.texts(kLoopTarget);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Auto-reconnect attempt (backoff: 2s)");
  EXPECT_EQ(lines[1], "Auto-reconnect by saved address failed: saved: no answer; falling back to discovery");
  EXPECT_EQ(lines[2], "Auto-reconnect failed: saved: no answer; discovery fallback failed: discovery: nothing found");
  EXPECT_TRUE(logs.contains("Auto-reconnect attempt (backoff: 60s)"));
}

TEST(ReconnectLoop, WaitsForTheFlagAndStartsDoublingFromFive) {
  test::LinkRig rig;
  Script script{rig};
  log::Capture logs;
  rig.link.link_up();  // never even looked at while the flag is off
  rig.start(ble::auto_reconnect_loop(rig.link.manager, script.routines()));
  rig.advance(60s);
  // The link is up, so a zero count shows that the flag is tested before the loop asks the phone
  // anything.
  EXPECT_EQ(rig.link.phone->is_connected_calls(), 0);
  EXPECT_FALSE(logs.contains("Auto-reconnect attempt"));

  // The flag is looked at 2 s after start and then every 5 s (62 s is the next look).
  rig.ble.auto_reconnect().set(true);
  // Without this the look at 62 s would find a live link and check it instead of starting an
  // attempt.
  ble::set_ble_state(rig.ble, BleState::Disconnected);
  // Runs to 260 s. Attempts start at 62, 72, 92, 132, 192 and 252 s, because the backoff was 5 s
  // when the flag came on and then doubles up to 60 s.
  rig.advance(200s);
  ASSERT_GE(script.discovery_at.size(), 6u);
  EXPECT_EQ(script.discovery_at.front(), 62s);
  // Trims later attempts so that the gaps can be compared exactly. The size check above ensures
  // that this never pads the list with zeros.
  script.discovery_at.resize(6);
  EXPECT_EQ(gaps(script.discovery_at), (std::vector<std::chrono::seconds>{10s, 20s, 40s, 60s, 60s}));
  EXPECT_TRUE(script.saved_at.empty());  // no targets: discovery only
  EXPECT_EQ(logs.texts(kLoopTarget).front(), "Auto-reconnect attempt (backoff: 5s)");
  EXPECT_TRUE(logs.contains("Auto-reconnect failed: discovery: nothing found"));
}

TEST(ReconnectLoop, ALiveLinkIsCheckedEverySevenSecondsAndBusyOnesAreLeftAlone) {
  test::LinkRig rig;
  Script script{rig};
  log::Capture logs;
  rig.ble.auto_reconnect().set(true);
  rig.link.link_up();
  rig.start(ble::auto_reconnect_loop(rig.link.manager, script.routines()));
  rig.advance(23s);  // looks at 2, 9, 16 and 23 s
  // Each round on a live link is a 5 s wait plus the 2 s backoff, hence the 7 s between looks and
  // four checks by 23 s.
  EXPECT_EQ(rig.link.phone->is_connected_calls(), 4);
  EXPECT_FALSE(logs.contains("Auto-reconnect attempt"));

  // A connect in progress: one more second per look, backoff unchanged.
  rig.link.set_state(BleState::Connecting);
  rig.advance(8s);  // looks at 30 s (the 5 s wait, then the 2 s backoff), next 1 s + 2 s later
  // The time is now 31 s. The look at 30 s found Connecting and put the next one at 33 s, so the
  // change made here is noticed then and not at once.
  rig.link.set_state(BleState::Disconnected);
  script.discovery = [] { return Status{}; };
  rig.advance(3s);
  ASSERT_EQ(script.discovery_at, std::vector<std::chrono::seconds>{33s});
  // The backoff is still 2 s: neither the checks of the live link nor the busy look raised it.
  EXPECT_TRUE(logs.contains("Auto-reconnect attempt (backoff: 2s)"));
  EXPECT_TRUE(logs.contains("Auto-reconnect succeeded"));
}

TEST(ReconnectLoop, AHangingAttemptIsCutAndDiscoveryFollows) {
  test::LinkRig rig;
  Script script{rig};
  log::Capture logs;
  auto adapter = std::make_shared<platform::FakeBleAdapter>("hci0");
  // An adapter is set beforehand so that the null found at the end proves the reset took place.
  rig.ble.adapter().set(adapter);
  rig.ble.auto_reconnect().set(true);
  rig.ble.reconnect_target_list().set({"AA:BB:CC:DD:EE:FF"});
  script.saved_hangs = true;
  script.discovery = [] { return fail("No BLE adapter found"); };
  rig.start(ble::auto_reconnect_loop(rig.link.manager, script.routines()));
  rig.advance(125s);
  // The saved attempt starts at 2 s and is cut after 120 s, so discovery follows at 122 s without
  // another backoff in between.
  EXPECT_EQ(script.discovery_at, std::vector<std::chrono::seconds>{122s});
  EXPECT_EQ(rig.ble.adapter().get(), nullptr);  // the next attempt starts a fresh session
  EXPECT_TRUE(logs.contains(
      "Auto-reconnect failed: scan/connect attempt timed out; BLE adapter session reset; discovery fallback failed: No "
      "BLE adapter found"));
}
