/*
 * Keeps the relay connection in step with the account. The task restores the tmux bindings, points
 * the Bluetooth manager at the relay, starts the inbound pump and then runs a loop that compares
 * the connection with the account at each pass. A pass either drops a connection, leaves it alone
 * or tries to make one, and a new connection is followed by replays that bring the phone up to
 * date. Account and phone access come in as functions, which relay_task_deps binds to the real
 * managers.
 */
#include "program/relay_task.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account.h"
#include "ble/ble_manager.h"
#include "ble/ble_network.h"
#include "phone/ble_replay.h"
#include "phone/ble_send.h"
#include "core/log.h"
#include "core/timer_wait.h"
#include "relay/cluster.h"
#include "relay/network_transport.h"
#include "relay/relay_channels.h"
#include "wire/envelope.h"
#include "tmux/tmux_bridge.h"
#include "tmux/tmux_restore.h"

namespace nimbet::program {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "app_lib::app_setup";
}  // namespace

// Does at most one thing per pass. After a disconnect it returns at once, so a connection for a
// changed account is made by a later pass, when the transport reports that it is no longer
// connected.
asio::awaitable<void> RelayLoop::pass() {
  auto& transport = *d_.transport;
  const bool connected = transport.relay_is_connected();
  if (!d_.account.is_bound()) {
    if (connected) {
      log::get(kTarget)->info("[NT_TRACE][net:unbound_disconnect]");
      transport.relay_disconnect();
    }
    co_return;
  }
  if (connected) {
    // A stream opened for another account must not keep serving it.
    if (d_.account.user_id() != connected_user_ || d_.account.device_uuid() != connected_device_) {
      log::get(kTarget)->info("[NT_TRACE][net:account_changed_disconnect]");
      transport.relay_disconnect();
    }
    co_return;
  }
  auto token = co_await d_.account.access_token();
  auto device = d_.account.device_uuid();
  // Without a token or a device id there is nothing to connect with; the next pass simply asks
  // again.
  if (!token || !device) co_return;
  co_await attempt(std::move(*token), std::move(*device));
}

// Registers, connects and follows redirects in one loop. Every failure is logged and ends the
// attempt with no retry here, which leaves the pacing to run().
asio::awaitable<void> RelayLoop::attempt(std::string token, std::string device_uuid) {
  auto lg = log::get(kTarget);
  int redirects = 0;
  for (;;) {
    auto registered = co_await relay::register_gateway(*d_.cluster, token);
    if (!registered) {
      lg->warn("[NT_TRACE][net:no_endpoint] err={}", registered.error());
      co_return;
    }
    // Read before the connect suspends: if the account changes meanwhile, the old user is the one
    // remembered, and the next pass sees the difference and disconnects.
    const auto user = d_.account.user_id();
    auto outcome = co_await relay::relay_connect(d_.transport, registered->endpoint, token, device_uuid, d_.inbound);
    if (!outcome) {
      lg->warn("[NT_TRACE][net:connect_failed] err={}", outcome.error());
      co_return;
    }
    if (auto* redirect = std::get_if<relay::RelayRedirect>(&*outcome)) {
      // The count rises before the comparison, so with a limit of 3 the first three redirects are
      // followed and the fourth ends the attempt.
      if (++redirects <= kRedirectHopLimit) {
        // The redirect's target is recorded in the cluster client before the loop goes round and
        // asks it for an endpoint again.
        relay::redirect_seen(*d_.cluster, redirect->gateway_id, redirect->endpoint);
        continue;
      }
      lg->warn("[NT_TRACE][net:redirect_loop] >3 hops, refreshing /register");
      (void)co_await relay::register_gateway(*d_.cluster, token);
      co_return;
    }
    // Stored only once the connection stands; pass() compares these two with the account for as
    // long as it lasts.
    connected_user_ = user;
    connected_device_ = device_uuid;
    co_await after_connect();
    co_return;
  }
}

// The order matters: the keyframe replay comes first because its result tells collect_relay_seeds
// what has already been replayed.
asio::awaitable<void> RelayLoop::after_connect() {
  auto replayed = co_await d_.phone.replay_keyframes();
  co_await d_.phone.replay_recent_history();
  auto seeds = co_await tmux::collect_relay_seeds(*d_.tmux, replayed, d_.transport->now_ms());
  for (auto& payload : seeds) {
    auto sent = co_await d_.phone.send_state_frame(std::move(payload), wire::EnvelopeFlags::kKeyframe);
    // One seed that fails is logged and the remaining ones are still sent.
    if (!sent) log::get(kTarget)->warn("[NT_TRACE][tmux:relay_route_seed_failed] err={}", sent.error());
  }
}

