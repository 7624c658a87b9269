/*
 * Runs the two long-lived tasks of a phone link. The receive loop joins notifications into
 * envelopes, decodes them and routes each message to a waiting handshake or to the command
 * channel; the keepalive loop pings a quiet phone and gives up on a silent one. They meet in
 * last_rx, which the first renews and the second measures. When the stream ends or the phone is
 * taken for dead, the loop marks the link disconnected and leaves the other tasks running.
 */
#include "ble/ble_runtime.h"

#include <cstdio>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/ble_crypto.h"
#include "ble/ble_lifecycle.h"
#include "ble/link_channels.h"
#include "ble/pairing.h"
#include "core/log.h"
#include "core/time_limit.h"
#include "wire/link_chunks.h"

namespace nimbet::ble {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get(kRuntimeLogTarget); }

constexpr uint8_t kTypeJson = 0;
constexpr uint8_t kTypeCommand = 4;
constexpr uint8_t kTypePing = 5;
constexpr uint8_t kFlagSealed = 0x04;

bool is_handshake_reply(const wire::BleMessage& m) {
  return std::holds_alternative<wire::HelloAck>(m) || std::holds_alternative<wire::Pair>(m) ||
         std::holds_alternative<wire::HsError>(m);
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The handshake takes one reply; extra copies must never hold up the loop.
void hand_to_handshake(const ChannelSender& sender, wire::BleMessage message) {
  // Read before the call below moves the message away, since the warning still needs it.
  const auto tag = wire::ble_message_tag(message);
  if (!sender.channel<ReplyChannel>()->try_send(boost::system::error_code(), std::move(message))) {
    logger()->warn("[NT_TRACE][wire:rx] handshake reply {} dropped: the handshake is not taking replies", tag);
  }
}

asio::awaitable<void> route(BleManager& ble, const LinkVerified& verified, wire::BleMessage message) {
  const bool reply = is_handshake_reply(message);
  if (reply) {
    // Replies are offered to the handshake ahead of the verified check, because they can arrive
    // before the link is verified and would be dropped there. The copied sender keeps the channel
    // open during the hand-over even if the slot is cleared meanwhile. With no handshake waiting,
    // a reply is treated like any other message.
    if (auto sender = ble.handshake_tx().get()) {
      hand_to_handshake(*sender, std::move(message));
      co_return;
    }
  }
  if (!verified.load()) {
    logger()->warn("[NT_TRACE][wire:rx] {} dropped: the phone has not proven the pairing secret",
                   wire::ble_message_tag(message));
    co_return;
  }
  co_await send_to_command_channel(ble, std::move(message));
}

// The link's end as the link's own tasks see it: the state and the link's slots, no task
// aborted (the one running this is one of them).
asio::awaitable<void> end_link(BleManager& ble) { co_await mark_disconnected(ble, false); }

// The pairing secret was cleared: a link whose phone proved that secret has nothing left to
// seal with, so it ends, unless it has already gone or a new secret has come meanwhile.
asio::awaitable<void> end_unpaired_link(std::shared_ptr<BleManager> ble,
                                        std::shared_ptr<platform::BlePeripheral> peripheral,
                                        std::shared_ptr<LinkVerified> verified) {
  if (!verified->load() || ble->pairing()->pairing_secret()) co_return;
  {
    // A different peripheral here means this link was already replaced or taken down, and a newer
    // one must not be dropped on its behalf. The guard ends with this block because drop_link
    // needs the same lock.
    auto guard = co_await ble->peripheral()->lock.acquire();
    if (ble->peripheral()->value != peripheral) co_return;
  }
  logger()->info("[NT_TRACE][desktop_ble:unpaired] pairing secret cleared; ending the link");
  co_await drop_link(*ble);
}

asio::awaitable<Status> write_ping_chunk(std::shared_ptr<platform::BlePeripheral> peripheral,
                                         platform::BleCharacteristic rx, std::vector<uint8_t> chunk) {
  co_return co_await peripheral->write(rx, std::move(chunk));
}

// Writes the ping under the write lock, so it never lands between another envelope's chunks;
// the 5 s limit covers each write, not the wait for the lock.
asio::awaitable<bool> ping(BleManager& ble, const std::shared_ptr<platform::BlePeripheral>& peripheral,
                           const platform::BleCharacteristic& rx) {
  // Type and flags with no payload: two bytes, the shortest envelope that decode_inbound_envelope
  // does not call too short.
  const std::vector<uint8_t> envelope{kTypePing, 0x00};
  auto chunks = wire::split_chunks(envelope, ble.max_payload().get());
  if (!chunks) co_return false;
  auto guard = co_await ble.write_lock().acquire();
  for (auto& chunk : *chunks) {
    auto done = co_await within(ble.timer(), kPingWriteLimit, write_ping_chunk(peripheral, rx, std::move(chunk)));
    // A timeout and a failed write give the same answer, since the keepalive loop ends the link on
    // either.
    if (!done || !*done) co_return false;
  }
  co_return true;
}

}  // namespace

