// The one shared record of the phone link: the link's state and its watch, the connected
// peripheral and its RX characteristic, the per-link tasks and channels, the maps of the
// phone messaging and the relay transport (the data key lives with the pairing secret, in the
// PairingStore). Every field has its own lock and is shared by reference counting, so a link
// task can keep its own handle to one field. The operations on the fields live with their
// subsystems (ble_lifecycle, ble_link_write, ble_crypto, the phone messaging); this record
// holds no logic beyond construction.
//
// Locks are short std::mutex sections, except the three held across a wait, which are
// AsyncLocks: `write_lock` over the chunks of one envelope, the peripheral's lock during a
// disconnect request, and `pair_code_tx` during a code hand-over. No operation holds two
// field locks at once.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_state.h"
#include "ble/crypto_error.h"
#include "core/async_lock.h"
#include "core/change_notifier.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task_handle.h"
#include "core/timer.h"
#include "platform/ble_central.h"

namespace nimbet::state {
class SessionHistory;
}
namespace nimbet::relay {
class NetworkTransport;
}
namespace nimbet::account {
class AccountManager;
}

namespace nimbet::ble {

class PairingStore;
template <class T>
class LinkChannel;  // link_channels.h

using ConnectedDevice = std::pair<std::string, std::string>;  // advertised name, address

// The sending end of a per-link channel as the manager keeps it: when the last copy is
// dropped the channel closes, so a receiver waiting on it ends. The channel's item type is
// not part of the handle (the phone's messages are a type of the phone messaging, above this
// folder): open() and channel() are used with the channel's own type.
class ChannelSender {
 public:
  template <class Channel>
  static ChannelSender open(std::shared_ptr<Channel> channel) {
    std::shared_ptr<void> closer(nullptr, [channel](void*) { channel->close(); });
    return ChannelSender(std::move(channel), std::move(closer));
  }
  // The channel, as the type it was opened with.
  template <class Channel>
  std::shared_ptr<Channel> channel() const {
    return std::static_pointer_cast<Channel>(channel_);
  }

 private:
  ChannelSender(std::shared_ptr<void> channel, std::shared_ptr<void> closer)
      : channel_(std::move(channel)), closer_(std::move(closer)) {}
  std::shared_ptr<void> channel_;
  std::shared_ptr<void> closer_;
};

// One field: a value behind its own short lock, shared by every copy of the handle.
template <class T>
class Locked {
 public:
  explicit Locked(T value = T()) : cell_(std::make_shared<Cell>(std::move(value))) {}
  T get() const {
    std::lock_guard lk(cell_->mu);
    return cell_->value;
  }
  void set(T value) const {
    std::lock_guard lk(cell_->mu);
    cell_->value = std::move(value);
  }
  // Stores `value` and returns what was there.
  T exchange(T value) const {
    std::lock_guard lk(cell_->mu);
    return std::exchange(cell_->value, std::move(value));
  }
  // Runs `f` on the value under the lock; `f` must not wait or call out.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(cell_->mu);
    return std::forward<F>(f)(cell_->value);
  }

 private:
  struct Cell {
    explicit Cell(T v) : value(std::move(v)) {}
    mutable std::mutex mu;
    T value;
  };
  std::shared_ptr<Cell> cell_;
};

// A field whose write lock may be held across a wait (an AsyncLock): readers wait for it.
template <class T>
struct AsyncSlot {
  AsyncLock lock;
  T value{};  // read and written only while `lock` is held
};

// The newest state payload of one session, kept for a phone that (re)connects.
struct Keyframe {
  std::string state;    // the payload's `state`, "" when it has none
  std::string payload;  // exactly as stored
  Clock::Mono updated_at{};
  Clock::Mono changed_at{};  // when the fingerprint last changed
  std::optional<Clock::Mono> replayed_at;
  uint64_t fingerprint = 0;
};

// What the manager uses of the program around it.
struct LinkEnvironment {
  const Clock& clock;
  Timer& timer;  // every limit of the link (2 s, 5 s, 700 ms) waits on it
  std::shared_ptr<platform::BleCentral> central;
};

inline constexpr uint16_t kInitialMaxPayload = 182;