// Waits before each pass, the first included, so even attempts that fail at once are spaced by
// kRelayPassWait. The loop has no exit of its own.
asio::awaitable<void> RelayLoop::run() {
  for (;;) {
    co_await wait_on(*d_.timer, kRelayPassWait);
    co_await pass();
  }
}

asio::awaitable<void> relay_and_tmux_task(RelayTaskDeps deps) {
  // Bindings are restored and launcher sessions recovered before the relay is attached, so the
  // seeds sent after the first connection can include them.
  co_await tmux::restore_bindings(*deps.tmux);
  if (auto recovered = co_await tmux::recover_launcher_sessions(*deps.tmux); recovered > 0)
    log::get(kTarget)->info("[NT_TRACE][tmux:recover_scan_done] recovered={}", recovered);
  deps.ble->set_relay_transport(deps.transport);
  deps.ble->set_relay_sender(
      [transport = deps.transport](std::vector<uint8_t> envelope, int32_t push_class) -> asio::awaitable<Status> {
        co_return co_await transport->relay_send(std::string(envelope.begin(), envelope.end()), push_class);
      });
  auto ex = co_await asio::this_coro::executor;
  // Runs beside the loop on the same executor. It has to be started before `deps` is moved into
  // the loop on the next line.
  asio::co_spawn(ex, deps.phone.receive_envelopes(deps.inbound), asio::detached);
  RelayLoop loop(std::move(deps));
  co_await loop.run();
}

RelayTaskDeps relay_task_deps(std::shared_ptr<tmux::TmuxBridge> tmux, std::shared_ptr<ble::BleManager> ble,
                              std::shared_ptr<relay::NetworkTransport> transport,
                              std::shared_ptr<relay::ClusterClient> cluster,
                              std::shared_ptr<relay::RelayFrameChannel> inbound,
                              std::shared_ptr<account::AccountManager> account, std::shared_ptr<Timer> timer) {
  // These functions ask the manager on each call, which is how the loop notices an account that
  // was bound, changed or removed since the last pass.
  RelayAccount acc{
      .is_bound = [account] { return account::is_account_bound(*account); },
      .access_token = [account] { return account::valid_access_token(*account); },
      .device_uuid = [account] { return account::account_device_uuid(*account); },
      .user_id = [account] { return account::account_user_id(*account); },
  };
  // Phone messaging's replays and state sends, and the phone link's inbound loop.
  RelayPhone phone{
      .replay_keyframes = [ble]() { return phone::replay_keyframes(*ble, true); },
      .replay_recent_history = [ble]() { return phone::replay_recent_history(*ble); },
      .send_state_frame = [ble](std::string payload, uint8_t flags) {
        return phone::send_state_frame(*ble, std::move(payload), flags);
      },
      .receive_envelopes = [ble](std::shared_ptr<relay::RelayFrameChannel> inbound) -> asio::awaitable<void> {
        // The link decodes whole envelopes; the frames' device fields are not its business.
        auto envelopes = std::make_shared<ble::RelayEnvelopeChannel>(co_await asio::this_coro::executor,
                                                                     relay::kRelayFrameCapacity);
        asio::co_spawn(co_await asio::this_coro::executor, ble::relay_receive_envelope(envelopes, ble),
                       asio::detached);
        // Passes envelopes on one at a time; when the second channel is full, the send waits and
        // no further frame is taken. With as_tuple a closed channel arrives as an error code and
        // not as an exception, so either side closing ends the loop.
        for (;;) {
          auto [ec, frame] = co_await inbound->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          auto [sent] = co_await envelopes->async_send(boost::system::error_code{}, std::move(frame.envelope),
                                                       asio::as_tuple(asio::use_awaitable));
          if (sent) break;
        }
        // Closing the channel lets the receiver spawned above see the end of its input.
        envelopes->close();
      },
  };
  // The moves come last because the functions above took their own copies of `ble` and `account`.
  return RelayTaskDeps{.tmux = std::move(tmux),
                       .ble = std::move(ble),
                       .transport = std::move(transport),
                       .cluster = std::move(cluster),
                       .inbound = std::move(inbound),
                       .account = std::move(acc),
                       .phone = std::move(phone),
                       .timer = std::move(timer)};
}

}  // namespace nimbet::program