// Byte 0 is the type, byte 1 the flags, and the rest, possibly nothing, the payload. So 00 00 7B
// 7D is parsed as the JSON text {}, 05 00 gives Ping, and a lone 05 gives TooShort with count 1.
// The count of a rejection is a size in bytes, except for UnexpectedType, where it is the type
// itself, and for the kinds that leave it 0.
Inbound decode_inbound_envelope(std::span<const uint8_t> envelope, const BleManager& ble) {
  using K = Rejection::Kind;
  if (envelope.size() < 2) return Rejection{K::TooShort, envelope.size()};
  const uint8_t type = envelope[0];
  const uint8_t flags = envelope[1];
  const auto payload = envelope.subspan(2);
  if (type == kTypeJson) {
    auto message = wire::parse_ble_message(as_text(payload));
    if (!message) return Rejection{K::JsonInvalid, payload.size()};
    return std::move(*message);
  }
  if (type == kTypeCommand) {
    std::string_view plain = as_text(payload);
    // Declared outside the branch because plain points into it after opening; inside, it would be
    // gone before command_to_message reads the view.
    std::vector<uint8_t> plaintext;
    // The flags matter for commands alone, and just this bit is tested: 04 04 is opened with the
    // data key, 04 00 is read as it stands.
    if (flags & kFlagSealed) {
      auto key = ensure_data_key(ble);
      if (!key) return Rejection{K::SealedWithoutKey, 0};
      auto open = open_sealed(*key, payload);
      if (!open) return Rejection{K::OpenFailed, payload.size()};
      plaintext = std::move(*open);
      plain = as_text(plaintext);
    }
    auto message = wire::command_to_message(plain);
    if (!message) return Rejection{K::CommandInvalid, 0};
    return std::move(*message);
  }
  if (type == kTypePing) return Rejection{K::Ping, 0};
  return Rejection{K::UnexpectedType, type};
}

std::optional<std::string> rejection_line(const Rejection& r) {
  using K = Rejection::Kind;
  switch (r.kind) {
    case K::TooShort:
      return "[NT_TRACE][wire:rx] bad envelope bytes=" + std::to_string(r.count);
    case K::JsonInvalid:
      return "[NT_TRACE][wire:rx] JSON decode failed bytes=" + std::to_string(r.count);
    case K::SealedWithoutKey:
      return "[NT_TRACE][wire:rx] command encrypted but no data key (paired?)";
    case K::OpenFailed:
      return "[NT_TRACE][wire:rx] command decrypt failed bytes=" + std::to_string(r.count);
    case K::CommandInvalid:
      return "[NT_TRACE][wire:rx] command protobuf decode failed";
    case K::Ping:
      // A ping is a rejection just in the sense that it holds no message to route, so it is
      // dropped without a log line.
      return std::nullopt;
    case K::UnexpectedType:
      return "[NT_TRACE][wire:rx] unexpected inbound msg_type=" + std::to_string(r.count);
  }
  return std::nullopt;
}

