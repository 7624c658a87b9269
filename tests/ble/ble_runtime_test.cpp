// Reading the phone: envelope decoding on both roads, the receive loop's chunks, routing and
// end, and the keepalive's silences.
#include <gtest/gtest.h>

#include <chrono>

#include "ble/ble_crypto.h"
#include "ble/ble_link_write.h"
#include "ble/ble_network.h"
#include "ble/phone_rig.h"
#include "core/log.h"
#include "proto/tandri.pb.h"

using namespace nimbet;
using namespace nimbet::ble;
using namespace std::chrono_literals;
using platform::FakeOutcome;
using test::PhoneRig;
using test::SimPhone;
namespace asio = boost::asio;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an unchunked envelope: one type byte, one flags byte, then the payload. The relay takes
// it in this form, while the simulated phone splits it into chunks before sending.
Bytes envelope(uint8_t type, uint8_t flags, std::string_view payload) {
  Bytes e{type, flags};
  e.insert(e.end(), payload.begin(), payload.end());
  return e;
}

tandri::Command approval_command(const std::string& id) {
  tandri::Command c;
  c.set_request_id("r1");
  c.mutable_approval_response()->set_id(id);
  c.mutable_approval_response()->set_decision("allow");
  return c;
}

// The relay channel carries strings. Building from the iterators keeps zero bytes, which a
// conversion from a C string would cut at.
std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Keeps warnings of the runtime target alone, so lines from other modules or at other levels
// cannot upset the exact comparisons.
std::vector<std::string> runtime_warnings(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.target == kRuntimeLogTarget && e.level == spdlog::level::warn) out.push_back(e.text);
  }
  return out;
}

// A link whose peer is already verified, with the receive loop reading the phone.
struct ReadingRig : PhoneRig {
  ReadingRig() {
    // False means that no handshake is started; the receive loop is running all the same.
    start_link(false);
    // With no reply channel set, handshake messages are no longer diverted to a handshake and can
    // be seen among the received ones.
    ble.handshake_tx().set(std::nullopt);
    // Stands in for a passed MAC check. Without it the receive loop drops whatever is not a
    // handshake reply.
    verified->store(true);
  }
};

const SimPhone::Key kSecret = SimPhone::secret_of_code("246810");

}  // namespace

// ---- decoding ------------------------------------------------------------------------------

