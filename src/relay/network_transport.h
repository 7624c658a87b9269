// The relay road to the phone: the relay status that the web UI shows and the combined
// transport status (Bluetooth link and relay) merged into `state:change` and
// `runtime:status`.
//
// NetworkTransport is the shared state of the relay stream: the status, the outbound queue
// while a stream is up, the stream's reader and the keep-awake request. One mutex guards the
// status and the queue end; it is never held across a wait, a call into gRPC or a log line.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "ble/ble_state.h"
#include "core/change_notifier.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/timer.h"
#include "platform/keep_awake.h"
#include "relay/relay_frame.h"

namespace nimbet::relay {

class RelayFrameChannel;  // relay_channels.h

enum class RelayState : uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };
// "disconnected", "connecting", "connected"
std::string_view relay_state_text(RelayState s);

// A copy of the relay status.
struct RelayStatus {
  std::string state = "disconnected";
  std::optional<std::string> endpoint;
  std::optional<std::string> last_error;
  std::optional<int64_t> last_connected_at;
  std::optional<int64_t> last_disconnected_at;
  uint64_t reconnect_attempts = 0;
  std::optional<std::string> last_redirect;
  bool operator==(const RelayStatus&) const = default;
};
// Keys in declaration order, absent values as null.
nlohmann::ordered_json relay_status_json(const RelayStatus& s);

// Which road to the phone is up.
struct TransportStatus {
  std::string ble_state;
  std::string relay_state;
  std::string active_transport;  // "hybrid", "ble", "relay", "none"
  bool ios_reachable = false;
  std::string reason;
  std::optional<std::string> relay_endpoint;
  std::optional<std::string> relay_last_error;
  std::optional<int64_t> relay_last_connected_at;
  std::optional<int64_t> relay_last_disconnected_at;
  uint64_t relay_reconnect_attempts = 0;
  std::optional<std::string> relay_last_redirect;
  std::string relay_lifecycle_reason;
  bool operator==(const TransportStatus&) const = default;
};

// Pure: the link state after the link test, the relay status and whether the account is
// bound (false when no account manager can be reached).
TransportStatus transport_status(ble::BleState link, const RelayStatus& relay, bool account_bound);

// Its twelve keys in declaration order, absent values as null.
nlohmann::ordered_json transport_status_json(const TransportStatus& t);
// Flattened: writes (or overwrites) the twelve keys into `object`.
void put_transport_keys(nlohmann::json& object, const TransportStatus& t);

struct OutboundSender;  // relay_channels.h
class RelayCall;       // the gRPC call of one stream (relay_call.h)

// Settings of a connection attempt; tests shorten the limits.
struct ConnectOptions {
  std::chrono::milliseconds setup_limit{5000};       // channel set-up: TCP, TLS, HTTP/2
  std::chrono::milliseconds keepalive_time{15000};    // HTTP/2 ping interval
  std::chrono::milliseconds keepalive_timeout{5000};  // ping acknowledgement
  std::chrono::milliseconds heartbeat_period{25000};
  // PEM roots for "https" endpoints; the system's trust store when unset.
  std::optional<std::string> root_certs_pem;
};

class NetworkTransport {
 public:
  struct Options {
    const Clock* clock = nullptr;                     // the system clock when null
    std::shared_ptr<platform::KeepAwake> keep_awake;  // logind when null
    std::shared_ptr<Timer> timer;                     // heartbeat ticks; asio steady timers when null
    ConnectOptions connect;
  };
  NetworkTransport();
  explicit NetworkTransport(Options options);
  ~NetworkTransport();
  NetworkTransport(const NetworkTransport&) = delete;
  NetworkTransport& operator=(const NetworkTransport&) = delete;

  bool relay_is_connected() const;
  // Replaces the whole status and wakes the subscribers (tests set states with it).
  void set_status(RelayStatus status);
  // A failed attempt: state disconnected, the error and the time kept; returns the text.
  std::string record_relay_failure(std::string error, int64_t now_ms);
  std::string record_relay_failure(std::string error) { return record_relay_failure(std::move(error), now_ms()); }

  // Queues one frame (the envelope and push class, no device fields) for the relay, waiting
  // while the queue is full. "network not connected" when no stream is up (whatever the
  // state says), "network send: stream closed" when the stream ends before the frame is queued
  // (a send waiting for room included).
  boost::asio::awaitable<Status> relay_send(std::string envelope, int32_t push_class);

  // Ends the current stream: aborts its reader, drops the outbound queue, state
  // disconnected, endpoint and last error cleared, then releases the keep-awake request.
  void relay_disconnect();

  ChangeNotifier& changes() { return changes_; }
  const Clock& clock() const { return *clock_; }
  int64_t now_ms() const { return clock_->wall_ms(); }
  const Options& options() const { return options_; }

  // ---- for relay_connect and the stream reader (network_*.cpp) ----
  struct Stream;  // what the current stream's reader owns
  template <class F>
  decltype(auto) with_status(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(status_);
  }
  // Takes the reader out and aborts it; its end sequence will not run.
  void abort_reader();
  // The stream is up: outbound set, connected, last_connected_at now; notifies.
  void stream_opened(std::shared_ptr<OutboundSender> outbound);
  // Stores the reader of the stream just opened (a handle left from earlier is dropped).
  void set_reader(std::shared_ptr<Stream> reader);
  // The stream reader's end: unless `reader` was aborted, records the error, state
  // disconnected, outbound dropped, keep-awake released ("stream ended"), one notification.
  void stream_ended(const Stream& reader, std::string error);
  // Keep-awake requests: acquire logs its outcome; release writes its line only when a
  // request was held.
  void acquire_wake_lock();
  void release_wake_lock(std::string_view reason);
  bool holds_wake_lock() const;

 private:
  friend RelayStatus relay_status_snapshot(const NetworkTransport& transport);
  Options options_;
  const Clock* clock_;
  mutable std::mutex mu_;
  RelayStatus status_;
  std::shared_ptr<OutboundSender> outbound_;
  std::shared_ptr<Stream> reader_;
  mutable std::mutex wake_mu_;
  std::unique_ptr<platform::KeepAwakeRequest> wake_lock_;
  ChangeNotifier changes_;
};

// The display text of an error, then "; caused by: " and each cause in turn.
std::string error_chain_text(const std::vector<std::string>& chain);
// The message alone when it equals the chain, the chain when the message is empty, else
// "{message}; error={chain}".
std::string status_error_text(std::string_view message, std::string_view chain);

// One attempt to open the relay stream (the connection loop is its only caller).
struct RelayRedirect {
  std::string endpoint;
  std::string gateway_id;
  bool operator==(const RelayRedirect&) const = default;
};
struct RelayConnected {
  bool operator==(const RelayConnected&) const = default;
};
// Connected, a redirect, or the error text (already recorded in the status and logged).
using RelayConnectOutcome = std::expected<std::variant<RelayConnected, RelayRedirect>, std::string>;

boost::asio::awaitable<RelayConnectOutcome> relay_connect(std::shared_ptr<NetworkTransport> transport,
                                                          std::string endpoint, std::string access_token,
                                                          std::string device_uuid,
                                                          std::shared_ptr<RelayFrameChannel> inbound);

// Relay calls whose gRPC callbacks may still reach the runtime; a runtime that is torn down
// (tests) waits for 0 first.
int live_relay_calls();

// "5s", "250ms": a time limit as the error texts write it.
std::string duration_text(std::chrono::milliseconds d);

// A consistent copy of the status fields; never fails.
RelayStatus relay_status_snapshot(const NetworkTransport& transport);

}  // namespace nimbet::relay
