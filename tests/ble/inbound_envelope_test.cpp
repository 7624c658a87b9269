/*
 * Checks how an envelope arriving from the phone is read: the first byte gives the type, the
 * second holds flags, and the rest is JSON text or a command that may be sealed with the data key.
 * A simulated phone builds the command envelopes, and the decoder yields either a message or a
 * rejection with a reason and a log line. The first test passes the key and the paired state by
 * hand; the second lets the link's manager supply both and follows a refusal into the log.
 */
#include <gtest/gtest.h>

#include "ble/ble_crypto.h"
#include "ble/inbound_envelope.h"
#include "ble/test_bytes.h"
#include "core/log.h"
#include "fakes/fake_link.h"
#include "fakes/sim_phone.h"

using namespace nimbet;
using ble::InboundRejection;
using test::bytes_of;
using Bytes = std::vector<uint8_t>;

namespace {

// Byte i holds 7 * i, so the key starts 0, 7, 14. It has to differ from the stranger's key of
// nines, or the wrong-key case would open.
const ble::DataKey kKey = [] {
  ble::DataKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  return k;
}();

// The two leading zeros are type 0, which is JSON, and a flags byte with nothing set.
Bytes json_envelope(std::string_view text) {
  Bytes out{0, 0};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Carries the same id and decision as approval_json in the table, so the command and JSON forms
// can be compared with one expected message.
tandri::Command approval_command() {
  tandri::Command c;
  c.mutable_approval_response()->set_id("a1");
  c.mutable_approval_response()->set_decision("allow");
  return c;
}

}  // namespace

TEST(DecodeInboundEnvelope, ReadingTable) {
  const test::SimPhone phone(kKey);
  const test::SimPhone stranger([] {
    ble::DataKey k{};
    k.fill(9);
    return k;
  }());
  const std::string approval_json = R"({"type":"approval_response","id":"a1","decision":"allow"})";
  const wire::BleMessage approval = wire::ApprovalResponse{"a1", "allow"};
  // Type 4 is a command. Both payload bytes have the varint continuation bit set, so the first
  // protobuf tag never ends and parsing fails.
  Bytes garbage_command{4, 0, 0xff, 0xff};

  // A row sets either message or why, never both; the loop dereferences why whenever message is
  // empty. The byte counts for failed JSON and failed decryption leave out the two header bytes:
  // two JSON values count as twice the text, a sealed command as its serialized size plus
  // kSealOverhead.
  struct Case {
    const char* name;
    Bytes envelope;
    bool paired;
    bool has_key;
    std::optional<wire::BleMessage> message;
    std::optional<InboundRejection> why;
    std::string line;
  } cases[] = {
      {"one byte", {0}, false, false, {}, InboundRejection::TooShort, "[NT_TRACE][wire:rx] bad envelope bytes=1"},
      {"json", json_envelope(" " + approval_json + "\r\n"), false, false, approval, {}, ""},
      {"json with flags set", [&] { auto e = json_envelope(approval_json); e[1] = 0x04; return e; }(), false, false,
       approval, {}, ""},
      {"json, two values", json_envelope(approval_json + approval_json), false, false, {}, InboundRejection::JsonInvalid,
       "[NT_TRACE][wire:rx] JSON decode failed bytes=" + std::to_string(approval_json.size() * 2)},
      {"sealed, no key", phone.command_envelope(approval_command(), true), false, false, {},
       InboundRejection::SealedWithoutKey, "[NT_TRACE][wire:rx] command encrypted but no data key (paired?)"},
      {"sealed with another key", stranger.command_envelope(approval_command(), true), true, true, {},
       InboundRejection::OpenFailed,
       "[NT_TRACE][wire:rx] command decrypt failed bytes=" +
           std::to_string(approval_command().SerializeAsString().size() + ble::kSealOverhead)},
      {"sealed", phone.command_envelope(approval_command(), true), true, true, approval, {}, ""},
      {"plain command, unpaired", phone.command_envelope(approval_command(), false), false, false, approval, {}, ""},
      {"bad command", garbage_command, false, false, {}, InboundRejection::CommandInvalid,
       "[NT_TRACE][wire:rx] command protobuf decode failed"},
      {"ping", {5, 0}, false, false, {}, InboundRejection::Ping, ""},
      {"type 1", {1, 0, 1}, false, false, {}, InboundRejection::Unexpected, "[NT_TRACE][wire:rx] unexpected inbound msg_type=1"},
      {"type 200", {200, 0}, false, false, {}, InboundRejection::Unexpected,
       "[NT_TRACE][wire:rx] unexpected inbound msg_type=200"},
      // Once paired only the handshake's JSON kinds and sealed commands get through.
      {"paired: plain json approval", json_envelope(approval_json), true, true, {}, InboundRejection::UnsealedWhilePaired,
       "[NT_TRACE][wire:rx] unsealed command refused msg_type=0"},
      {"paired: plain command", phone.command_envelope(approval_command(), false), true, true, {},
       InboundRejection::UnsealedWhilePaired, "[NT_TRACE][wire:rx] unsealed command refused msg_type=4"},
      {"paired: hs_error", json_envelope(R"({"type":"hs_error","reason":"x"})"), true, true, wire::HsError{"x"}, {}, ""},
      {"paired: hello_ack", json_envelope(R"({"type":"hello_ack","mac":"m","nonce":"n","account_id":null})"), true, true,
       wire::HelloAck{"m", "n", std::nullopt}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int key_asks = 0;
    auto key = [&]() -> std::optional<ble::DataKey> {
      ++key_asks;
      return c.has_key ? std::optional(kKey) : std::nullopt;
    };
    auto r = ble::decode_inbound_envelope(c.envelope, key, c.paired);
    if (c.message) {
      ASSERT_TRUE(r) << r.error().line;
      EXPECT_EQ(*r, *c.message);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().why, *c.why);
      EXPECT_EQ(r.error().line, c.line);
    }
  }
}

TEST(DecodeInboundEnvelope, PairedMeansASecretOrACachedKeyAndTheLoopWarns) {
  test::FakeLink link;
  EXPECT_FALSE(ble::link_is_paired(*link.manager));
  const test::SimPhone phone(kKey);
  const auto plain = phone.command_envelope(approval_command(), false);
  EXPECT_TRUE(ble::decode_inbound_envelope(*link.manager, plain));

  // A cached data key alone makes the link count as paired, so the same plain bytes accepted above
  // are now refused, while the sealed form passes.
  link.manager->data_key().set(kKey);
  EXPECT_TRUE(ble::link_is_paired(*link.manager));
  auto refused = ble::decode_inbound_envelope(*link.manager, plain);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ble::decode_inbound_envelope(*link.manager, phone.command_envelope(approval_command(), true)));

  // Capturing starts after the decodes, so the one entry comes from log_rejection: the refusal is
  // a warning and the ping adds nothing.
  log::Capture cap;
  ble::log_rejection(refused.error());
  ble::log_rejection(ble::Rejected{InboundRejection::Ping, ""});
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].level, spdlog::level::warn);
  EXPECT_EQ(cap.entries()[0].text, "[NT_TRACE][wire:rx] unsealed command refused msg_type=4");
}
