// The phone link with the phone messaging on top: the data key across pairing changes, the
// message forms the phone sends once the link is verified, and the handshake beside a relay
// that has stopped taking frames.
#include <gtest/gtest.h>

#include "account/account_login.h"
#include "app/app_handle.h"
#include "app/lib.h"
#include "ble/ble_commands.h"
#include "ble/ble_crypto.h"
#include "ble/ble_device_commands.h"
#include "ble/phone_rig.h"
#include "core/event_sink.h"
#include "fakes/app_rig.h"
#include "phone/ble_send.h"
#include "phone/ios_command_dispatcher.h"
#include "program/command_table.h"
#include "proto/tandri.pb.h"
#include "relay/network_transport.h"
#include "relay/relay_channels.h"

using namespace nimbet;
using namespace std::chrono_literals;
using test::PhoneRig;
using test::SimPhone;

namespace {

constexpr const char* kPush = R"({"session_id":"s1","state":"working"})";

// The relay as the program wires it; each frame it takes is kept.
struct RelayRecorder {
  std::vector<std::vector<uint8_t>> frames;
  void attach(ble::BleManager& ble) {
    auto transport = std::make_shared<relay::NetworkTransport>();
    relay::RelayStatus up;
    up.state = "connected";
    transport->set_status(up);
    ble.set_relay_transport(transport);
    ble.set_relay_sender([this](std::vector<uint8_t> envelope, int32_t) -> boost::asio::awaitable<Status> {
      frames.push_back(std::move(envelope));
      co_return Status{};
    });
  }
};

bool sealed(const std::vector<uint8_t>& envelope) { return envelope.at(1) & 0x04; }

bool opens_with(const SimPhone::Key& secret, const std::vector<uint8_t>& envelope) {
  const auto payload = std::span(envelope).subspan(2);
  return ble::open_sealed(ble::derive_data_key(secret), payload).has_value();
}

tandri::Command terminal_send(const std::string& request_id, const std::string& text) {
  tandri::Command c;
  c.set_request_id(request_id);
  c.mutable_terminal_send()->set_ai_session_id("s1");
  c.mutable_terminal_send()->set_text(text);
  return c;
}

}  // namespace

