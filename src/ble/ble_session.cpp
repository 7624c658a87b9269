/*
 * Runs the desktop's side of the pairing handshake and renders phone messages as log text.
 * session_handshake sends hello, waits for one reply and passes a hello_ack or pair to
 * answer_reply, which compares accounts and finds the secret: derived from a code when pairing,
 * read from the pairing store otherwise. verify_hello_ack then checks the phone's MAC, raises the
 * verified flags, proves the desktop's own knowledge of the secret and updates the store. The
 * order matters: hello's nonce is what the phone's MAC is checked against, and a new secret is
 * saved after verify has gone out.
 */
#include "ble/ble_session.h"

#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "account/account.h"
#include "ble/ble_crypto.h"
#include "ble/ble_link_write.h"
#include "ble/link_channels.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_limit.h"

namespace nimbet::ble {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

auto logger() { return log::get(kSessionLogTarget); }

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Compact, members in byte order of their names (the json object keeps them sorted).
std::string compact(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

// An absent value becomes JSON null, so hello carries the member either way.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Makes a missing, empty or blank account the same thing, so check_account_match has just two
// cases per side to tell apart.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first message of the reply channel; none once every sender is gone.
asio::awaitable<std::optional<wire::BleMessage>> first_reply(std::shared_ptr<ReplyChannel> replies) {
  // as_tuple hands back a closed channel as an error code instead of an exception, which lets the
  // caller tell a closed channel (inner none) from a timeout (outer none).
  auto [ec, message] = co_await replies->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(message);
}

asio::awaitable<std::optional<std::string>> typed_code(std::shared_ptr<CodeChannel> codes) {
  auto [ec, code] = co_await codes->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(code);
}

// Puts a fresh code channel's sender into pair_code_tx (dropping an older one) and waits for
// a code for at most 60 s.
asio::awaitable<Result<std::string>> wait_for_code(BleManager& ble) {
  // A new channel for each wait means a code left over from an earlier attempt cannot be taken for
  // this one.
  auto codes = std::make_shared<CodeChannel>(co_await asio::this_coro::executor, kPairCodeCapacity);
  std::optional<ChannelSender> older;
  {
    // The lock covers just the swap. The replaced sender is dropped after this block, so the older
    // channel's closing does not run under the lock, and the long wait below leaves the lock free
    // for whoever delivers the code.
    auto guard = co_await ble.pair_code_tx()->lock.acquire();
    older = std::exchange(ble.pair_code_tx()->value, ChannelSender::open(codes));
  }
  older.reset();
  // However the wait ends (an abandoned run included), a code sent afterwards finds the
  // channel closed.
  struct ShutAfter {
    std::shared_ptr<CodeChannel> channel;
    ~ShutAfter() { channel->shut(); }
  } shut_after{codes};
  // Two layers come back: the outer one is empty when 60 s pass, the inner one when the channel
  // closes, for instance because a newer wait replaced this sender.
  auto code = co_await within(ble.timer(), kPairCodeLimit, typed_code(codes));
  if (!code) co_return fail("pairing code input timed out");
  if (!*code) co_return fail("pair code channel closed");
  co_return std::move(**code);
}

// One body serves both replies; the reply's type decides at compile time where the secret comes
// from. Both branches must fill secret before the shared MAC check at the end.
template <class Reply>
asio::awaitable<Status> answer_reply(BleManager& ble, const Reply& reply, std::span<const uint8_t> desktop_nonce,
                                     LinkVerified* verified) {
  constexpr bool is_pairing = std::is_same_v<Reply, wire::Pair>;
  // Runs before any secret is derived or read, so a phone on another account is turned away
  // without the user being asked for a code. The phone is told the same reason that the caller
  // gets.
  if (auto reason = check_account_match(ble, reply.account_id)) {
    co_await send_hs_error(ble, *reason);
    co_return fail(*reason);
  }
  Secret secret{};
  if constexpr (is_pairing) {
    std::string code;
    // A code that is already waiting in the pairing store is used at once; otherwise the handshake
    // pauses here for up to 60 s until one is typed.
    if (auto pending = ble.pairing()->pending_code()) {
      code = std::move(*pending);
    } else {
      auto typed = co_await wait_for_code(ble);
      if (!typed) co_return fail(typed.error());
      code = std::move(*typed);
    }
    secret = derive_pairing_secret(as_bytes(code));
  } else {
    const auto account = account::account_user_id(*ble.account_manager());
    std::optional<Secret> held;
    // The stored secret is read only when the store calls it usable for the signed-in account. A
    // secret that fails that test is handled like no secret at all, and the phone has to pair
    // again.
    if (ble.pairing()->has_usable_secret(account)) held = ble.pairing()->pairing_secret();
    if (!held) {
      logger()->warn("[NT_TRACE][desktop_ble:handshake] phase=no_secret reason=no_account_usable_secret hint=repair");
      co_return fail("no shared secret \u2014 start pairing first");
    }
    secret = *held;
  }
  co_return co_await verify_hello_ack(ble, reply.mac, reply.nonce, desktop_nonce, secret, is_pairing, verified);
}

// ---- debug text ------------------------------------------------------------------------

struct DebugFields {
  // Kept in the order added, which is the order of the log text. Values are rendered to text on
  // the way in, so render only joins them.
  std::vector<std::pair<const char*, std::string>> fields;
  DebugFields& text(const char* key, const std::string& v) {
    fields.emplace_back(key, text::debug_quoted(v));
    return *this;
  }
  DebugFields& opt(const char* key, const std::optional<std::string>& v) {
    fields.emplace_back(key, text::debug_opt(v));
    return *this;
  }
  template <class N>
  DebugFields& num(const char* key, N v) {
    fields.emplace_back(key, std::to_string(v));
    return *this;
  }
  std::string render(std::string_view name) const {
    std::string out(name);
    out += " { ";
    // The separator goes before each field but the first: index 3 and limit 20 would give "{
    // index: 3, limit: 20 }".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += fields[i].first;
      out += ": ";
      out += fields[i].second;
    }
    out += " }";
    return out;
  }
};

// std::visit needs an overload for each alternative of the message variant, so a new message type
// does not compile until it gets one here.
struct DebugVisitor {
  std::string operator()(const wire::ApprovalResponse& m) const {
    return DebugFields().text("id", m.id).text("decision", m.decision).render("ApprovalResponse");
  }
  std::string operator()(const wire::HelloAck& m) const {
    return DebugFields().text("mac", m.mac).text("nonce", m.nonce).opt("account_id", m.account_id).render("HelloAck");
  }
  std::string operator()(const wire::Pair& m) const {
    return DebugFields().text("mac", m.mac).text("nonce", m.nonce).opt("account_id", m.account_id).render("Pair");
  }
  std::string operator()(const wire::HsError& m) const { return DebugFields().text("reason", m.reason).render("HsError"); }
  std::string operator()(const wire::Disconnect& m) const {
    return DebugFields().text("reason", m.reason).render("Disconnect");
  }
  std::string operator()(const wire::TerminalSend& m) const {
    return DebugFields()
        .text("request_id", m.request_id)
        .text("ai_session_id", m.ai_session_id)
        .text("text", m.text)
        .render("TerminalSend");
  }
  std::string operator()(const wire::TerminalSlash& m) const {
    return DebugFields()
        .text("request_id", m.request_id)
        .text("ai_session_id", m.ai_session_id)
        .text("command", m.command)
        .render("TerminalSlash");
  }
  std::string operator()(const wire::TerminalCancel& m) const {
    return DebugFields().text("request_id", m.request_id).text("ai_session_id", m.ai_session_id).render("TerminalCancel");
  }
  std::string operator()(const wire::TerminalPickerOpen& m) const {
    return DebugFields()
        .text("request_id", m.request_id)
        .text("ai_session_id", m.ai_session_id)
        .text("command", m.command)
        .render("TerminalPickerOpen");
  }
  std::string operator()(const wire::TerminalPickerSelect& m) const {
    return DebugFields()
        .text("request_id", m.request_id)
        .text("ai_session_id", m.ai_session_id)
        .num("index", m.index)
        .render("TerminalPickerSelect");
  }
  std::string operator()(const wire::TerminalPickerCancel& m) const {
    return DebugFields()
        .text("request_id", m.request_id)
        .text("ai_session_id", m.ai_session_id)
        .render("TerminalPickerCancel");
  }
  std::string operator()(const wire::ResyncRequest& m) const {
    return DebugFields().text("session_id", m.session_id).num("after_ts", m.after_ts).render("ResyncRequest");
  }
  std::string operator()(const wire::HistoryPull& m) const {
    return DebugFields()
        .text("session_id", m.session_id)
        .num("before_ts", m.before_ts)
        .num("limit", m.limit)
        .render("HistoryPull");
  }
  std::string operator()(const wire::SetActivePet& m) const {
    return DebugFields().text("pet_id", m.pet_id).num("user_pet_id", m.user_pet_id).render("SetActivePet");
  }
};

}  // namespace

