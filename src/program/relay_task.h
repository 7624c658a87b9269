// The relay's background task: the terminal bridge's start-up work, then a pass every 5 s
// that keeps the relay stream open while the account is bound (gateway registration,
// connect, redirects) and brings a newly reached phone up to date.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/timer.h"

namespace nimbet::account {
class AccountManager;
}
namespace nimbet::ble {
class BleManager;
}
namespace nimbet::tmux {
class TmuxBridge;
}
namespace nimbet::relay {
class NetworkTransport;
class RelayFrameChannel;
struct ClusterClient;
}  // namespace nimbet::relay

namespace nimbet::program {

inline constexpr std::chrono::seconds kRelayPassWait{5};
inline constexpr int kRedirectHopLimit = 3;

// What the loop asks of the account.
struct RelayAccount {
  std::function<bool()> is_bound;
  std::function<boost::asio::awaitable<std::optional<std::string>>()> access_token;
  std::function<std::optional<std::string>()> device_uuid;
  std::function<std::optional<std::string>()> user_id;
};

// What the loop asks of phone messaging and the phone link.
struct RelayPhone {
  // Forced keyframe replay; the ids of the sessions replayed.
  std::function<boost::asio::awaitable<std::set<std::string>>()> replay_keyframes;
  std::function<boost::asio::awaitable<void>()> replay_recent_history;
  std::function<boost::asio::awaitable<Status>(std::string payload, uint8_t flags)> send_state_frame;
  // Reads the inbound relay queue for ever.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<relay::RelayFrameChannel>)> receive_envelopes;
};

struct RelayTaskDeps {
  std::shared_ptr<tmux::TmuxBridge> tmux;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<relay::NetworkTransport> transport;
  std::shared_ptr<relay::ClusterClient> cluster;
  std::shared_ptr<relay::RelayFrameChannel> inbound;
  RelayAccount account;
  RelayPhone phone;
  std::shared_ptr<Timer> timer;  // the 5 s waits
};

class RelayLoop {
 public:
  explicit RelayLoop(RelayTaskDeps deps) : d_(std::move(deps)) {}
  // One pass (without its wait).
  boost::asio::awaitable<void> pass();
  // Passes for ever, each after a fresh 5 s wait.
  boost::asio::awaitable<void> run();
  const RelayTaskDeps& deps() const { return d_; }

 private:
  boost::asio::awaitable<void> attempt(std::string token, std::string device_uuid);
  boost::asio::awaitable<void> after_connect();
  RelayTaskDeps d_;
  // The account the current stream was opened for: (user id, device id).
  std::optional<std::string> connected_user_;
  std::string connected_device_;
};

// Restore and recover scan, the relay slot, the inbound loop, then the passes.
boost::asio::awaitable<void> relay_and_tmux_task(RelayTaskDeps deps);

// The program's wiring: the account manager and the phone messaging functions.
RelayTaskDeps relay_task_deps(std::shared_ptr<tmux::TmuxBridge> tmux, std::shared_ptr<ble::BleManager> ble,
                              std::shared_ptr<relay::NetworkTransport> transport,
                              std::shared_ptr<relay::ClusterClient> cluster,
                              std::shared_ptr<relay::RelayFrameChannel> inbound,
                              std::shared_ptr<account::AccountManager> account, std::shared_ptr<Timer> timer);

}  // namespace nimbet::program