TEST(InboundEnvelope, EachRejectionHasItsLineOverBluetoothAndNoneOverTheRelay) {
  const std::string command = approval_command("a").SerializeAsString();
  Bytes deflated_command = envelope(4, 0x01, command);
  // 0xff is a varint byte that announces a further byte, and none follows. The bytes therefore
  // cannot parse as protobuf, while the untouched command would have parsed and hidden the flag
  // being ignored.
  deflated_command.push_back(0xff);  // not a Command once read as plain
  struct Case {
    const char* name;
    Bytes envelope;
    bool with_secret;
    std::optional<std::string> line;
  };
  // Some lines count the whole envelope and some the payload after the two header bytes: a lone
  // byte gives bytes=1, while a bare header of type 0 gives bytes=0. Sealing adds 28 bytes, so 20
  // plain bytes are reported as 48.
  const std::vector<Case> cases = {
      {"one byte", {0x00}, false, "[NT_TRACE][wire:rx] bad envelope bytes=1"},
      {"empty JSON", {0x00, 0x00}, false, "[NT_TRACE][wire:rx] JSON decode failed bytes=0"},
      {"sealed bytes as JSON", envelope(0, 0x04, bytes_text(SimPhone::seal(kSecret, Bytes(20, 1)))), false,
       "[NT_TRACE][wire:rx] JSON decode failed bytes=48"},
      {"sealed, no secret", envelope(4, 0x04, bytes_text(SimPhone::seal(kSecret, Bytes(command.begin(), command.end())))),
       false, "[NT_TRACE][wire:rx] command encrypted but no data key (paired?)"},
      {"sealed 0x05, no secret", envelope(4, 0x05, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), false,
       "[NT_TRACE][wire:rx] command encrypted but no data key (paired?)"},
      {"forged seal", envelope(4, 0x04, std::string(40, 'f')), true,
       "[NT_TRACE][wire:rx] command decrypt failed bytes=40"},
      {"deflated flag read as plain", deflated_command, false, "[NT_TRACE][wire:rx] command protobuf decode failed"},
      {"ping", {0x05, 0x00}, false, std::nullopt},
      {"type 1", {0x01, 0x00, 0x01}, false, "[NT_TRACE][wire:rx] unexpected inbound msg_type=1"},
      {"type 6", {0x06, 0x00}, false, "[NT_TRACE][wire:rx] unexpected inbound msg_type=6"},
      {"type 200", {200, 0x00}, false, "[NT_TRACE][wire:rx] unexpected inbound msg_type=200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that a secret saved for one case cannot change what the next one
    // logs.
    ReadingRig rig;
    // The forged seal needs a key on the desktop. Without one it would stop earlier, at the
    // missing data key, and never reach decryption.
    if (c.with_secret) {
      ASSERT_TRUE(rig.pairing->save_pairing_secret(kSecret));
    }
    auto relay = std::make_shared<RelayEnvelopeChannel>(rig.io, 4);
    rig.start(relay_receive_envelope(relay, rig.manager));
    log::Capture cap;
    relay->try_send(boost::system::error_code(), bytes_text(c.envelope));
    rig.settle();
    // This has to be checked before the Bluetooth send, since one capture serves both roads and
    // the next send may add a line.
    EXPECT_TRUE(runtime_warnings(cap).empty()) << "the relay road logs nothing";
    rig.phone.send_envelope(c.envelope);
    // Checked after both sends, so it shows that neither road delivered the rejected envelope.
    EXPECT_TRUE(rig.received().empty());
    const auto lines = runtime_warnings(cap);
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.line});
    } else {
      // A ping is valid but carries nothing to deliver, so it leaves neither a message nor a
      // warning.
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(InboundEnvelope, MessagesThatPassOnBothRoads) {
  ReadingRig rig;
  auto relay = std::make_shared<RelayEnvelopeChannel>(rig.io, 4);
  rig.start(relay_receive_envelope(relay, rig.manager));
  // Unpaired: plain JSON and a plain Command pass; handshake kinds go to the channel when no
  // handshake waits.
  rig.phone.send_json(R"({"type":"hs_error","reason":"late"})");
  rig.phone.send_command(approval_command("p"), false);
  // Reading the received messages also empties them, so each later expectation lists just what
  // arrived since the one before.
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::HsError{"late"}, wire::ApprovalResponse{"p", "allow"}}));
  relay->try_send(boost::system::error_code(), bytes_text(envelope(0, 0, R"({"type":"disconnect","reason":"r"})")));
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::Disconnect{"r"}}));
  // Paired: sealed Commands pass on both roads, and the phone's plain forms still do.
  ASSERT_TRUE(rig.pairing->save_pairing_secret(kSecret));
  // The phone needs the same key as the desktop. Otherwise the sealed command below would fail to
  // decrypt and be dropped.
  rig.phone.set_secret(kSecret);
  rig.phone.send_command(approval_command("s"), true);
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::ApprovalResponse{"s", "allow"}}));
  // The seal covers the serialized Command alone. Type 4 and flag 0x04 stay readable in front of
  // it, which is how the receiver knows that it must decrypt first.
  const std::string sealed = bytes_text(envelope(4, 0x04, bytes_text(SimPhone::seal(kSecret, [] {
                                                   auto s = approval_command("r").SerializeAsString();
                                                   return Bytes(s.begin(), s.end());
                                                 }()))));
  relay->try_send(boost::system::error_code(), sealed);
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::ApprovalResponse{"r", "allow"}}));
  // This handshake kind reaches the received messages because the rig cleared the reply channel
  // and marked the peer as verified. The missing account id decodes to an empty optional.
  rig.phone.send_json(R"({"type":"hello_ack","mac":"m","nonce":"n"})");
  rig.phone.send_json(R"({"type":"resync_request","session_id":"s1","after_ts":7})");
  rig.phone.send_command(approval_command("plain"), false);
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::HelloAck{"m", "n", std::nullopt},
                                                           wire::ResyncRequest{"s1", 7},
                                                           wire::ApprovalResponse{"plain", "allow"}}));
  // Having a secret does not make sealing compulsory on the relay: a Command with flags 0 still
  // passes.
  relay->try_send(boost::system::error_code(), bytes_text(envelope(4, 0, approval_command("q").SerializeAsString())));
  relay->try_send(boost::system::error_code(),
                  bytes_text(envelope(0, 0, R"({"type":"history_pull","session_id":"s1","before_ts":9,"limit":5})")));
  EXPECT_EQ(rig.received(),
            (std::vector<wire::BleMessage>{wire::ApprovalResponse{"q", "allow"}, wire::HistoryPull{"s1", 9, 5}}));
}

