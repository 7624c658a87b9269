/*
 * Turns state JSON into wire envelopes and gets them to the phone. A state is stamped with a
 * sequence number and the device id and encoded alone or in a batch; build_envelope then deflates
 * and seals it, and transmit_envelope writes it to the Bluetooth link or hands it to the relay.
 * Sequence numbers are taken at stamping, so a send that fails afterwards leaves a gap in them.
 * The write lock covers the Bluetooth leg but not the relay leg.
 */
#include "phone/ble_send.h"

#include <algorithm>

#include "account/account.h"
#include "ble/ble_crypto.h"
#include "ble/ble_lifecycle.h"
#include "ble/ble_link_write.h"
#include "core/log.h"
#include "proto/tandri.pb.h"
#include "relay/network_transport.h"
#include "wire/link_chunks.h"
#include "wire/state_payload.h"
#include "wire/wire.h"

namespace nimbet::phone {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get(kSendLogTarget); }


std::string_view without_trailing_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

void tell_observer(ble::BleManager& ble, std::string_view payload) {
  if (auto observe = ble.sent_payload_observer()) observe(payload);
}

}  // namespace

// The envelope is a type byte, a flags byte and the body. Without a key the body stays in clear
// and the encrypted flag is not added, which transmit_envelope checks later.
Result<std::vector<uint8_t>> build_envelope(std::string_view payload, wire::EnvelopeType type, uint8_t flags,
                                            bool deflate_allowed, const std::optional<ble::DataKey>& key) {
  std::string body(payload);
  // Must come before sealing, since sealed bytes hardly compress. The flag is set only when the
  // packed form was taken, so the receiver knows whether to inflate.
  if (auto packed = wire::deflate_if_smaller(body, deflate_allowed)) {
    body = std::move(*packed);
    flags |= wire::EnvelopeFlags::kDeflated;
  }
  std::vector<uint8_t> out;
  if (key) {
    auto sealed = ble::seal_payload(*key, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!sealed) return fail("seal envelope: the cipher refused the payload");
    flags |= wire::EnvelopeFlags::kEncrypted;
    // The two leading bytes stay outside the sealed part, because the receiver needs the flags
    // before it can open the body.
    out.resize(2 + sealed->size());
    std::copy(sealed->begin(), sealed->end(), out.begin() + 2);
  } else {
    out.resize(2 + body.size());
    std::copy(body.begin(), body.end(), out.begin() + 2);
  }
  out[0] = static_cast<uint8_t>(type);
  out[1] = flags;
  return out;
}

Result<std::vector<uint8_t>> build_envelope(ble::BleManager& ble, std::string_view payload, wire::EnvelopeType type,
                                            uint8_t flags, bool deflate_allowed) {
  auto envelope = build_envelope(payload, type, flags, deflate_allowed, ble::ensure_data_key(ble));
  if (envelope && ble::ble_payload_logging()) {
    const uint8_t f = (*envelope)[1];
    logger()->info("[NT_TRACE][wire:tx] type={} bytes={} deflated={} encrypted={} keyframe={}",
                   static_cast<int>(type), envelope->size(), (f & wire::EnvelopeFlags::kDeflated) != 0,
                   (f & wire::EnvelopeFlags::kEncrypted) != 0, (f & wire::EnvelopeFlags::kKeyframe) != 0);
  }
  return envelope;
}