// Always held by a shared_ptr: operations that may be abandoned keep the manager alive.
class BleManager : public std::enable_shared_from_this<BleManager> {
 public:
  // The phone command channel (phone::PhoneCommandChannel, phone/ble_message.h), kept
  // without naming its item type.
  using InboundSender = std::shared_ptr<void>;
  using DeviceSeenSender = std::shared_ptr<LinkChannel<ConnectedDevice>>;

  // The five given handles are fixed for the manager's life; every other field starts empty.
  BleManager(InboundSender inbound_tx, DeviceSeenSender device_seen_tx, std::shared_ptr<PairingStore> pairing,
             std::shared_ptr<account::AccountManager> account_manager,
             std::shared_ptr<state::SessionHistory> history, LinkEnvironment env);
  BleManager(const BleManager&) = delete;
  BleManager& operator=(const BleManager&) = delete;

  // ---- fields, in declaration order --------------------------------------------------
  // The link state; written only through set_ble_state (ble_lifecycle.h).
  BleState state() const;
  const std::shared_ptr<AsyncSlot<std::shared_ptr<platform::BlePeripheral>>>& peripheral() const { return peripheral_; }
  const Locked<std::optional<platform::BleCharacteristic>>& rx_char() const { return rx_char_; }
  const Locked<uint16_t>& max_payload() const { return max_payload_; }
  const InboundSender& inbound_tx() const { return inbound_tx_; }
  const Locked<bool>& auto_reconnect() const { return auto_reconnect_; }
  const Locked<std::shared_ptr<platform::BleAdapter>>& adapter() const { return adapter_; }
  // The saved addresses the automatic reconnection tries; written by set_reconnect_targets
  // and remember_reconnect_target (ble_targets.h).
  const Locked<std::vector<std::string>>& reconnect_target_list() const { return reconnect_targets_; }
  std::vector<std::string> reconnect_targets() const { return reconnect_targets_.get(); }
  const DeviceSeenSender& device_seen_tx() const { return device_seen_tx_; }
  const Locked<std::optional<TaskHandle>>& keepalive_task() const { return keepalive_task_; }
  const Locked<std::optional<TaskHandle>>& receive_task() const { return receive_task_; }
  // The catch-up replay a connect starts once the link is up; a task of the link like the two
  // above.
  const Locked<std::optional<TaskHandle>>& replay_task() const { return replay_task_; }
  const Locked<Clock::Mono>& last_rx() const { return last_rx_; }
  const Locked<std::map<std::string, Keyframe>>& keyframes() const { return keyframes_; }
  const Locked<std::optional<std::string>>& primary_session() const { return primary_session_; }
  // Per session id: the last sequence number and when it was given.
  const Locked<std::map<std::string, std::pair<uint64_t, Clock::Mono>>>& seqs() const { return seqs_; }
  // Per request id: the result text and when it was stored.
  const Locked<std::map<std::string, std::pair<std::string, Clock::Mono>>>& command_results() const {
    return command_results_;
  }
  const Locked<std::map<std::string, Clock::Mono>>& history_pull_times() const { return history_pull_times_; }
  const std::shared_ptr<PairingStore>& pairing() const { return pairing_; }
  const std::shared_ptr<account::AccountManager>& account_manager() const { return account_manager_; }
  const std::shared_ptr<state::SessionHistory>& history() const { return history_; }
  // The handshake's reply channel (phone messages, capacity 4) while a handshake runs.
  const Locked<std::optional<ChannelSender>>& handshake_tx() const { return handshake_tx_; }
  // Whether the link's handshake has verified the pairing secret: set when the phone's MAC
  // checks out, reset when a handshake starts and when the link goes down.
  const Locked<bool>& link_verified() const { return link_verified_; }
  // The typed pairing code's channel (LinkChannel<std::string>, capacity 1) while a
  // handshake waits for one.
  const std::shared_ptr<AsyncSlot<std::optional<ChannelSender>>>& pair_code_tx() const { return pair_code_tx_; }
  // The relay transport, once the relay task has started (none before).
  void set_relay_transport(std::shared_ptr<relay::NetworkTransport> relay) { relay_transport_.set(std::move(relay)); }
  std::shared_ptr<relay::NetworkTransport> relay_transport() const { return relay_transport_.get(); }
  // Held while the chunks of one envelope are written, so two envelopes never interleave.
  AsyncLock& write_lock() const { return *write_lock_; }
  // Bumped once per effective change of the state.
  ChangeNotifier& state_changes() { return state_changes_; }