std::string ble_message_debug(const wire::BleMessage& message) { return std::visit(DebugVisitor{}, message); }

std::string_view reply_kind_name(const wire::BleMessage& message) {
  if (std::holds_alternative<wire::HelloAck>(message)) return "HelloAck";
  if (std::holds_alternative<wire::Pair>(message)) return "Pair";
  if (std::holds_alternative<wire::HsError>(message)) return "HsError";
  if (std::holds_alternative<wire::Disconnect>(message)) return "Disconnect";
  return "other";
}

// At most one of the three conditions holds, so their order does not matter. With accounts "42 "
// and "42" the result is none, with "42" and "43" it is account_mismatch. Two signed-out sides
// also agree, which lets pairing work without an account.
std::optional<std::string> check_account_match(const BleManager& ble, const std::optional<std::string>& phone_account) {
  const auto desktop = trimmed_or_none(account::account_user_id(*ble.account_manager()));
  const auto phone = trimmed_or_none(phone_account);
  std::optional<std::string> reason;
  if (desktop && phone && *desktop != *phone) reason = "account_mismatch";
  if (desktop && !phone) reason = "ios_not_logged_in";
  if (!desktop && phone) reason = "desktop_not_logged_in";
  if (reason) logger()->warn("[NT_TRACE][desktop_ble:handshake] phase=account_rejected reason={}", *reason);
  return reason;
}