asio::awaitable<void> send_to_command_channel(const BleManager& ble, wire::BleMessage message) {
  // The manager keeps this channel without its type and the cast checks nothing, so the
  // constructor must have been given a channel of exactly this type. Without a channel the message
  // is dropped.
  auto channel = std::static_pointer_cast<LinkChannel<wire::BleMessage>>(ble.inbound_tx());
  if (!channel) co_return;
  // A closed channel (the dispatcher is gone) drops the message.
  (void)co_await channel->async_send(boost::system::error_code(), std::move(message),
                                     asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> ble_receive_loop(std::shared_ptr<BleManager> ble,
                                       std::shared_ptr<platform::BlePeripheral> peripheral,
                                       std::shared_ptr<LinkVerified> verified) {
  auto stream = co_await peripheral->notifications();
  if (!stream) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // The callback holds the manager weakly, so the subscription does not keep it alive. It cannot
  // wait, so the work is spawned as a separate task, which also stays out of the link's task
  // handles that drop_link cancels.
  auto unpaired = ble->pairing()->cleared().subscribe(
      [weak = std::weak_ptr<BleManager>(ble), peripheral, verified, executor](uint64_t) {
        if (auto self = weak.lock())
          asio::co_spawn(executor, end_unpaired_link(std::move(self), peripheral, verified), asio::detached);
      });
  // Kept across notifications, because one envelope may arrive in several chunks.
  wire::ChunkAssembler assembler;
  while (auto value = co_await (*stream)->next()) {
    // Set before anything is decoded, so partial envelopes, pings and rejected data count as signs
    // of life too.
    ble->last_rx().set(ble->clock().mono());
    auto envelope = wire::reassemble_chunk(assembler, *value);
    if (!envelope) continue;
    auto inbound = decode_inbound_envelope(*envelope, *ble);
    if (auto* rejected = std::get_if<Rejection>(&inbound)) {
      if (auto line = rejection_line(*rejected)) logger()->warn("{}", *line);
      continue;
    }
    co_await route(*ble, *verified, std::move(std::get<wire::BleMessage>(inbound)));
  }
  co_await end_link(*ble);
  logger()->info("BLE disconnected");
  if (ble->auto_reconnect().get()) logger()->info("Will attempt auto-reconnect...");
}

asio::awaitable<void> keepalive_loop(std::shared_ptr<BleManager> ble,
                                     std::shared_ptr<platform::BlePeripheral> peripheral,
                                     platform::BleCharacteristic rx) {
  for (;;) {
    co_await sleep_for(ble->timer(), kKeepaliveTick);
    // The link has already left Connected by another path, so there is nothing here to end.
    if (ble->state() != BleState::Connected) co_return;
    const auto silence = ble->clock().mono() - ble->last_rx().get();
    // Short silence needs nothing, longer silence gets a ping at each tick, and silence from
    // kKeepaliveDeadAfter on ends the link. A successful ping write does not renew last_rx: a
    // phone that acknowledges writes but sends nothing is still given up.
    if (silence < kKeepalivePingAfter) continue;
    if (silence >= kKeepaliveDeadAfter) {
      logger()->warn("[NT_TRACE][desktop_ble:keepalive] no peer data for {}; link dead", seconds_text(silence));
      break;
    }
    if (!co_await ping(*ble, peripheral, rx)) {
      logger()->warn("[NT_TRACE][desktop_ble:keepalive] ping write failed/timed out; link dead");
      break;
    }
  }
  co_await end_link(*ble);
  logger()->info("BLE disconnected after keepalive/liveness failure");
}

// Prints seconds with the fraction's trailing zeros removed: 2'000'000'000 ns gives "2s" and
// 1'050'000'000 ns gives "1.05s". The fraction is padded to nine digits, here 050000000, since
// without its leading zero the result would read "1.5s".
std::string seconds_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  std::string out = std::to_string(ns / 1'000'000'000);
  if (const auto frac = ns % 1'000'000'000; frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace nimbet::ble
