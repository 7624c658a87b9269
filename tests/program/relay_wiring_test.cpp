// The relay task's phone wiring: frames the relay brings reach the phone command channel.
#include <gtest/gtest.h>

#include "ble/phone_rig.h"
#include "program/relay_task.h"
#include "relay/network_transport.h"
#include "relay/relay_channels.h"

using namespace nimbet;

TEST(RelayWiring, RelayFramesReachThePhoneCommandChannelUntilTheQueueCloses) {
  test::PhoneRig rig;
  auto inbound = std::make_shared<relay::RelayFrameChannel>(rig.io, relay::kRelayFrameCapacity);
  auto deps = program::relay_task_deps(nullptr, rig.manager, std::make_shared<relay::NetworkTransport>(), nullptr,
                                       inbound, rig.account, nullptr);
  auto task = rig.start(deps.phone.receive_envelopes(inbound));
  relay::Frame frame;
  // The text begins with two zero bytes, so the length is passed: built from the bare literal, the
  // string would stop at the first zero and come out empty.
  frame.envelope = std::string("\x00\x00", 2) + R"({"type":"disconnect","reason":"r"})";
  frame.source_device_uuid = "P1";
  ASSERT_TRUE(inbound->try_send(boost::system::error_code(), frame));
  frame.envelope = std::string("\x00\x00", 2) + R"({"type":"hs_error","reason":"late"})";
  ASSERT_TRUE(inbound->try_send(boost::system::error_code(), frame));
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::Disconnect{"r"}, wire::HsError{"late"}}));
  // The receive loop has taken both frames and is waiting for a third. Closing the queue is what
  // ends that wait, and settling lets the coroutine run to its end before done is read.
  inbound->close();
  rig.settle();
  EXPECT_TRUE(task->done);
}