asio::awaitable<void> send_hs_error(BleManager& ble, std::string_view reason) {
  const Json message{{"reason", std::string(reason)}, {"type", "hs_error"}, {"v", 2}};
  (void)co_await send_json_envelope(ble, compact(message));
}

asio::awaitable<Status> verify_hello_ack(BleManager& ble, std::string_view mac, std::string_view nonce,
                                         std::span<const uint8_t> desktop_nonce, const Secret& secret,
                                         bool is_pairing, LinkVerified* verified) {
  auto phone_mac = crypto_error_text(base64_decode(mac));
  if (!phone_mac) co_return fail(phone_mac.error());
  // The phone's MAC must cover the nonce sent in this run's hello, so a reply kept from an earlier
  // run does not match.
  const Bytes expected = direction_mac(secret, kLabelPhoneToDesktop, desktop_nonce);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers, and a shorter MAC would be read past its end. Its running time does not depend on
  // where the bytes differ, unlike that of memcmp.
  if (phone_mac->size() != expected.size() || CRYPTO_memcmp(phone_mac->data(), expected.data(), expected.size()) != 0) {
    logger()->warn(
        "[NT_TRACE][desktop_ble:handshake] phase=mac_verify_failed is_pairing={} reason=secret_mismatch "
        "hint=forget_and_repair err=invalid mac",
        yes_no(is_pairing));
    co_return fail("invalid mac");
  }
  logger()->info("[NT_TRACE][desktop_ble:handshake] phase=mac_verified is_pairing={}", yes_no(is_pairing));
  // From here on the peer has proven the secret: its messages may reach the dispatcher.
  if (verified) verified->store(true);
  // The manager's flag is raised alongside the link's own; the link's may be null here, the
  // manager's is always there.
  ble.link_verified().set(true);
  auto phone_nonce = crypto_error_text(base64_decode(nonce));
  if (!phone_nonce) co_return fail(phone_nonce.error());
  // The desktop's proof covers the phone's nonce under the other direction's label, so the phone
  // checks a value made for its own run.
  const Bytes desktop_mac = direction_mac(secret, kLabelDesktopToPhone, *phone_nonce);
  const Json message{{"mac", base64_encode(desktop_mac)}, {"type", "verify"}, {"v", 2}};
  // Nothing has been stored up to here: if verify cannot be sent, the run fails and an earlier
  // pairing stays as it was.
  if (auto sent = co_await send_json_envelope(ble, compact(message)); !sent) co_return fail("send verify: " + sent.error());

  PairingStore& store = *ble.pairing();
  if (is_pairing) {
    if (auto saved = store.save_pairing_secret(secret); !saved) co_return fail("save secret: " + saved.error().text());
    // The owner is written even when nobody is signed in; the store then receives none.
    const auto owner = account::account_user_id(*ble.account_manager());
    if (auto w = store.write_secret_owner(owner); !w) co_return fail("save secret owner: " + w.error().text());
    co_return Status{};
  }
  // A known secret keeps the owner it has. Only a secret without one is given the signed-in
  // account, and with nobody signed in it stays without an owner and the handshake still succeeds.
  if (store.read_secret_owner()) co_return Status{};
  const auto owner = account::account_user_id(*ble.account_manager());
  if (!owner) co_return Status{};
  if (auto w = store.write_secret_owner(owner); !w) co_return fail("save secret owner: " + w.error().text());
  co_return Status{};
}