TEST(InboundEnvelope, TheRelayRoadSkipsTheHandshakeAndLeavesTheLinkAlone) {
  PhoneRig rig;
  rig.start_link(false);  // a handshake waits on its reply channel
  // Taken before the clock moves. If the relay road stamped last_rx, the 3 s step below would make
  // it differ.
  const auto stamped = rig.ble.last_rx().get();
  auto relay = std::make_shared<RelayEnvelopeChannel>(rig.io, 4);
  auto task = rig.start(relay_receive_envelope(relay, rig.manager));
  rig.clock.advance(3s);
  relay->try_send(boost::system::error_code(), bytes_text(envelope(0, 0, R"({"type":"pair","mac":"m","nonce":"n"})")));
  // A handshake is waiting for exactly this kind of message, yet over the relay it comes out with
  // the ordinary ones.
  EXPECT_EQ(rig.received(), (std::vector<wire::BleMessage>{wire::Pair{"m", "n", std::nullopt}}));
  EXPECT_EQ(rig.ble.last_rx().get(), stamped);
  EXPECT_FALSE(rig.replies->ready());
  // Closing the channel is what ends the relay loop. The task needs the settle after it to run to
  // its end.
  relay->close();
  rig.settle();
  EXPECT_TRUE(task->done);
  // The end of the relay loop is no disconnect: the state and the waiting handshake's channel are
  // as they were.
  EXPECT_EQ(rig.ble.state(), BleState::Handshaking);
  EXPECT_TRUE(rig.ble.handshake_tx().get());
}

// ---- receive loop --------------------------------------------------------------------------

TEST(ReceiveLoop, EveryNotificationStampsLastRxAndChunksJoinPerLink) {
  ReadingRig rig;
  rig.clock.advance(7s);
  // A single byte is too short to hold the chunk index and count that start each notification, so
  // it cannot become part of an envelope.
  rig.phone.send_raw({0x42});  // ignored by the assembler, still a sign of life
  rig.settle();
  EXPECT_EQ(rig.ble.last_rx().get(), rig.clock.mono());

  const std::string json = R"({"type":"approval_response","id":"chunked","decision":"deny"})";
  const Bytes whole = envelope(0, 0, json);
  // An interrupted envelope, restarted by a new index 0 with another count.
  rig.phone.send_raw({0, 3, 'x', 'y'});
  // Two of three announced chunks have now arrived. The index 0 that follows must drop them, or
  // their bytes would end up in the next envelope.
  rig.phone.send_raw({1, 3, 'z'});
  // The envelope has 63 bytes, so these sizes give 63, 9, 2 and 1 chunks: the smallest possible
  // pieces, an exact division, a short last piece and everything in one.
  for (std::size_t size : {1u, 7u, 60u, 509u}) rig.phone.send_envelope(whole, size);
  std::vector<wire::BleMessage> expected(4, wire::ApprovalResponse{"chunked", "deny"});
  EXPECT_EQ(rig.received(), expected);
  // A rejected envelope costs only itself.
  rig.phone.send_raw({0, 1, 0x09});
  rig.phone.send_envelope(whole, 5);
  EXPECT_EQ(rig.received().size(), 1u);
}