// A phone that held secret A pairs anew while a state push goes through the relay: from the
// pairing on, both sides use the key of the new secret; forgetting the phone, unbinding the
// account or signing in as another account leaves no key and no link.
TEST(LinkDataKey, FollowsEveryChangeOfThePairingSecret) {
  PhoneRig rig;
  RelayRecorder relay;
  relay.attach(rig.ble);
  const auto old_secret = SimPhone::secret_of_code("111111");
  ASSERT_TRUE(rig.pairing->save_pairing_secret(old_secret));
  rig.phone.show_code("307142");
  rig.phone.set_script({.answer = SimPhone::Answer::Pair});
  rig.start_link();
  ASSERT_FALSE(rig.handshake->done);  // waiting for the typed code

  ASSERT_TRUE(rig.run(phone::send_state_frame(rig.ble, kPush, 0)));
  ASSERT_EQ(relay.frames.size(), 1u);
  EXPECT_TRUE(opens_with(old_secret, relay.frames[0]));

  ASSERT_TRUE(rig.run(ble::pair_submit_code(*rig.pairing, rig.ble, "307142")));
  ASSERT_TRUE(rig.finish_link());
  const auto new_secret = SimPhone::secret_of_code("307142");
  ASSERT_EQ(rig.phone.secret(), new_secret);

  tandri::Command approval;
  approval.set_request_id("r1");
  approval.mutable_approval_response()->set_id("a1");
  approval.mutable_approval_response()->set_decision("allow");
  rig.phone.send_command(approval, true);
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::ApprovalResponse{"a1", "allow"}}));

  ASSERT_TRUE(rig.run(phone::send_state_frame(rig.ble, kPush, 0)));
  const auto to_phone = rig.phone.envelopes().back();
  ASSERT_TRUE(sealed(to_phone));
  EXPECT_TRUE(opens_with(new_secret, to_phone));

  ble::SharedDeviceStore devices(ble::DeviceStore{rig.data.path() / "ble_devices.json", {}});
  ASSERT_TRUE(rig.run(ble::forget_device(rig.ble, devices, "AA:BB:CC:DD:EE:FF")));
  ASSERT_TRUE(rig.run(phone::send_state_frame(rig.ble, kPush, 0)));
  ASSERT_EQ(relay.frames.size(), 2u);
  EXPECT_FALSE(sealed(relay.frames[1]));

  // Every other way the secret goes ends a link up on it too, and nothing crosses that link
  // in clear: not even a push sent right after the clear.
  test::AppRig app;
  app.app.manage(rig.account);
  app.app.manage(rig.pairing);
  app::CommandBridge bridge{app.app, program::command_table()};
  struct Case {
    const char* name;
    std::function<void()> clear;
  } cases[] = {
      {"unbind",
       [&] {
         auto reply = app::call_command(bridge, "account_unbind", "{}");
         ASSERT_TRUE(reply) << reply.error();
         EXPECT_EQ(*reply, "null");
       }},
      {"account change",
       [&] { EXPECT_TRUE(account::clear_pairing_on_account_change(ble::account_pairing_reset(rig.pairing), "7", "8")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rig.pairing->save_pairing_secret(new_secret));
    rig.phone.set_script({.answer = SimPhone::Answer::HelloAck});
    rig.start_link();
    ASSERT_TRUE(rig.finish_link());
    ASSERT_EQ(rig.ble.state(), ble::BleState::Connected);
    const std::size_t written = rig.phone.envelopes().size();
    const std::size_t relayed = relay.frames.size();

    c.clear();
    ASSERT_FALSE(rig.pairing->pairing_secret());
    ASSERT_TRUE(rig.run(phone::send_state_frame(rig.ble, kPush, 0)));
    rig.settle();
    EXPECT_EQ(rig.ble.state(), ble::BleState::Disconnected);
    const auto envelopes = rig.phone.envelopes();
    for (std::size_t i = written; i < envelopes.size(); ++i) {
      // Only the plain control messages of the link's end (type 0).
      EXPECT_EQ(envelopes[i].at(0), 0) << "envelope " << i << " of type " << int(envelopes[i].at(0));
    }
    ASSERT_EQ(relay.frames.size(), relayed + 1);
  }
}

// The phone may answer in JSON of any kind and send Commands unsealed; before the handshake
// has verified it, nothing but a handshake reply is taken.
TEST(PhoneMessageForms, EveryFormTheVerifiedPhoneSendsIsCarriedOut) {
  PhoneRig rig;
  test::TempDir dir;
  RecordingEventSink events;
  app::AppHandle app{events, rig.clock, dir.path() / "data", dir.path() / "home"};
  std::vector<std::pair<std::string, std::string>> approvals;
  std::vector<std::string> typed;
  phone::TerminalControl terminal;
  terminal.send_text = [&](std::string session, std::string text) -> boost::asio::awaitable<Status> {
    typed.push_back(session + " " + text);
    co_return Status{};
  };
  phone::DispatchContext ctx{app, nullptr, nullptr, rig.manager, nullptr, terminal,
                             [&](std::string id, std::string decision) -> boost::asio::awaitable<void> {
                               approvals.emplace_back(std::move(id), std::move(decision));
                               co_return;
                             }};
  auto dispatch_all = [&] {
    for (auto& m : rig.received()) rig.run(phone::dispatch_phone_message(ctx, std::move(m)));
  };

  rig.phone.show_code("307142");
  rig.phone.set_script({.answer = SimPhone::Answer::Pair});
  rig.start_link();
  rig.phone.send_json(R"({"type":"approval_response","id":"early","decision":"allow"})");
  EXPECT_TRUE(rig.received().empty());
  ASSERT_TRUE(rig.run(ble::pair_submit_code(*rig.pairing, rig.ble, "307142")));
  ASSERT_TRUE(rig.finish_link());

  rig.phone.send_json(R"({"type":"approval_response","id":"a1","decision":"deny","v":2})");
  rig.phone.send_command(terminal_send("r1", "ls"), false);
  dispatch_all();
  EXPECT_EQ(approvals, (std::vector<std::pair<std::string, std::string>>{{"a1", "deny"}}));
  EXPECT_EQ(typed, std::vector<std::string>{"s1 ls"});
  EXPECT_EQ(rig.ble.state(), ble::BleState::Connected);

  rig.phone.send_json(R"({"type":"disconnect","reason":"app closed"})");
  dispatch_all();
  EXPECT_EQ(rig.ble.state(), ble::BleState::Disconnected);
}

// A relay that stopped taking frames holds the push that waits for room in its queue, never
// the handshake's own messages.
TEST(HandshakeBesideTheRelay, AStalledRelayDoesNotHoldTheHandshake) {
  PhoneRig rig;
  auto transport = std::make_shared<relay::NetworkTransport>();
  auto queue = std::make_shared<relay::FrameQueue>(rig.io, relay::kRelayFrameCapacity);
  transport->stream_opened(std::make_shared<relay::OutboundSender>(queue));  // nobody reads it
  rig.ble.set_relay_transport(transport);
  rig.ble.set_relay_sender([transport](std::vector<uint8_t> envelope, int32_t push_class) -> boost::asio::awaitable<Status> {
    co_return co_await transport->relay_send(std::string(envelope.begin(), envelope.end()), push_class);
  });
  for (std::size_t i = 0; i < relay::kRelayFrameCapacity; ++i) {
    ASSERT_TRUE(queue->try_send(boost::system::error_code(), std::optional<relay::Frame>(relay::Frame{})));
  }
  const auto secret = SimPhone::secret_of_code("424242");
  ASSERT_TRUE(rig.pairing->save_pairing_secret(secret));
  rig.phone.set_secret(secret);

  rig.start_link(false);
  auto push = rig.start(phone::send_state_frame(rig.ble, kPush, 0));
  EXPECT_FALSE(push->done);  // waiting for room
  rig.handshake = rig.start(ble::session_handshake(rig.ble, rig.replies, rig.verified));
  EXPECT_TRUE(rig.handshake->done);
  EXPECT_TRUE(rig.finish_link());
  EXPECT_EQ(rig.phone.verify_accepted(), 1);

  // Room again: the push goes out.
  EXPECT_TRUE(queue->try_receive([](boost::system::error_code, std::optional<relay::Frame>) {}));
  rig.settle();
  ASSERT_TRUE(push->done);
  EXPECT_TRUE(*push->value);
}