asio::awaitable<Status> session_handshake(BleManager& ble, std::shared_ptr<ReplyChannel> replies,
                                          std::shared_ptr<LinkVerified> verified) {
  // Cleared before anything can fail, so a run that ends early does not leave the previous run's
  // result standing.
  ble.link_verified().set(false);
  // Lives in this coroutine's frame, which outlasts the awaited calls below that take it as a
  // span.
  std::array<uint8_t, kHandshakeNonceBytes> nonce{};
  fill_random(nonce);
  const auto account = account::account_user_id(*ble.account_manager());
  const auto device = account::account_device_uuid(*ble.account_manager());
  // Sent inverted as need_pair: no usable secret for this account asks the phone to pair.
  const bool has_secret = ble.pairing()->has_usable_secret(account);
  const Json hello{{"account_id", opt_text(account)},
                   {"device_uuid", opt_text(device)},
                   {"need_pair", !has_secret},
                   {"nonce", base64_encode(nonce)},
                   {"pairing_id", ble.pairing()->pairing_id()},
                   {"type", "hello"},
                   {"v", 2}};
  logger()->info("[NT_TRACE][desktop_ble:handshake] phase=hello_sent need_pair={} desktop_has_secret={}",
                 yes_no(!has_secret), yes_no(has_secret));
  if (auto sent = co_await send_json_envelope(ble, compact(hello)); !sent) co_return fail("send hello: " + sent.error());

  // The 8 s cover the phone's reply alone. Waiting for a typed code happens later, under its own
  // 60 s limit.
  auto reply = co_await within(ble.timer(), kHandshakeReplyLimit, first_reply(replies));
  if (!reply) {
    logger()->warn("[NT_TRACE][desktop_ble:handshake] phase=timeout reason=ios_no_reply within=8s");
    co_return fail("handshake timeout (iOS did not reply)");
  }
  if (!*reply) {
    logger()->warn("[NT_TRACE][desktop_ble:handshake] phase=channel_closed");
    co_return fail("handshake channel closed");
  }
  // Moved into the frame because the pointers taken by get_if below are used across the awaited
  // answer_reply.
  const wire::BleMessage message = std::move(**reply);
  logger()->info("[NT_TRACE][desktop_ble:handshake] phase=reply_received kind={}", reply_kind_name(message));
  if (const auto* e = std::get_if<wire::HsError>(&message)) co_return fail("iOS rejected handshake: " + e->reason);
  // The kind of reply picks the path, not the need_pair that was sent, so a pair reply leads to
  // pairing even when a secret is held.
  if (const auto* ack = std::get_if<wire::HelloAck>(&message))
    co_return co_await answer_reply(ble, *ack, nonce, verified.get());
  if (const auto* pair = std::get_if<wire::Pair>(&message))
    co_return co_await answer_reply(ble, *pair, nonce, verified.get());
  co_return fail("unexpected handshake reply: " + ble_message_debug(message));
}

}  // namespace nimbet::ble