TEST(ReceiveLoop, AnUnverifiedLinkPassesOnlyHandshakeRepliesAndNeverWaitsOnThem) {
  PhoneRig rig;
  // The reply channel is open and the peer unverified, which is the state of a link between
  // connecting and the MAC check.
  rig.start_link(false);
  log::Capture cap;
  rig.phone.send_json(R"({"type":"approval_response","id":"early","decision":"allow"})");
  // Nobody reads the replies in this test and the channel holds four. Four of the six are queued,
  // and two are dropped with a warning.
  for (int i = 0; i < 6; ++i) rig.phone.send_json(R"({"type":"pair","mac":"m","nonce":"n"})");
  // Moves the clock so that the ping's stamp can be told from earlier ones. A loop stuck on the
  // full channel would never read the ping, and last_rx would stay 2 s behind.
  rig.clock.advance(2s);
  rig.phone.send_ping();
  rig.settle();
  EXPECT_EQ(rig.ble.last_rx().get(), rig.clock.mono()) << "the loop kept reading past a full reply channel";
  EXPECT_TRUE(rig.received().empty());
  const auto warnings = runtime_warnings(cap);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "[NT_TRACE][wire:rx] approval_response dropped: the phone has not proven the pairing secret"),
            warnings.end());
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "[NT_TRACE][wire:rx] handshake reply pair dropped: the handshake is not taking replies"),
            2);
  int queued = 0;
  // try_receive returns false once nothing is queued, so this empties the channel without waiting
  // and counts what was in it.
  while (rig.replies->try_receive([&](boost::system::error_code, wire::BleMessage) { ++queued; })) {
  }
  EXPECT_EQ(queued, 4);
  // No handshake waits and the peer is unproven: even a reply goes nowhere.
  rig.ble.handshake_tx().set(std::nullopt);
  rig.phone.send_json(R"({"type":"hello_ack","mac":"m","nonce":"n"})");
  EXPECT_TRUE(rig.received().empty());
}

TEST(ReceiveLoop, TheEndOfTheStreamTearsTheLinkDown) {
  for (bool auto_reconnect : {false, true}) {
    SCOPED_TRACE(auto_reconnect);
    ReadingRig rig;
    rig.ble.auto_reconnect().set(auto_reconnect);
    {
      // The guard lives in this inner block, so the lock is free again before the teardown has to
      // empty the value.
      auto guard = rig.ble.pair_code_tx()->lock.try_acquire();
      rig.ble.pair_code_tx()->value = ChannelSender::open(std::make_shared<CodeChannel>(rig.io, 1));
    }
    // The rig's constructor cleared this channel. It is put back so that its absence afterwards
    // shows the teardown at work.
    rig.ble.handshake_tx().set(ChannelSender::open(rig.replies));
    log::Capture cap;
    rig.phone.peripheral->end_notifications();
    rig.settle();
    EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
    EXPECT_FALSE(rig.ble.peripheral()->value);
    EXPECT_FALSE(rig.ble.rx_char().get());
    EXPECT_FALSE(rig.ble.handshake_tx().get());
    EXPECT_FALSE(rig.ble.pair_code_tx()->value);
    std::vector<std::string> expected{"BLE disconnected"};
    if (auto_reconnect) expected.push_back("Will attempt auto-reconnect...");
    // The log target is compared as a whole, so the reconnect line has to be absent when the flag
    // is off and come second when it is on.
    EXPECT_EQ(cap.texts(kRuntimeLogTarget), expected);
    // The stream ended from the phone's side, and the teardown drops the peripheral without asking
    // it to disconnect.
    EXPECT_EQ(rig.phone.peripheral->disconnect_calls(), 0);
  }
}

