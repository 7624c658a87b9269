#include <gtest/gtest.h>

#include "fakes/fake_link.h"
#include "fakes/run_awaitable.h"
#include "phone/ble_replay.h"
#include "relay/network_transport.h"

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
    if (c.relay) {
      auto relay = std::make_shared<relay::NetworkTransport>();
      relay::RelayStatus status;
      status.state = *c.relay;
      relay->set_status(status);
      link.manager->set_relay_transport(relay);
    }
    EXPECT_EQ(test::run_awaitable(phone::phone_link_available(*link.manager)), c.available);
    if (c.phone_answer) {
      EXPECT_EQ(link.manager->state(), ble::BleState::Disconnected);
    }
  }
}
