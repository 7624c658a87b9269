// The background tasks that the setup step starts on the application's runtime. Each is
// started detached and never restarted; an unexpected fault inside one ends only that task
// and leaves a diagnostic line. The operations a task calls are handed in, so the tasks do
// not depend on how the phone link, the relay or the account are built.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/timer.h"
#include "phone/ble_message.h"

namespace boost::asio {
class io_context;
}

namespace nimbet::ble {
struct SharedDeviceStore;
}

namespace nimbet::program {

inline constexpr std::string_view kTasksLogTarget = "app_lib::app_setup";
inline constexpr std::chrono::seconds kKeyframeSyncPeriod{5};

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Starts `task` detached on `io`. An exception that escapes it ends this task only, with the
// diagnostic line "task {name} ended by an unexpected fault: {what}".
void spawn_task(boost::asio::io_context& io, std::string name, std::function<Awaitable<void>()> task);

// The core of watch_ble_state and watch_relay_state: after each change it runs `emit` once
// and waits for it; changes that arrive meanwhile count as one more change. Nothing runs at
// start. `changed` may be called from any thread and never blocks.
class ChangeFollower : public std::enable_shared_from_this<ChangeFollower> {
 public:
  ChangeFollower(boost::asio::io_context& io, std::string name, std::function<Awaitable<void>()> emit)
      : io_(io), name_(std::move(name)), emit_(std::move(emit)) {}
  void changed();
  // Keeps the watch subscription alive as long as the follower.
  void hold(std::shared_ptr<void> subscription) { subscription_ = std::move(subscription); }

 private:
  Awaitable<void> run();
  boost::asio::io_context& io_;
  std::string name_;
  std::function<Awaitable<void>()> emit_;
  std::shared_ptr<void> subscription_;
  std::mutex mu_;
  bool running_ = false;
  bool again_ = false;
};

// refresh_profile_at_start: when the account is bound, refreshes its profile once; the
// outcome is dropped. An unbound account ends it without asking the account service.
Awaitable<void> refresh_profile_at_start(std::function<Awaitable<bool>()> is_account_bound,
                                         std::function<Awaitable<Status>()> refresh_account_profile);

using ComputeReconnectTargets = std::function<Awaitable<void>(std::vector<std::string> addresses)>;

// reconnect_targets_at_start: one call with the targets computed by the setup step.
Awaitable<void> reconnect_targets_at_start(ComputeReconnectTargets compute, std::vector<std::string> targets);

// The step of saved_device_recorder for one (name, address) pair: remember_device and the
// collection of the auto-connect addresses under the store's lock, then, with the lock
// released, set_reconnect_targets with them.
Awaitable<void> record_connected_device(ble::SharedDeviceStore& store, const Clock& clock, const std::string& name,
                                        const std::string& address, const ComputeReconnectTargets& compute);

// saved_device_recorder: each (name, address) from the connected-device channel goes through
// record_connected_device; ends when the channel is closed.
Awaitable<void> saved_device_recorder(std::shared_ptr<phone::ConnectedDeviceChannel> rx,
                                      std::shared_ptr<ble::SharedDeviceStore> store, const Clock& clock,
                                      ComputeReconnectTargets compute);

// phone_command_task: dispatches the phone's messages one at a time, in arrival order, each
// dispatch awaited before the next message is taken; a dispatch that throws is logged at
// error level and the next message is taken all the same; ends when the channel is closed.
Awaitable<void> phone_command_task(std::shared_ptr<phone::PhoneCommandChannel> rx,
                                   std::function<Awaitable<void>(wire::BleMessage)> dispatch);

// keyframe_sync_loop: a tick at once and then every 5 s; each tick asks whether the phone is
// reachable and, only then, replays the keyframes (their result is dropped). Never ends.
void keyframe_sync_loop(boost::asio::io_context& io, Timer& timer, const Clock& clock,
                        std::function<Awaitable<bool>()> phone_link_available,
                        std::function<Awaitable<void>()> replay_keyframes);

}  // namespace nimbet::program
