/*
 * Checks whether the phone counts as reachable and how recent history is replayed to it. Both
 * tests run the coroutine under test against a FakeLink, whose phone gives scripted answers and
 * records its writes. The first goes through combinations of link and relay state. The second
 * drives the replay step by step: handlers run only when the test polls its io_context, and pauses
 * end only when the test fires the link's timer, so no real time passes.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "fakes/fake_link.h"
#include "fakes/run_awaitable.h"
#include "fakes/temp_dir.h"
#include "phone/ble_replay.h"
#include "relay/network_transport.h"
#include "state/session_history.h"

using namespace nimbet;
using platform::FakeOutcome;

TEST(PhoneLinkAvailable, BluetoothFirstThenTheRelay) {
  struct Case {
    const char* name;
    bool link_up;
    std::optional<FakeOutcome> phone_answer;
    std::optional<std::string> relay;  // none: the relay task has not installed one
    bool available;
  } cases[] = {
      {"link verified", true, std::nullopt, std::nullopt, true},
      {"link verified, relay down", true, std::nullopt, "disconnected", true},
      {"no link, relay connected", false, std::nullopt, "connected", true},
      {"no link, relay connecting", false, std::nullopt, "connecting", false},
      {"no link, relay disconnected", false, std::nullopt, "disconnected", false},
      {"no link before the relay task", false, std::nullopt, std::nullopt, false},
      {"stale link, relay connected", true, FakeOutcome::answer(false), "connected", true},
      {"stale link, no relay", true, FakeOutcome::answer(false), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    if (c.link_up) link.link_up();
    if (c.phone_answer) link.phone->on_is_connected(*c.phone_answer);
    // Without a state no transport is installed at all, which is a different case from an
    // installed relay that is disconnected.
    if (c.relay) {
      auto relay = std::make_shared<relay::NetworkTransport>();
      relay::RelayStatus status;
      status.state = *c.relay;
      relay->set_status(status);
      link.manager->set_relay_transport(relay);
    }
    EXPECT_EQ(test::run_awaitable(phone::phone_link_available(*link.manager)), c.available);
    // Asking has a side effect: when the phone answers that it is gone, the link is marked down,
    // even if the relay makes the result true.
    if (c.phone_answer) {
      EXPECT_EQ(link.manager->state(), ble::BleState::Disconnected);
    }
  }
}

TEST(RecentHistoryReplay, OverTheLinkGroupsOfTenWithAPauseAndTheLinkAskedBeforeEach) {
  test::TempDir dir;
  ManualClock clock;
  auto history = std::make_shared<state::SessionHistory>(dir.path() / "history", 500, clock);
  // 25 messages make groups of 10, 10 and 5, so there is a third group left to hold back.
  for (int i = 0; i < 25; ++i) {
    state::session_history_upsert(*history, "s1", "m" + std::to_string(i), "assistant", "text", 1000 + i);
  }
  test::FakeLink link(history, &clock);
  // The second session has a keyframe but no stored messages.
  link.manager->keyframes().set({{"s1", ble::Keyframe{}}, {"empty", ble::Keyframe{}}});
  link.link_up();
  boost::asio::io_context io;
  // Runs handlers until none is ready. An io_context that runs out of work stops, and poll would
  // then do nothing until restart is called.
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) io.restart();
  };
  // Lets one second pass on the link's timer.
  auto second = [&] {
    const auto until = link.timer.now() + std::chrono::seconds(1);
    // Deadlines are fired one by one in order, settling after each, because a resumed coroutine
    // may set another timer that falls within the same second.
    while (auto due = link.timer.next_deadline()) {
      if (*due > until) break;
      link.timer.fire_earliest();
      settle();
    }
    link.timer.set_now(until);
  };
  bool done = false;
  boost::asio::co_spawn(io, phone::replay_recent_history(*link.manager), [&](std::exception_ptr) { done = true; });
  settle();
  const auto first = link.phone->writes().size();
  EXPECT_GT(first, 0u);
  // The second group is written only once the pause has passed; settling alone did not bring it.
  second();
  const auto two = link.phone->writes().size();
  EXPECT_GT(two, first);
  // The phone went away before the third group: it is asked, and nothing more is written.
  const int asked = link.phone->is_connected_calls();
  // The answer changes only after the second group is out, so the check before the third is the
  // first to see it.
  link.phone->on_is_connected(FakeOutcome::answer(false));
  second();
  // The replay ends here instead of waiting for the phone to return, and the last five messages
  // stay unsent.
  EXPECT_TRUE(done);
  EXPECT_EQ(link.phone->writes().size(), two);
  EXPECT_EQ(link.phone->is_connected_calls(), asked + 1);
}