// Gives nothing only for text that is not JSON. Valid JSON that is not an object comes back
// unstamped, and an object without a string session_id gets no sequence number.
std::optional<nlohmann::json> stamp_state_payload(ble::BleManager& ble, std::string_view state_json) {
  auto value = nlohmann::json::parse(state_json, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (!value.is_object()) return value;
  if (auto it = value.find("session_id"); it != value.end() && it->is_string()) {
    const std::string session = it->get<std::string>();
    const auto now = ble.clock().mono();
    // The number is raised and read within one with() call; splitting the two could let two sends
    // of a session take the same number.
    const uint64_t seq = ble.seqs().with([&](auto& seqs) {
      auto& entry = seqs[session];
      entry = {entry.first + 1, now};
      return entry.first;
    });
    value["seq"] = seq;
  }
  if (const auto& account = ble.account_manager()) {
    if (auto uuid = account::account_device_uuid(*account); uuid && !uuid->empty()) value["device_uuid"] = *uuid;
  }
  return value;
}

asio::awaitable<Status> send_state_frame(ble::BleManager& ble, std::string state_json, uint8_t flags) {
  // The observer sees the JSON as it was handed in, before stamping and whether or not the send
  // succeeds. send_state_batch does not call it.
  tell_observer(ble, state_json);
  auto stamped = stamp_state_payload(ble, state_json);
  if (!stamped) co_return fail(std::string(kNotJson));
  const std::string proto = wire::encode(wire::state_json_to_frame(*stamped));
  if (ble::ble_payload_logging()) {
    logger()->info("[NT_TRACE][desktop_ble:payload] proto={} flags={} payload={}", proto.size(),
                   static_cast<int>(flags), without_trailing_newlines(state_json));
  }
  auto envelope = build_envelope(ble, proto, wire::EnvelopeType::StateFrame, flags, true);
  if (!envelope) co_return fail(envelope.error());
  // The push class is read from the original JSON, as the envelope may be deflated and sealed by
  // now.
  co_return co_await transmit_envelope(ble, std::move(*envelope), wire::push_class_of_state(state_json));
}

// Packs the states in order into as few parts as this greedy grouping gives, then sends the parts
// one by one. The result lists the positions that were not JSON. A failed part ends the call with
// its error, although earlier parts have already gone out.
asio::awaitable<Result<std::vector<std::size_t>>> send_state_batch(ble::BleManager& ble,
                                                                  std::vector<std::string> state_jsons,
                                                                  uint8_t flags) {
  struct Part {
    std::string proto;
    std::vector<std::size_t> members;  // positions in state_jsons
  };
  std::vector<Part> parts;
  std::vector<std::size_t> skipped;
  std::vector<nlohmann::json> group;
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < state_jsons.size(); ++i) {
    auto stamped = stamp_state_payload(ble, state_jsons[i]);
    if (!stamped) {
      logger()->warn("[NT_TRACE][desktop_ble:batch_item_dropped] index={} bytes={}", i, state_jsons[i].size());
      skipped.push_back(i);
      continue;
    }
    group.push_back(std::move(*stamped));
    members.push_back(i);
    // The whole group is encoded to learn its real size. If items 0 to 2 fit and item 3 goes over,
    // 0 to 2 become a part and 3 opens the next group. A single item over the limit is not split
    // but goes out as a part of its own.
    if (group.size() >= 2 && wire::encode_state_batch(group).size() > kBatchPartLimit) {
      nlohmann::json last = std::move(group.back());
      group.pop_back();
      members.pop_back();
      // Encoded before the group is cleared; `members` is moved from here and set anew below.
      parts.push_back({wire::encode_state_batch(group), std::move(members)});
      group.clear();
      group.push_back(std::move(last));
      members = {i};
    }
  }
  // The loop closes a part only when a later item overflows it, so the last group is still open
  // here.
  if (!group.empty()) parts.push_back({wire::encode_state_batch(group), std::move(members)});

  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (ble::ble_payload_logging()) {
      logger()->info("[NT_TRACE][desktop_ble:batch_payload] part={} proto={}", n + 1, parts[n].proto.size());
    }
    auto envelope = build_envelope(ble, parts[n].proto, wire::EnvelopeType::StateBatch, flags, true);
    if (!envelope) co_return fail(envelope.error());
    Status sent = co_await transmit_envelope(ble, std::move(*envelope), 0);
    if (!sent) co_return fail(sent.error());
  }
  co_return skipped;
}

// Tries Bluetooth under the write lock, then the relay. An error is remembered in bluetooth_error
// when the relay should still be tried.
asio::awaitable<Status> transmit_envelope(ble::BleManager& ble, std::vector<uint8_t> envelope, int32_t push_class) {
  std::optional<Status> bluetooth_error;
  {
    auto guard = co_await ble.write_lock().acquire();
    if (ble.state() == ble::BleState::Connected && ble.link_verified().get() &&
        !(envelope.at(1) & wire::EnvelopeFlags::kEncrypted)) {
      // The phone proved a secret that has been cleared since (the link is on its way down):
      // nothing goes over this link in clear.
      logger()->warn("BLE send refused: no data key on a link that verified one; falling back to relay");
      bluetooth_error = fail("BLE send refused: no data key");
    } else if (ble.state() == ble::BleState::Connected) {
      // Too large for the link's chunk count: refused before anything is written.
      if (auto chunks = wire::split_chunks(envelope, ble.max_payload().get()); !chunks) co_return fail(chunks.error());
      Status written = co_await ble::write_chunks(ble, envelope);
      if (written) co_return Status{};
      logger()->warn("BLE send failed: {}; marking disconnected + falling back to relay", written.error());
      // Runs while the lock is still held, before another sender can start writing to the failed
      // link.
      co_await ble::mark_disconnected(ble, false);
      bluetooth_error = std::move(written);
    }
  }
  // The relay leg may wait for room in the relay's queue: never with the link's write lock
  // held, which the handshake and the keepalive need for their own messages. Leaving the lock
  // goes straight on into the queue's send, so frames keep the order the lock gave them.
  Status relayed = co_await send_via_relay(ble, std::move(envelope), push_class);
  // When both ways fail the caller gets the Bluetooth error, the first cause; if Bluetooth was not
  // tried, the relay's own result.
  if (relayed || !bluetooth_error) co_return relayed;
  co_return std::move(*bluetooth_error);
}

// Fails at once when the relay is not connected, instead of queueing the envelope for later.
asio::awaitable<Status> send_via_relay(ble::BleManager& ble, std::vector<uint8_t> envelope, int32_t push_class) {
  auto transport = ble.relay_transport();
  if (!transport || !transport->relay_is_connected()) co_return fail(std::string(kNoLinkUp));
  auto send = ble.relay_sender();
  if (!send) co_return fail("network not connected");
  co_return co_await send(std::move(envelope), push_class);
}

}  // namespace nimbet::phone
