/*
 * Keeps the relay status and the current stream's queue and reader, and derives the status texts
 * and JSON from them. A stream's life runs from stream_opened, through relay_send queuing frames,
 * to either stream_ended or relay_disconnect. State changes follow one pattern: update under mu_,
 * move out what is being dropped, then close queues and notify after unlocking. The connection
 * state is a string compared with literals, so its spelling must stay the same throughout.
 */
#include "relay/network_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/network_stream.h"
#include "relay/relay_channels.h"

namespace nimbet::relay {

namespace {

template <class J, class T>
J or_null(const std::optional<T>& v) {
  // A present but empty string stays an empty string; only an absent value becomes null.
  return v ? J(*v) : J(nullptr);
}

// The transport has let go of a stream's outbound queue: sends still waiting for room there
// end now, whoever else holds the queue.
void end_outbound(const std::shared_ptr<OutboundSender>& dropped) {
  if (dropped) dropped->queue->close();
}

}  // namespace

std::string_view relay_state_text(RelayState s) {
  switch (s) {
    case RelayState::Connecting:
      return "connecting";
    case RelayState::Connected:
      return "connected";
    // Shares the return after the switch, which also covers a value outside the enumerators.
    case RelayState::Disconnected:
      break;
  }
  return "disconnected";
}

nlohmann::ordered_json relay_status_json(const RelayStatus& s) {
  using J = nlohmann::ordered_json;
  J j;
  j["state"] = s.state;
  j["endpoint"] = or_null<J>(s.endpoint);
  j["last_error"] = or_null<J>(s.last_error);
  j["last_connected_at"] = or_null<J>(s.last_connected_at);
  j["last_disconnected_at"] = or_null<J>(s.last_disconnected_at);
  j["reconnect_attempts"] = s.reconnect_attempts;
  j["last_redirect"] = or_null<J>(s.last_redirect);
  return j;
}

// Two reasons are picked by separate first-match chains. With the link Scanning, the relay
// "disconnected", an error kept and the account bound, `reason` is "ble_scanning" because link
// activity ranks above an old error, while `relay_lifecycle_reason`, which ignores the link, is
// "relay_error".
TransportStatus transport_status(ble::BleState link, const RelayStatus& relay, bool account_bound) {
  const bool ble_up = link == ble::BleState::Connected;
  const bool relay_up = relay.state == "connected";
  const bool relay_connecting = relay.state == "connecting";
  const bool has_error = relay.last_error.has_value();

  TransportStatus t;
  t.ble_state = std::string(ble::ble_state_name(link));
  t.relay_state = relay.state;
  t.active_transport = ble_up && relay_up ? "hybrid" : ble_up ? "ble" : relay_up ? "relay" : "none";
  t.ios_reachable = ble_up || relay_up;
  if (ble_up && relay_up) {
    t.reason = "hybrid_connected";
  } else if (ble_up) {
    t.reason = "ble_connected";
  } else if (relay_up) {
    t.reason = "relay_connected";
  } else if (relay_connecting) {
    t.reason = "relay_connecting";
  } else if (link == ble::BleState::Scanning) {
    t.reason = "ble_scanning";
  } else if (link == ble::BleState::Connecting) {
    t.reason = "ble_connecting";
  } else if (link == ble::BleState::Handshaking) {
    t.reason = "ble_handshaking";
  } else if (has_error) {
    t.reason = "relay_error";
  } else {
    t.reason = "no_ios_link";
  }
  // Tested first, so an unbound account hides even a live relay here, although `reason` may still
  // say "relay_connected".
  if (!account_bound) {
    t.relay_lifecycle_reason = "account_unbound";
  } else if (relay_up) {
    t.relay_lifecycle_reason = "relay_connected";
  } else if (relay_connecting) {
    t.relay_lifecycle_reason = "relay_connecting";
  } else if (has_error) {
    t.relay_lifecycle_reason = "relay_error";
  } else {
    t.relay_lifecycle_reason = "waiting_retry";
  }
  t.relay_endpoint = relay.endpoint;
  t.relay_last_error = relay.last_error;
  t.relay_last_connected_at = relay.last_connected_at;
  t.relay_last_disconnected_at = relay.last_disconnected_at;
  t.relay_reconnect_attempts = relay.reconnect_attempts;
  t.relay_last_redirect = relay.last_redirect;
  return t;
}

// One key list serves both JSON types: ordered_json keeps this order of insertion, plain json
// sorts by key.
template <class J>
static void write_transport_keys(J& j, const TransportStatus& t) {
  j["ble_state"] = t.ble_state;
  j["relay_state"] = t.relay_state;
  j["active_transport"] = t.active_transport;
  j["ios_reachable"] = t.ios_reachable;
  j["reason"] = t.reason;
  j["relay_endpoint"] = or_null<J>(t.relay_endpoint);
  j["relay_last_error"] = or_null<J>(t.relay_last_error);
  j["relay_last_connected_at"] = or_null<J>(t.relay_last_connected_at);
  j["relay_last_disconnected_at"] = or_null<J>(t.relay_last_disconnected_at);
  j["relay_reconnect_attempts"] = t.relay_reconnect_attempts;
  j["relay_last_redirect"] = or_null<J>(t.relay_last_redirect);
  j["relay_lifecycle_reason"] = t.relay_lifecycle_reason;
}

nlohmann::ordered_json transport_status_json(const TransportStatus& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  write_transport_keys(j, t);
  return j;
}

// Other keys in `object` are kept. It must be an object or null, as operator[] with a string key
// throws on other JSON types.
void put_transport_keys(nlohmann::json& object, const TransportStatus& t) { write_transport_keys(object, t); }

NetworkTransport::NetworkTransport() : NetworkTransport(Options{}) {}

// clock_ reads options_, so options_ must stay declared before it. The clock is borrowed and must
// outlive the transport; options().clock stays null when the default is used, so read time through
// clock() or now_ms().
NetworkTransport::NetworkTransport(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock::instance()) {
  if (!options_.keep_awake) options_.keep_awake = std::make_shared<platform::LogindKeepAwake>();
}

NetworkTransport::~NetworkTransport() { abort_reader(); }

bool NetworkTransport::relay_is_connected() const {
  std::lock_guard lk(mu_);
  return status_.state == "connected";
}

void NetworkTransport::set_status(RelayStatus status) {
  {
    std::lock_guard lk(mu_);
    status_ = std::move(status);
  }
  // Sent after unlocking, so code that it wakes can take mu_ to read the new status.
  changes_.notify();
}

std::string NetworkTransport::record_relay_failure(std::string error, int64_t now_ms) {
  {
    std::lock_guard lk(mu_);
    status_.state = "disconnected";
    status_.last_error = error;
    status_.last_disconnected_at = now_ms;
  }
  changes_.notify();
  return error;
}

boost::asio::awaitable<Status> NetworkTransport::relay_send(std::string envelope, int32_t push_class) {
  std::shared_ptr<OutboundSender> sender;
  {
    std::lock_guard lk(mu_);
    // The shared copy keeps the sender alive while the coroutine waits without mu_. If the stream
    // is dropped meanwhile, closing the queue ends the wait with an error. A successful result
    // means queued, not delivered.
    sender = outbound_;
  }
  if (!sender) co_return fail("network not connected");
  Frame frame;
  frame.envelope = std::move(envelope);
  frame.push_class = push_class;
  auto [ec] = co_await sender->queue->async_send(boost::system::error_code(), std::optional<Frame>(std::move(frame)),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return fail("network send: stream closed");
  co_return Status{};
}

void NetworkTransport::abort_reader() {
  std::shared_ptr<Stream> reader;
  {
    std::lock_guard lk(mu_);
    // Moving leaves reader_ null, so of two concurrent callers only one gets the stream; the abort
    // itself runs without mu_.
    reader = std::move(reader_);
  }
  if (reader) reader->abort();
}

void NetworkTransport::relay_disconnect() {
  // Must come before the lock below: abort_reader takes the same non-recursive mutex. The flag it
  // raises also keeps the old reader from overwriting the status written next.
  abort_reader();
  std::shared_ptr<OutboundSender> dropped;
  {
    std::lock_guard lk(mu_);
    dropped = std::move(outbound_);
    status_.state = "disconnected";
    status_.endpoint.reset();
    status_.last_error.reset();
    status_.last_disconnected_at = now_ms();
  }
  end_outbound(dropped);
  dropped.reset();
  changes_.notify();
  release_wake_lock("disconnect");
}

void NetworkTransport::stream_opened(std::shared_ptr<OutboundSender> outbound) {
  std::shared_ptr<OutboundSender> previous;
  {
    std::lock_guard lk(mu_);
    // A queue left by an earlier stream is swapped out and closed below, so its waiting senders
    // fail instead of hanging.
    previous = std::exchange(outbound_, std::move(outbound));
    status_.state = "connected";
    status_.last_error.reset();
    status_.last_connected_at = now_ms();
  }
  end_outbound(previous);
  previous.reset();
  changes_.notify();
}

void NetworkTransport::set_reader(std::shared_ptr<Stream> reader) {
  std::lock_guard lk(mu_);
  reader_ = std::move(reader);
}

void NetworkTransport::stream_ended(const Stream& reader, std::string error) {
  std::shared_ptr<OutboundSender> dropped;
  {
    std::lock_guard lk(mu_);
    // Checked under mu_ because relay_disconnect aborts the reader before it locks: a reader that
    // gets the mutex after that update sees the flag and leaves both the status and any newer
    // outbound queue alone.
    if (reader.aborted()) return;
    status_.last_error = std::move(error);
    status_.last_disconnected_at = now_ms();
    status_.state = "disconnected";
    dropped = std::move(outbound_);
  }
  end_outbound(dropped);
  dropped.reset();
  release_wake_lock("stream ended");
  changes_.notify();
}

RelayStatus relay_status_snapshot(const NetworkTransport& transport) {
  std::lock_guard lk(transport.mu_);
  return transport.status_;
}

std::string error_chain_text(const std::vector<std::string>& chain) {
  std::string out;
  for (const auto& part : chain) {
    // The separator depends on the text so far, so empty leading parts vanish: {"", "a", "b"}
    // gives "a; caused by: b".
    if (!out.empty()) out += "; caused by: ";
    out += part;
  }
  return out;
}

std::string status_error_text(std::string_view message, std::string_view chain) {
  // Equality comes first, so two empty texts give an empty result. "x" with chain "x; caused by:
  // y" gives "x; error=x; caused by: y".
  if (message == chain) return std::string(message);
  if (message.empty()) return std::string(chain);
  return std::string(message) + "; error=" + std::string(chain);
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Only whole seconds are shortened: 5000 gives "5s" and 0 gives "0s", but 1500 stays "1500ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace nimbet::relay
