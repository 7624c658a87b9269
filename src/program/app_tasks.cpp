/*
 * Runs background work as detached coroutines on an io_context, through one helper that logs any
 * exception the task itself let escape. A change follower merges bursts of changes with two flags
 * under a mutex, two readers take channel items one at a time until a receive fails, and a timer
 * loop that re-arms itself replays keyframes. The follower, the phone command reader and the
 * keyframe loop also catch inside each round, so a failed round does not stop them.
 */
#include "program/app_tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/ble_devices.h"
#include "core/log.h"
#include "wire/wire.h"

namespace nimbet::program {


namespace asio = boost::asio;

// co_spawn keeps the moved task object until its coroutine ends. Lambda coroutines need that,
// because their captures live in the lambda object and not in the coroutine frame.
void spawn_task(asio::io_context& io, std::string name, std::function<Awaitable<void>()> task) {
  asio::co_spawn(io, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown error";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    log::get(kTasksLogTarget)->error("task {} ended by an unexpected fault: {}", name, what);
  });
}

void ChangeFollower::changed() {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      again_ = true;
      return;
    }
    // Set under the lock and before the spawn, so a change that arrives before the coroutine first
    // runs sets again_ instead of starting a second run.
    running_ = true;
  }
  spawn_task(io_, name_, [self = shared_from_this()]() { return self->run(); });
}

// Entered with running_ already true. If changes B and C arrive while A is being emitted, both set
// again_, one more emission covers them, and the next check clears running_.
Awaitable<void> ChangeFollower::run() {
  for (;;) {
    try {
      co_await emit_();
    } catch (const std::exception& e) {
      // One failed emission does not end the watch.
      log::get(kTasksLogTarget)->error("{}: emission failed: {}", name_, e.what());
    } catch (...) {
      log::get(kTasksLogTarget)->error("{}: emission failed", name_);
    }
    // Testing again_ and clearing running_ under one lock loses no change: a caller finds either a
    // run that will still see its flag, or no run and starts one. The lock is taken after the
    // await, so it is not held across a suspension.
    std::lock_guard lk(mu_);
    if (!again_) {
      running_ = false;
      co_return;
    }
    again_ = false;
  }
}

Awaitable<void> refresh_profile_at_start(std::function<Awaitable<bool>()> is_account_bound,
                                         std::function<Awaitable<Status>()> refresh_account_profile) {
  // (g++ 12 mishandles co_await inside a condition: take the value first.)
  const bool bound = co_await is_account_bound();
  if (!bound) co_return;
  Status outcome = co_await refresh_account_profile();
  (void)outcome;  // dropped: the profile keeps what was stored
}

Awaitable<void> reconnect_targets_at_start(ComputeReconnectTargets compute, std::vector<std::string> targets) {
  co_await compute(std::move(targets));
}

Awaitable<void> record_connected_device(ble::SharedDeviceStore& store, const Clock& clock, const std::string& name,
                                        const std::string& address, const ComputeReconnectTargets& compute) {
  std::vector<std::string> targets;
  {
    auto held = co_await store.lock.acquire();
    // Remembering comes first so that the collected addresses reflect this device. Both steps
    // share one hold of the lock, so no other holder can change the store between them.
    ble::remember_device(store.store, name, address, ble::unix_seconds(clock));
    targets = ble::auto_connect_addresses(store.store.devices);
  }
  co_await compute(std::move(targets));
}

Awaitable<void> saved_device_recorder(std::shared_ptr<phone::ConnectedDeviceChannel> rx,
                                      std::shared_ptr<ble::SharedDeviceStore> store, const Clock& clock,
                                      ComputeReconnectTargets compute) {
  for (;;) {
    // as_tuple delivers a receive error as a value, so a closed channel ends the loop by a plain
    // return and not by an exception.
    auto [ec, device] = co_await rx->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed
    co_await record_connected_device(*store, clock, device.first, device.second, compute);
  }
}

Awaitable<void> phone_command_task(std::shared_ptr<phone::PhoneCommandChannel> rx,
                                   std::function<Awaitable<void>(wire::BleMessage)> dispatch) {
  for (;;) {
    auto [ec, message] = co_await rx->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed
    // One message at a time: the next is taken only when this dispatch has finished. A fault
    // ends this message only: the phone's later commands, approvals among them, still count.
    const std::string tag(wire::ble_message_tag(message));
    try {
      co_await dispatch(std::move(message));
    } catch (const std::exception& e) {
      log::get(kTasksLogTarget)->error("phone_command_task: {} failed: {}", tag, e.what());
    } catch (...) {
      log::get(kTasksLogTarget)->error("phone_command_task: {} failed", tag);
    }
  }
}

namespace {

// Once started, the loop owns itself: the running tick's coroutine holds the shared_ptr, then the
// timer callback does. The io context, timer and clock are plain references and must outlive it.
struct KeyframeLoop : std::enable_shared_from_this<KeyframeLoop> {
  asio::io_context& io;
  Timer& timer;
  const Clock& clock;
  std::function<Awaitable<bool>()> available;
  std::function<Awaitable<void>()> replay;

  KeyframeLoop(asio::io_context& io, Timer& timer, const Clock& clock, std::function<Awaitable<bool>()> available,
               std::function<Awaitable<void>()> replay)
      : io(io), timer(timer), clock(clock), available(std::move(available)), replay(std::move(replay)) {}

  void tick() {
    spawn_task(io, "keyframe_sync_loop", [self = shared_from_this()]() -> Awaitable<void> {
      const auto started = self->clock.mono();
      try {
        const bool reachable = co_await self->available();
        if (reachable) co_await self->replay();
      } catch (const std::exception& e) {
        log::get(kTasksLogTarget)->error("keyframe_sync_loop: tick failed: {}", e.what());
      } catch (...) {
        log::get(kTasksLogTarget)->error("keyframe_sync_loop: tick failed");
      }
      // The next tick is due 5 s after this one began (at once when the work took longer).
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kKeyframeSyncPeriod) -
                  std::chrono::duration_cast<std::chrono::nanoseconds>(self->clock.mono() - started);
      // Work of 1.2 s leaves a wait of 3.8 s. Work of 7 s gives -2 s, which becomes 0, and the
      // missed tick is not made up.
      if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
      // Armed only after the work has ended, so ticks do not overlap. The catches above let a
      // failed tick reach this line too.
      self->timer.after(wait, [self] { self->tick(); });
    });
  }
};

}  // namespace

void keyframe_sync_loop(asio::io_context& io, Timer& timer, const Clock& clock,
                        std::function<Awaitable<bool>()> phone_link_available,
                        std::function<Awaitable<void>()> replay_keyframes) {
  auto loop = std::make_shared<KeyframeLoop>(io, timer, clock, std::move(phone_link_available),
                                             std::move(replay_keyframes));
  loop->tick();
}

}  // namespace nimbet::program