TEST(ReceiveLoop, AStreamThatCannotBeOpenedEndsTheLoopSilently) {
  PhoneRig rig;
  // Must come before start_link, since that is where the receive loop opens the stream.
  rig.phone.peripheral->fail_notifications("no notify");
  log::Capture cap;
  rig.start_link(false);
  EXPECT_TRUE(rig.ble.receive_task().get()->finished());
  // Failing to open the stream is not treated as a disconnect: the state stays and the peripheral
  // is kept, so whoever started the link still has to deal with it.
  EXPECT_EQ(rig.ble.state(), BleState::Handshaking);
  EXPECT_TRUE(rig.ble.peripheral()->value);
  EXPECT_TRUE(cap.texts(kRuntimeLogTarget).empty());
}

// ---- keepalive -----------------------------------------------------------------------------

namespace {

struct KeepaliveRig : PhoneRig {
  KeepaliveRig() {
    start_link(false);
    ble.handshake_tx().set(std::nullopt);
    verified->store(true);
    // The keepalive stops at its first tick on a link that is not Connected, so the state is set
    // before the loop is spawned.
    set_ble_state(ble, BleState::Connected);
    ble.keepalive_task().set(
        spawn_cancellable(io.get_executor(), keepalive_loop(manager, phone.peripheral, SimPhone::rx())));
    // Lets the loop run up to its first timer wait, so that its 5 s period is counted from here.
    settle();
  }
  // Moves the clock so that the next tick (5 s on) sees `silence`, then lets the tick pass.
  void tick_with_silence(std::chrono::nanoseconds silence) {
    // Moves the clock by whatever is missing from the wanted silence. If 2 s have already passed
    // since last_rx and 12 s are wanted, it adds 10 s.
    clock.advance(silence - (clock.mono() - ble.last_rx().get()));
    // Drives the timers and leaves the clock that measures silence alone, so the tick sees exactly
    // the value asked for: 30 s is logged as 30s and not 35s.
    advance(5s);
  }
  std::vector<Bytes> written() const {
    std::vector<Bytes> out;
    for (const auto& w : phone.peripheral->writes()) out.push_back(w.bytes);
    return out;
  }
};

// Chunk 0 of 1, then the envelope: type 5 with flags 0 and no payload.
const Bytes kPing{0x00, 0x01, 0x05, 0x00};

}  // namespace