  // ---- what the link runs on ---------------------------------------------------------
  const Clock& clock() const { return clock_; }
  Timer& timer() const { return timer_; }
  const std::shared_ptr<platform::BleCentral>& central() const { return central_; }

  // What hands one whole envelope to the relay stream, with its push class (the relay frame
  // carries no device uuids). None until the relay is wired: a send then fails with "network
  // not connected".
  using RelaySendFn = std::function<boost::asio::awaitable<Status>(std::vector<uint8_t> envelope, int32_t push_class)>;
  void set_relay_sender(RelaySendFn send) { relay_sender_.set(std::move(send)); }
  RelaySendFn relay_sender() const { return relay_sender_.get(); }

  // Told the payload text of every state frame about to be sent, as the caller gave it (tests
  // read the JSON members that a frame does not carry through it).
  using SentPayloadObserver = std::function<void(std::string_view payload)>;
  void set_sent_payload_observer(SentPayloadObserver observer) { sent_observer_.set(std::move(observer)); }
  SentPayloadObserver sent_payload_observer() const { return sent_observer_.get(); }

  // What catches a freshly connected phone up (the phone messaging's replays, set at start-up;
  // none: nothing is replayed).
  using CatchUpFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<BleManager>)>;
  void set_catch_up(CatchUpFn catch_up) { catch_up_.set(std::move(catch_up)); }
  CatchUpFn catch_up() const { return catch_up_.get(); }

 private:
  friend void set_ble_state(BleManager& ble, BleState next);
  friend BleState claim_scanning(BleManager& ble);

  mutable std::mutex state_mu_;
  BleState state_ = BleState::Disconnected;
  std::shared_ptr<AsyncSlot<std::shared_ptr<platform::BlePeripheral>>> peripheral_;
  Locked<std::optional<platform::BleCharacteristic>> rx_char_;
  Locked<uint16_t> max_payload_{kInitialMaxPayload};
  InboundSender inbound_tx_;
  Locked<bool> auto_reconnect_{false};
  Locked<std::shared_ptr<platform::BleAdapter>> adapter_;
  Locked<std::vector<std::string>> reconnect_targets_;
  DeviceSeenSender device_seen_tx_;
  Locked<std::optional<TaskHandle>> keepalive_task_;
  Locked<std::optional<TaskHandle>> receive_task_;
  Locked<std::optional<TaskHandle>> replay_task_;
  Locked<Clock::Mono> last_rx_;
  Locked<std::map<std::string, Keyframe>> keyframes_;
  Locked<std::optional<std::string>> primary_session_;
  Locked<std::map<std::string, std::pair<uint64_t, Clock::Mono>>> seqs_;
  Locked<std::map<std::string, std::pair<std::string, Clock::Mono>>> command_results_;
  Locked<std::map<std::string, Clock::Mono>> history_pull_times_;
  std::shared_ptr<PairingStore> pairing_;
  std::shared_ptr<account::AccountManager> account_manager_;
  std::shared_ptr<state::SessionHistory> history_;
  Locked<std::optional<ChannelSender>> handshake_tx_;
  Locked<bool> link_verified_;
  std::shared_ptr<AsyncSlot<std::optional<ChannelSender>>> pair_code_tx_;
  Locked<std::shared_ptr<relay::NetworkTransport>> relay_transport_;
  std::shared_ptr<AsyncLock> write_lock_;
  ChangeNotifier state_changes_;

  const Clock& clock_;
  Timer& timer_;
  std::shared_ptr<platform::BleCentral> central_;
  Locked<RelaySendFn> relay_sender_;
  Locked<SentPayloadObserver> sent_observer_;
  Locked<CatchUpFn> catch_up_;
};

// The handshake's error conversion: the error's own text, or the value unchanged.
template <class T>
Result<T> crypto_error_text(std::expected<T, CryptoError> r) {
  if (!r) return fail(r.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace nimbet::ble
