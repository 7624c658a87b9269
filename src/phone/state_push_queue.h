// The queue of state pushes to the phone. Every payload becomes its session's keyframe at
// once; while a phone can be reached it is also queued under its key (a newer payload under
// the same key replaces the older one and takes a new sequence number). Every 250 ms the
// loop sends what is pending, oldest first: ordinary states together as one batch, then
// approval prompts, done and error states one frame each; with nothing pending it rests until
// a push is queued. Nothing is retried: the keyframe replays bring a phone up to date. Log
// target "app_lib::state_push_queue".
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "core/timer.h"
#include "state/state_cursor_user_backfill.h"
#include "state/state_engine.h"
#include "wire/state_payload.h"

namespace nimbet::phone {

inline constexpr std::string_view kQueueLogTarget = "app_lib::state_push_queue";
inline constexpr std::chrono::milliseconds kStatePushPeriod{250};

struct QueuedStatePush {
  std::string key;
  std::string payload;  // compact JSON and "\n"
  std::string state;
  std::optional<std::string> session_id;
  std::optional<std::string> activity_text;
  uint64_t seq = 0;
};

class StatePushQueue : public std::enable_shared_from_this<StatePushQueue> {
 public:
  // Told the session id of every push that reached the phone (the terminal bridge counts
  // down its announcement of a superseded session).
  using AfterSent = std::function<void(const std::string& session_id)>;

  StatePushQueue(app::AppHandle& app, std::shared_ptr<ble::BleManager> ble, AfterSent after_sent = {});
  StatePushQueue(const StatePushQueue&) = delete;
  StatePushQueue& operator=(const StatePushQueue&) = delete;

  app::AppHandle& app() const { return app_; }
  const std::shared_ptr<ble::BleManager>& ble() const { return ble_; }
  const AfterSent& after_sent() const { return after_sent_; }

  // Pending pushes, oldest sequence number first.
  std::vector<QueuedStatePush> pending() const;

 private:
  friend boost::asio::awaitable<void> enqueue_state_push(StatePushQueue&, std::string, std::string, std::string,
                                                         std::string, std::optional<std::string>,
                                                         std::optional<std::string>,
                                                         std::optional<wire::KeyframeFacts>,
                                                         std::optional<state::GlobalState>);
  friend std::vector<QueuedStatePush> take_pending(StatePushQueue&);
  friend void clear_pending(StatePushQueue&);
  friend void start_state_push_loop(std::shared_ptr<StatePushQueue>, boost::asio::any_io_executor, Timer&);

  // The loop's next tick on its timer, `delay` from now.
  void tick_after(std::chrono::nanoseconds delay);
  // One tick, holding the queue while it runs.
  static boost::asio::awaitable<void> beat(std::shared_ptr<StatePushQueue> self);

  app::AppHandle& app_;
  std::shared_ptr<ble::BleManager> ble_;
  AfterSent after_sent_;
  mutable std::mutex mu_;
  std::map<std::string, QueuedStatePush> pending_;
  std::atomic<uint64_t> next_seq_{1};
  state::GlobalState queued_global_;  // the newest global state a queued push told (under mu_)
  // The loop, once started (under mu_): a tick is due on the timer, or the loop rests; when
  // the last tick began, so a push that ends the rest goes out on the same beat.
  struct Loop {
    boost::asio::any_io_executor executor;
    Timer* timer = nullptr;
    bool due = false;
    Clock::Mono last_tick{};  // read only when the loop rests, so after a first tick set it
  };
  std::optional<Loop> loop_;
};

// Stores `keyframe_payload` as its session's keyframe (with its facts when the caller read
// them already); then, only while a phone can be reached, queues `payload` under `key`.
// A push that tells the engine's global state (`global`) and comes after one that told a
// newer global state goes out with that newer state, so the phone never ends on the older.
boost::asio::awaitable<void> enqueue_state_push(StatePushQueue& queue, std::string key, std::string payload,
                                                std::string keyframe_payload, std::string state,
                                                std::optional<std::string> session_id,
                                                std::optional<std::string> activity_text,
                                                std::optional<wire::KeyframeFacts> keyframe_facts = std::nullopt,
                                                std::optional<state::GlobalState> global = std::nullopt);

// Everything pending, oldest first, and the map emptied.
std::vector<QueuedStatePush> take_pending(StatePushQueue& queue);
void clear_pending(StatePushQueue& queue);

// One tick: with no phone reachable the pending pushes are dropped; otherwise they are sent.
boost::asio::awaitable<void> state_push_tick(StatePushQueue& queue);

// How long to wait after a tick that started at `tick_started` when it is `now`: the rest
// of the period, none when the tick overran (the next one then starts a full period later).
std::chrono::nanoseconds state_push_wait(Clock::Mono tick_started, Clock::Mono now);

// How long a push queued at `now` waits when the loop has rested since a tick that began at
// `last_tick`: to the next 250 ms beat from that tick.
std::chrono::nanoseconds state_push_rest_wait(Clock::Mono last_tick, Clock::Mono now);

// Ticks on `timer` (work on `executor`): the first at once, then every 250 ms while pushes are
// pending. With none left it rests, no timer and no wake-up, until one is queued.
void start_state_push_loop(std::shared_ptr<StatePushQueue> queue, boost::asio::any_io_executor executor,
                           Timer& timer);

// enqueue_state_push into `queue` as the plain function the backfill is given: each call
// runs as its own task on `executor`.
state::EnqueueStatePush state_push_enqueuer(std::shared_ptr<StatePushQueue> queue,
                                            boost::asio::any_io_executor executor);

}  // namespace nimbet::phone