TEST(Keepalive, PingsFromTenSecondsOfSilenceAndDeclaresTheLinkDeadAtThirty) {
  struct Case {
    std::chrono::nanoseconds silence;
    bool ping;
    std::optional<std::string> dead_after;
  };
  // Both limits are inclusive: 9.9 s is quiet and 10 s pings, 29.9 s still pings and 30 s is dead.
  // At 30 s the link is given up without a last ping.
  const std::vector<Case> cases = {
      {9900ms, false, std::nullopt},
      {10s, true, std::nullopt},
      {29900ms, true, std::nullopt},
      {30s, false, "30s"},
      {31012500us, false, "31.0125s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence.count());
    KeepaliveRig rig;
    log::Capture cap;
    rig.tick_with_silence(c.silence);
    EXPECT_EQ(rig.written(), c.ping ? std::vector<Bytes>{kPing} : std::vector<Bytes>{});
    if (!c.dead_after) {
      EXPECT_EQ(rig.ble.state(), BleState::Connected);
      // The loop must still be running after a ping, or the link would go unwatched from then on.
      EXPECT_FALSE(rig.ble.keepalive_task().get()->finished());
      continue;
    }
    // The reason is logged first and the general disconnect line second.
    EXPECT_EQ(cap.texts(kRuntimeLogTarget),
              (std::vector<std::string>{"[NT_TRACE][desktop_ble:keepalive] no peer data for " + *c.dead_after +
                                            "; link dead",
                                        "BLE disconnected after keepalive/liveness failure"}));
    EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
    EXPECT_FALSE(rig.ble.peripheral()->value);
    EXPECT_FALSE(rig.ble.rx_char().get());
    EXPECT_EQ(rig.phone.peripheral->disconnect_calls(), 0);
    // The keepalive runs beside the receive loop and clears the link's state itself; it does not
    // cancel that other task.
    EXPECT_FALSE(rig.ble.receive_task().get()->finished()) << "the receive loop keeps running";
  }
}

TEST(Keepalive, APingThatFailsOrHangsEndsTheLink) {
  for (auto outcome : {FakeOutcome::failing("gatt error"), FakeOutcome::never()}) {
    KeepaliveRig rig;
    rig.phone.peripheral->on_write(outcome);
    log::Capture cap;
    rig.tick_with_silence(12s);
    // The failing write has ended the link by now. The hanging one has to run into its 5 s limit
    // first, and both must then leave the same two lines.
    rig.advance(5s);  // the write's limit
    EXPECT_EQ(cap.texts(kRuntimeLogTarget),
              (std::vector<std::string>{"[NT_TRACE][desktop_ble:keepalive] ping write failed/timed out; link dead",
                                        "BLE disconnected after keepalive/liveness failure"}));
    EXPECT_EQ(rig.ble.state(), BleState::Disconnected);
  }
}

TEST(Keepalive, EndsQuietlyWhenTheLinkIsNotConnectedAtATick) {
  KeepaliveRig rig;
  set_ble_state(rig.ble, BleState::Handshaking);
  log::Capture cap;
  // 40 s of silence would count as dead on a connected link. The quiet end shows that the state is
  // looked at before the silence.
  rig.tick_with_silence(40s);
  EXPECT_TRUE(rig.ble.keepalive_task().get()->finished());
  EXPECT_EQ(rig.ble.state(), BleState::Handshaking);
  EXPECT_TRUE(rig.ble.peripheral()->value);
  EXPECT_TRUE(cap.texts(kRuntimeLogTarget).empty());
}

TEST(Keepalive, APingDueDuringAnotherEnvelopeWaitsForItsLastChunk) {
  KeepaliveRig rig;
  // Two of the 40 bytes go to the chunk header. The envelope is 2 + 100 bytes and splits into 38,
  // 38 and 26.
  rig.ble.max_payload().set(40);
  rig.phone.peripheral->on_write(FakeOutcome::ok().after(2s));
  // Three chunks of 38 data bytes, each acknowledged 2 s after it was written.
  auto sent = rig.start(send_json_envelope(rig.ble, std::string(100, 'j')));
  // The chunks are written at 0, 2 and 4 s. The tick comes at 5 s, while the last one is still
  // unacknowledged.
  rig.tick_with_silence(12s);  // the ping falls due after the first chunk
  // Runs on to 9 s. The envelope is finished at 6 s, which leaves time for the waiting ping to be
  // written.
  rig.advance(4s);
  ASSERT_TRUE(sent->done);
  const auto w = rig.written();
  ASSERT_EQ(w.size(), 4u);
  // The first byte of a write is its chunk index. An unbroken 0, 1, 2 shows that the ping did not
  // slip in between; there it would also have restarted the phone's assembly with its own index 0.
  EXPECT_EQ((std::vector<uint8_t>{w[0][0], w[1][0], w[2][0]}), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(w[3], kPing);
}

TEST(Keepalive, SecondsTextDropsTrailingZeros) {
  // A whole number of seconds loses the decimal point too, and the last case keeps nine digits
  // instead of being rounded up to 35.
  EXPECT_EQ(seconds_text(30s), "30s");
  EXPECT_EQ(seconds_text(31012500us), "31.0125s");
  EXPECT_EQ(seconds_text(34999999999ns), "34.999999999s");
}
