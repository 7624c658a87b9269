/*
 * Exercises the way of a message to the phone: stamping a state payload, compressing and sealing
 * it into an envelope, and sending that in chunks over Bluetooth or whole over the relay. Each
 * test that sends has its own SendRig, which joins a simulated phone, a relay that records what it
 * is given, and a clock moved by hand. Failures are scripted first, then the send runs, then the
 * phone's and the relay's records are compared. Session counters last as long as a rig, so the
 * order of calls within a test decides the expected numbers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ble/ble_crypto.h"
#include "ble/ble_lifecycle.h"
#include "core/log.h"
#include "fakes/scoped_env.h"
#include "phone/ble_send.h"
#include "phone/send_rig.h"
#include "wire/envelope.h"

using namespace nimbet;
using namespace std::chrono_literals;
using phone::send_state_batch;
using phone::send_state_frame;
using phone::transmit_envelope;
using platform::FakeOutcome;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

namespace {

// One line of state JSON. msg_chars pads it to a wanted size: 1980 with a one-letter session gives
// 2026 bytes, newline included. With 0 there is no "msg" key at all.
std::string payload(const std::string& session, std::size_t msg_chars = 0, const std::string& state = "working") {
  Json p = {{"session_id", session}, {"state", state}};
  if (msg_chars) p["msg"] = std::string(msg_chars, 'm');
  return p.dump() + "\n";
}

// A xorshift generator with a fixed start, so the bytes are the same on every run and deflate
// cannot shrink them. The start must not be zero, since zero would stay zero through every step.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

struct SealFailure {
  // The switch lives outside the test's own objects, so the destructor has to turn it off again.
  // That also happens when an ASSERT leaves the test early; otherwise later tests would fail to
  // seal.
  SealFailure() { ble::detail::set_seal_failure(true); }
  ~SealFailure() { ble::detail::set_seal_failure(false); }
};

}  // namespace

TEST(BuildEnvelope, CompressionThenSealing) {
  // 128 and 129 bytes sit on either side of the compression threshold, and the noise shows that a
  // payload deflate cannot shrink is sent as it is.
  const std::string p128(128, 'a'), p129(129, 'a'), n129 = noise(129);
  struct Case {
    const char* name;
    std::string payload;
    uint8_t flags;
    bool deflate;
    bool keyed;
    uint8_t want_flags;
  } cases[] = {
      {"128 never compressed", p128, 0x00, true, false, 0x00},
      {"129 compressible", p129, 0x02, true, false, 0x03},
      {"129 incompressible", n129, 0x0A, true, false, 0x0A},
      {"compression not allowed", p129, 0x00, false, false, 0x00},
      {"sealed", p128, 0x12, true, true, 0x16},
      {"deflated then sealed", p129, 0x02, true, true, 0x07},
  };
  const test::PhoneReader phone(test::kTestKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = phone::build_envelope(c.payload, wire::EnvelopeType::StateFrame, c.flags, c.deflate,
                                     c.keyed ? std::optional(test::kTestKey) : std::nullopt);
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)[0], 1);
    // Bit 0x01 is added when the payload was deflated and 0x04 when it was sealed; the caller's
    // own bits stay. So 0x02 becomes 0x07 when both happen.
    EXPECT_EQ((*env)[1], c.want_flags);
    // The reader undoes the sealing and the compression, so this holds whichever of the two were
    // applied.
    EXPECT_EQ(phone.open(*env).payload, c.payload);
    // A plain envelope is the payload behind two header bytes. Deflated and sealed ones have other
    // sizes and are left out.
    if (!c.keyed && !(c.want_flags & 0x01)) {
      EXPECT_EQ(env->size(), c.payload.size() + 2);
    }
  }
  // An empty payload is the bare header.
  EXPECT_EQ(*phone::build_envelope("", wire::EnvelopeType::StateBatch, 0, true, std::nullopt), (Bytes{6, 0}));
}

TEST(BuildEnvelope, FailedSealNeverFallsBackToClearText) {
  // It stays in force to the end of the test, so it covers the send path below as well.
  SealFailure failing;
  auto keyed = phone::build_envelope("x", wire::EnvelopeType::ControlResult, 0, false, test::kTestKey);
  ASSERT_FALSE(keyed);
  EXPECT_TRUE(keyed.error().starts_with("seal envelope: ")) << keyed.error();
  // Without a key there is nothing to seal with: plain, as before.
  EXPECT_EQ(*phone::build_envelope("x", wire::EnvelopeType::ControlResult, 0, false, std::nullopt), (Bytes{2, 0, 'x'}));

  // Through the send path: nothing written or relayed, the caller gets the error.
  test::SendRig rig;
  // Both ways are open, so the empty records below show a refusal and not a lack of connection.
  rig.link.link_up();
  rig.relay_up();
  rig.paired();
  auto sent = rig.run(send_state_frame(rig.ble, payload("s"), 0));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("seal envelope: "));
  EXPECT_TRUE(rig.link.phone->writes().empty());
  EXPECT_TRUE(rig.relayed.empty());
}

TEST(BuildEnvelope, WireTraceWhenPayloadLoggingIsOn) {
  test::SendRig rig;
  rig.paired();
  log::Capture cap;
  {
    // The inner block ends this override before the second one is set. Both calls use the same
    // rig, so the setting has to take effect from one call to the next.
    test::ScopedEnv off("NT_BLE_LOG_PAYLOAD", "0");
    ASSERT_TRUE(phone::build_envelope(rig.ble, std::string(300, 'k'), wire::EnvelopeType::StateFrame, 0x02, true));
  }
  EXPECT_FALSE(cap.contains("[NT_TRACE][wire:tx]"));
  test::ScopedEnv on("NT_BLE_LOG_PAYLOAD", "1");
  // 300 equal characters compress well and the rig is paired, so both steps show in the trace; its
  // byte count is that of the finished envelope.
  auto env = phone::build_envelope(rig.ble, std::string(300, 'k'), wire::EnvelopeType::StateFrame, 0x02, true);
  ASSERT_TRUE(env);
  EXPECT_EQ(cap.texts("app_lib::ble_manager::ble_send"),
            std::vector<std::string>{"[NT_TRACE][wire:tx] type=1 bytes=" + std::to_string(env->size()) +
                                     " deflated=true encrypted=true keyframe=true"});
}

TEST(StampStatePayload, OneCounterPerSessionAndTheDeviceUuid) {
  test::SendRig rig;
  // Gives null both for text that could not be stamped and for a result without "seq", so the
  // lines below can compare either with Json().
  auto seq = [&](const std::string& text) -> Json {
    auto v = phone::stamp_state_payload(rig.ble, text);
    return v && v->contains("seq") ? (*v)["seq"] : Json();
  };
  EXPECT_EQ(seq(R"({"session_id":"A"})"), 1);
  // A number already in the payload is overwritten: the session's counter decides, so 99 becomes
  // 2.
  EXPECT_EQ(seq(R"({"session_id":"A","seq":99})"), 2);
  EXPECT_EQ(seq(R"({"session_id":"B"})"), 1);
  // A session id that is not a string, or is absent, gets no number and uses none up: the next
  // payload of "A" gets 3.
  EXPECT_EQ(seq(R"({"session_id":5})"), Json());
  EXPECT_EQ(seq(R"({"state":"idle"})"), Json());
  EXPECT_EQ(seq(R"({"session_id":"A"})"), 3);
  EXPECT_FALSE(phone::stamp_state_payload(rig.ble, "{oops"));

  // While the device has no UUID, one already in the payload is kept and none is added. Once it
  // has one, that replaces the old value.
  rig.device_uuid("");
  EXPECT_EQ((*phone::stamp_state_payload(rig.ble, R"({"device_uuid":"old"})"))["device_uuid"], "old");
  EXPECT_FALSE(phone::stamp_state_payload(rig.ble, "{}")->contains("device_uuid"));
  rig.device_uuid("D-1");
  EXPECT_EQ((*phone::stamp_state_payload(rig.ble, R"({"device_uuid":"old"})"))["device_uuid"], "D-1");
  EXPECT_EQ(*phone::stamp_state_payload(rig.ble, "[1]"), Json::array({1}));  // not an object: no uuid
}

TEST(SendStateFrame, TheSimulatedPhoneReadsTheStampedFrame) {
  test::SendRig rig;
  rig.link.link_up();
  rig.paired();
  rig.device_uuid("D-1");
  test::ScopedEnv on("NT_BLE_LOG_PAYLOAD", "1");
  log::Capture cap;
  // The 400-character message takes this frame over the compression threshold, so its flags gain
  // 0x01 and 0x04. The short second frame gains only 0x04.
  ASSERT_TRUE(rig.run(send_state_frame(rig.ble, payload("A", 400) + "\n", 0x12)));
  ASSERT_TRUE(rig.run(send_state_frame(rig.ble, payload("A"), 0x00)));
  auto got = rig.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 1);
  EXPECT_EQ(got[0].flags, 0x12 | 0x01 | 0x04);
  EXPECT_EQ(got[1].flags, 0x04);
  auto frames = test::PhoneReader::frames(got);
  EXPECT_EQ(frames[0].seq(), 1u);
  EXPECT_EQ(frames[1].seq(), 2u);
  EXPECT_EQ(frames[0].device_uuid(), "D-1");
  EXPECT_EQ(frames[0].msg(), std::string(400, 'm'));
  bool logged = false;
  for (const auto& t : cap.texts("app_lib::ble_manager::ble_send")) {
    if (t.starts_with("[NT_TRACE][desktop_ble:payload] ")) {
      logged = true;
      // 18 is 0x12 in decimal: the line shows the flags as the caller gave them, without the bits
      // for compression and sealing.
      EXPECT_TRUE(t.find(" flags=18 payload={\"msg\"") != std::string::npos) << t;
      EXPECT_FALSE(t.ends_with("\n"));
      break;
    }
  }
  EXPECT_TRUE(logged);

  // Not JSON: a failure, nothing sent, no number used.
  auto bad = rig.run(send_state_frame(rig.ble, "{nope", 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "state payload is not JSON");
  EXPECT_EQ(rig.received().size(), 2u);
}

TEST(TransmitEnvelope, FailureTable) {
  // The 400 bytes go out as 180, 180 and 40, so a failure can be placed in the middle of an
  // envelope.
  const Bytes three_chunks(400, 0x33);  // 180 data bytes per chunk at 182
  struct Case {
    const char* name;
    bool link_up;
    std::function<void(test::SendRig&)> setup;
    bool relay_up;
    std::optional<std::string> relay_error;
    std::optional<std::string> result;  // none: success
    bool fell_back;                     // warn line and link marked down
    std::size_t relayed;
  } cases[] = {
      {"down, no relay", false, {}, false, {}, "no link up (BLE down, relay not connected)", false, 0},
      {"down, relay up", false, {}, true, {}, {}, false, 1},
      {"down, stream closed", false, {}, true, "network send: stream closed", "network send: stream closed", false, 0},
      {"no peripheral", true,
       [](test::SendRig& r) {
         // The guard holds the peripheral's lock until the lambda ends, so the pointer is changed
         // under it.
         auto g = r.ble.peripheral()->lock.try_acquire();
         r.ble.peripheral()->value = nullptr;
       },
       false, {}, "Not connected", true, 0},
      {"no RX characteristic", true, [](test::SendRig& r) { r.ble.rx_char().set(std::nullopt); }, true, {}, {}, true, 1},
      {"second chunk fails, relay up", true,
       [](test::SendRig& r) {
         // The phone already has the first chunk when the second fails. The relay must then get
         // the envelope from its beginning, not just the rest.
         r.link.phone->once_write(FakeOutcome::ok());
         r.link.phone->once_write(FakeOutcome::failing("gatt: unlikely error"));
       },
       true, {}, {}, true, 1},
      {"write fails, relay down", true, [](test::SendRig& r) { r.link.phone->on_write(FakeOutcome::failing("gatt: busy")); },
       false, {}, "gatt: busy", true, 0},
      {"write fails, relay refuses", true,
       [](test::SendRig& r) { r.link.phone->on_write(FakeOutcome::failing("gatt: busy")); }, true, "network not connected",
       "gatt: busy", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SendRig rig;
    if (c.link_up) rig.link.link_up();
    // The setup breaks parts of a link that is already up, so it has to come after link_up.
    if (c.setup) c.setup(rig);
    rig.relay_up(c.relay_up);
    rig.relay_error = c.relay_error;
    log::Capture cap;
    Status st = rig.run(transmit_envelope(rig.ble, three_chunks, 2));
    if (c.result) {
      ASSERT_FALSE(st);
      // When Bluetooth was tried and the relay fails too, the caller sees the Bluetooth error, as
      // in the last row. With the link down from the start it sees the relay's own error.
      EXPECT_EQ(st.error(), *c.result);
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    std::size_t warns = 0;
    // Each matching line adds 1, so the test also notices if the warning appears twice.
    for (const auto& t : cap.texts("app_lib::ble_manager::ble_send")) warns += t.ends_with("falling back to relay");
    EXPECT_EQ(warns, c.fell_back ? 1u : 0u);
    if (c.link_up) {
      EXPECT_EQ(rig.ble.state(), c.fell_back ? ble::BleState::Disconnected : ble::BleState::Connected);
    }
    ASSERT_EQ(rig.relayed.size(), c.relayed);
    for (const auto& f : rig.relayed) {
      EXPECT_EQ(f.envelope, three_chunks);  // whole and unchanged
      EXPECT_EQ(f.push_class, 2);
    }
  }
}

// A link whose phone proved the pairing secret carries sealed envelopes only: with the secret
// gone, an unsealed one takes the relay, and the link is left to its own end.
TEST(TransmitEnvelope, AVerifiedLinkNeverCarriesClearText) {
  test::SendRig rig;
  rig.link.link_up();
  // The link is marked verified while the rig has no key yet, which is the state of a link whose
  // secret has since gone.
  rig.ble.link_verified().set(true);
  rig.relay_up();
  log::Capture cap;
  // The flags byte is 0, so the encrypted bit is clear and this link must not carry the envelope.
  const Bytes clear{1, 0, 7};
  ASSERT_TRUE(rig.run(transmit_envelope(rig.ble, clear, 0)));
  EXPECT_TRUE(rig.link.phone->writes().empty());
  ASSERT_EQ(rig.relayed.size(), 1u);
  EXPECT_EQ(rig.relayed[0].envelope, clear);
  EXPECT_TRUE(cap.contains("BLE send refused: no data key"));
  // A refusal is not a failed write, so the link is not marked down.
  EXPECT_EQ(rig.ble.state(), ble::BleState::Connected);

  // With a key in place the same link is used again, and the frame arrives sealed.
  rig.paired();
  ASSERT_TRUE(rig.run(send_state_frame(rig.ble, R"({"session_id":"s1"})", 0)));
  const auto got = rig.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].flags & wire::EnvelopeFlags::kEncrypted);
}

TEST(TransmitEnvelope, AfterAFailedWriteTheNextEnvelopeGoesStraightToTheRelay) {
  test::SendRig rig;
  rig.link.link_up();
  rig.relay_up();
  // Only one write is scripted to fail, so the single write on record shows that the second
  // envelope never tried Bluetooth.
  rig.link.phone->once_write(FakeOutcome::failing("gone"));
  ASSERT_TRUE(rig.run(transmit_envelope(rig.ble, Bytes{1, 0, 9}, 0)));
  ASSERT_TRUE(rig.run(transmit_envelope(rig.ble, Bytes{1, 0, 8}, 0)));
  EXPECT_EQ(rig.link.phone->writes().size(), 1u);
  ASSERT_EQ(rig.relayed.size(), 2u);
  EXPECT_EQ(rig.relayed[1].envelope, (Bytes{1, 0, 8}));
}

TEST(TransmitEnvelope, AChunkUnansweredFor5sTimesOut) {
  test::SendRig rig;
  rig.link.link_up();
  rig.link.phone->on_write(FakeOutcome::never());
  auto s = rig.start(transmit_envelope(rig.ble, Bytes{1, 0, 1}, 0));
  // One millisecond short of five seconds the send is still waiting; the next one ends it. No
  // relay is up, so the timeout itself reaches the caller.
  rig.advance(4999ms);
  EXPECT_FALSE(s->done);
  rig.advance(1ms);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->value->error(), "BLE write timed out");
}

TEST(TransmitEnvelope, ConcurrentTransmissionsNeverInterleave) {
  test::SendRig rig;
  rig.link.link_up();
  // Each write takes 10 ms, so the second transmission starts while the first still has chunks to
  // send. Without the delay the two might never overlap.
  rig.link.phone->on_write(FakeOutcome::ok().after(10ms));
  const Bytes a(500, 0xAA), b(500, 0xBB);
  auto first = rig.start(transmit_envelope(rig.ble, a, 0));
  auto second = rig.start(transmit_envelope(rig.ble, b, 0));
  rig.advance(1s);
  ASSERT_TRUE(first->done && second->done);
  const auto writes = rig.link.phone->writes();
  // 500 bytes go out as 180, 180 and 140, three chunks for each envelope.
  ASSERT_EQ(writes.size(), 6u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Byte 0 of a chunk is its index within the envelope and byte 2 the first data byte. All of
    // the first envelope must come before any of the second.
    EXPECT_EQ(writes[i].bytes[0], i % 3);
    EXPECT_EQ(writes[i].bytes[2], i < 3 ? 0xAA : 0xBB) << i;
  }
}

// Two payloads of 2026 bytes pass 3072 together, so each gets its own part. One of 5000 is over
// the limit by itself and still goes out alone, unsplit, and small ones share a part. An empty
// list succeeds and sends nothing.
TEST(SendStateBatch, PartsOfAtMost3072Bytes) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::size_t> frames_per_part;
  } cases[] = {
      {"three of 2000", {payload("a", 1980), payload("b", 1980), payload("c", 1980)}, {1, 1, 1}},
      {"5000 then small", {payload("a", 5000), payload("b")}, {1, 1}},
      {"small ones share", {payload("a"), payload("b"), payload("a")}, {3}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SendRig rig;
    rig.link.link_up();
    rig.ble.max_payload().set(509);
    auto skipped = rig.run(send_state_batch(rig.ble, c.payloads, 0x0A));
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty());
    auto got = rig.received();
    ASSERT_EQ(got.size(), c.frames_per_part.size());
    std::vector<std::string> order;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, 6);
      // Bit 0x01 is masked out because each part is compressed or not depending on its own
      // content.
      EXPECT_EQ(got[i].flags & ~0x01, 0x0A);
      auto frames = test::PhoneReader::frames(got[i]);
      EXPECT_EQ(frames.size(), c.frames_per_part[i]);
      // Session ids are gathered across all parts, so the comparison below catches a payload that
      // is lost, repeated or moved.
      for (const auto& f : frames) order.push_back(f.session_id());
    }
    std::vector<std::string> want;
    for (const auto& p : c.payloads) want.push_back(Json::parse(p)["session_id"]);
    EXPECT_EQ(order, want);
  }
}

TEST(SendStateBatch, ASecondPartThatFailsEndsTheCall) {
  test::SendRig rig;  // link down: every part goes to the relay
  rig.relay_up();
  rig.relay_error = "network send: stream closed";
  // Calls are counted from 0: part 1 goes through and part 2 fails. Part 3 is set to fail too, but
  // the call count shows it is never reached.
  rig.relay_failing_calls = {1, 2};
  test::ScopedEnv on("NT_BLE_LOG_PAYLOAD", "1");
  log::Capture cap;
  auto r = rig.run(send_state_batch(rig.ble, {payload("a", 1980), payload("b", 1980), payload("c", 1980)}, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "network send: stream closed");
  // The part sent before the failure stays delivered; the caller gets only the error and not how
  // far the batch came.
  EXPECT_EQ(rig.relayed.size(), 1u);
  EXPECT_EQ(rig.relay_calls, 2u) << "part 3 is never tried";
  for (const auto& f : rig.relayed) EXPECT_EQ(f.push_class, 0);
  std::size_t part_lines = 0;
  for (const auto& t : cap.texts("app_lib::ble_manager::ble_send"))
    part_lines += t.starts_with("[NT_TRACE][desktop_ble:batch_payload] part=");
  // The trace has a line for every part that was tried, including the one that failed.
  EXPECT_EQ(part_lines, 2u);
}

TEST(SendStateBatch, PayloadsThatAreNotJsonAreSkippedNotTheBatch) {
  test::SendRig rig;
  rig.link.link_up();
  log::Capture cap;
  auto skipped = rig.run(send_state_batch(rig.ble, {payload("A"), "{not json", payload("C")}, 0));
  ASSERT_TRUE(skipped);
  // The result holds positions in the list the caller passed in, counted from 0, so the caller can
  // tell which payload was left out.
  EXPECT_EQ(*skipped, std::vector<std::size_t>{1});
  auto frames = test::PhoneReader::frames(rig.received());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].session_id(), "A");
  EXPECT_EQ(frames[1].session_id(), "C");
  // The dropped text is "{not json", 9 bytes long; the line gives its position and size but not
  // its content.
  EXPECT_TRUE(cap.contains("[NT_TRACE][desktop_ble:batch_item_dropped] index=1 bytes=9"));
}
