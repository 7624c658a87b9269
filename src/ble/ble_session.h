// The handshake that greets a connected phone: `hello` with a fresh nonce, the phone's reply
// (`hello_ack` for a known secret, `pair` to pair with the code the phone shows, `hs_error`),
// the account check, the MAC check both ways (`verify`) and what a pairing saves. Log target
// "app_lib::ble_manager::ble_session".
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "ble/link_channels.h"
#include "ble/pairing.h"
#include "core/error.h"
#include "wire/wire.h"

namespace nimbet::ble {

inline constexpr std::string_view kSessionLogTarget = "app_lib::ble_manager::ble_session";
inline constexpr std::chrono::seconds kHandshakeReplyLimit{8};
inline constexpr std::chrono::seconds kPairCodeLimit{60};
inline constexpr std::size_t kHandshakeNonceBytes = 16;

// Whether the peer of one link has proven the pairing secret. Made false with the link's
// reply channel; the handshake sets it once the phone's MAC checks out, and until then the
// receive loop passes on nothing but handshake replies.
using LinkVerified = std::atomic<bool>;

// The reply channel of one handshake (capacity 4).
using ReplyChannel = LinkChannel<wire::BleMessage>;

// The typed code's channel (capacity 1). When its sender is dropped right after a code went
// in, the waiting handshake still takes that code; an empty channel closes at once.
class CodeChannel : public LinkChannel<std::string> {
 public:
  using LinkChannel<std::string>::LinkChannel;
  // What dropping the last sender does (ChannelSender).
  void close() {
    if (!this->ready()) LinkChannel<std::string>::close();
  }
  // The handshake stops listening: a later send fails.
  void shut() { LinkChannel<std::string>::close(); }
};

// One run: success once the phone is verified (and a pairing saved), else the error text.
// `replies` is the receiving end whose sender the caller put into handshake_tx().
boost::asio::awaitable<Status> session_handshake(BleManager& ble, std::shared_ptr<ReplyChannel> replies,
                                                 std::shared_ptr<LinkVerified> verified);

// None when the signed-in account and the phone's agree (both trimmed, empty as none, compared
// exactly), else "account_mismatch", "ios_not_logged_in" or "desktop_not_logged_in".
std::optional<std::string> check_account_match(const BleManager& ble, const std::optional<std::string>& phone_account);

// {"reason":…,"type":"hs_error","v":2} to the phone; the outcome is ignored.
boost::asio::awaitable<void> send_hs_error(BleManager& ble, std::string_view reason);

// Checks the phone's MAC over the desktop nonce, marks the link verified, answers `verify`
// over the phone's nonce, then saves the secret (pairing) or records an owner where none is.
boost::asio::awaitable<Status> verify_hello_ack(BleManager& ble, std::string_view mac, std::string_view nonce,
                                                std::span<const uint8_t> desktop_nonce, const Secret& secret,
                                                bool is_pairing, LinkVerified* verified);

// The message as log text: `HelloAck { mac: "…", nonce: "…", account_id: None }`.
std::string ble_message_debug(const wire::BleMessage& message);
// "HelloAck", "Pair", "HsError", "Disconnect" or "other": the reply kinds the handshake names.
std::string_view reply_kind_name(const wire::BleMessage& message);

}  // namespace nimbet::ble
