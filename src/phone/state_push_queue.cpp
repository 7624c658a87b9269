/*
 * Collects state pushes in a map keyed by push and sends them to the phone in paced ticks. An
 * enqueue stores the keyframe, tests the link, then inserts under the mutex; a tick swaps the map
 * out under the same mutex and sends without holding it, so pushes can arrive during a slow send.
 * Each beat arms the next one while pushes remain, and otherwise marks the loop as resting so that
 * the next enqueue arms the timer. The loop must have been started for queued pushes to go out by
 * themselves.
 */
#include "phone/state_push_queue.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/activity_log.h"
#include "core/json_write.h"
#include "core/log.h"
#include "phone/ble_keyframe_store.h"
#include "phone/ble_replay.h"
#include "phone/ble_send.h"
#include "wire/envelope.h"
#include "wire/state_payload.h"

namespace nimbet::phone {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get(kQueueLogTarget); }

void after_push_sent(StatePushQueue& queue, const QueuedStatePush& entry) {
  logger()->info("[NT_TRACE][desktop_state_queue:sent] key={} state={} bytes={}", entry.key, entry.state,
                 entry.payload.size());
  if (entry.activity_text) app::push_log(queue.app(), "info", "ble", "→ " + *entry.activity_text);
  if (entry.session_id && queue.after_sent()) queue.after_sent()(*entry.session_id);
}

void send_failed(StatePushQueue& queue, std::string_view error) {
  app::push_log(queue.app(), "warn", "ble", fmt::format("Send failed: {}", error));
}

// The payload (one JSON line) with its "state" replaced; a payload that is no object stays.
std::string with_state(const std::string& payload, const std::string& state) {
  // Parsing with exceptions off gives a discarded value for bad JSON, which is no object, so such
  // text is returned unchanged. The rewritten payload gets its line end back below.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return payload;
  j["state"] = state;
  return json::compact(j) + "\n";
}

}  // namespace

StatePushQueue::StatePushQueue(app::AppHandle& app, std::shared_ptr<ble::BleManager> ble, AfterSent after_sent)
    : app_(app), ble_(std::move(ble)), after_sent_(std::move(after_sent)) {}

std::vector<QueuedStatePush> StatePushQueue::pending() const {
  std::vector<QueuedStatePush> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [_, p] : pending_) out.push_back(p);
  }
  // The map iterates by key, so the sending order has to be restored from the sequence numbers.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

asio::awaitable<void> enqueue_state_push(StatePushQueue& queue, std::string key, std::string payload,
                                         std::string keyframe_payload, std::string state,
                                         std::optional<std::string> session_id,
                                         std::optional<std::string> activity_text,
                                         std::optional<wire::KeyframeFacts> keyframe_facts,
                                         std::optional<state::GlobalState> global) {
  // Stored before the link test, so a push made with no phone in reach still leaves its keyframe
  // behind.
  store_keyframe(*queue.ble_, keyframe_payload,
                 keyframe_facts ? std::move(*keyframe_facts) : wire::keyframe_facts(keyframe_payload));
  if (!co_await phone_link_available(*queue.ble_)) co_return;
  const uint64_t seq = queue.next_seq_.fetch_add(1);
  std::optional<std::chrono::nanoseconds> wake;
  {
    std::lock_guard lk(queue.mu_);
    // Compares the engine's numbers, not the queue's own. If a push with global seq 8 was queued
    // and one with seq 7 arrives late, the late one takes the state of 8 in both its field and its
    // payload. The remembered state outlives sending and clearing, so this also holds after 8 has
    // left the map.
    if (global && global->seq < queue.queued_global_.seq) {
      state = std::string(state::json_name(queue.queued_global_.state));
      payload = with_state(payload, state);
    } else if (global) {
      queue.queued_global_ = *global;
    }
    queue.pending_.insert_or_assign(key, QueuedStatePush{key, std::move(payload), std::move(state),
                                                         std::move(session_id), std::move(activity_text), seq});
    // Setting due under the lock lets just one of several concurrent enqueues arm the timer; a
    // second armed tick would start a second chain of beats.
    if (queue.loop_ && !queue.loop_->due) {
      queue.loop_->due = true;
      const auto now = queue.ble_->clock().mono();
      wake = state_push_rest_wait(queue.loop_->last_tick, now);
    }
  }
  // Called after the lock is released, because tick_after takes the same non-recursive mutex.
  if (wake) queue.tick_after(*wake);
}

std::vector<QueuedStatePush> take_pending(StatePushQueue& queue) {
  std::map<std::string, QueuedStatePush> taken;
  {
    std::lock_guard lk(queue.mu_);
    taken.swap(queue.pending_);
  }
  std::vector<QueuedStatePush> out;
  out.reserve(taken.size());
  for (auto& [_, p] : taken) out.push_back(std::move(p));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

void clear_pending(StatePushQueue& queue) {
  std::lock_guard lk(queue.mu_);
  queue.pending_.clear();
}

asio::awaitable<void> state_push_tick(StatePushQueue& queue) {
  ble::BleManager& ble = *queue.ble();
  if (!co_await phone_link_available(ble)) {
    clear_pending(queue);
    co_return;
  }
  std::vector<QueuedStatePush> batch;
  std::vector<QueuedStatePush> singles;
  // Each group keeps its sequence order, but the batch goes first, so a single with seq 3 leaves
  // after a batched push with seq 5.
  for (auto& entry : take_pending(queue)) {
    (wire::push_class_of_state(entry.payload) == 0 ? batch : singles).push_back(std::move(entry));
  }
  if (!batch.empty()) {
    std::vector<std::string> payloads;
    for (const auto& e : batch) payloads.push_back(e.payload);
    auto sent = co_await send_state_batch(ble, std::move(payloads), wire::EnvelopeFlags::kNone);
    // A failed batch is reported once for all its entries and none is put back; the singles below
    // are still tried.
    if (!sent) {
      logger()->warn("[NT_TRACE][desktop_state_queue:batch_send_failed] count={} err={}", batch.size(), sent.error());
      send_failed(queue, sent.error());
    } else {
      // The answer lists the positions of payloads left out, which match batch because both were
      // filled in the same order. With three entries and position 1 listed, entries 0 and 2 count
      // as sent and only they reach after_push_sent.
      std::vector<bool> dropped(batch.size(), false);
      for (std::size_t i : *sent) {
        dropped[i] = true;
        logger()->warn("[NT_TRACE][desktop_state_queue:dropped] key={} state={} err={}", batch[i].key, batch[i].state,
                       kNotJson);
        send_failed(queue, kNotJson);
      }
      std::size_t count = 0;
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (dropped[i]) continue;
        ++count;
        bytes += batch[i].payload.size();
      }
      if (count > 0) {
        logger()->info("[NT_TRACE][desktop_state_queue:batch_sent] count={} bytes={}", count, bytes);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (!dropped[i]) after_push_sent(queue, batch[i]);
        }
      }
    }
  }
  for (const auto& entry : singles) {
    const int cls = wire::push_class_of_state(entry.payload);
    Status sent = co_await send_state_frame(ble, entry.payload, wire::EnvelopeFlags::kNone);
    if (!sent) {
      logger()->warn("[NT_TRACE][desktop_state_queue:single_send_failed] key={} state={} class={} err={}", entry.key,
                     entry.state, cls, sent.error());
      send_failed(queue, sent.error());
      continue;
    }
    logger()->info("[NT_TRACE][desktop_state_queue:single_sent] key={} state={} class={} bytes={}", entry.key,
                   entry.state, cls, entry.payload.size());
    after_push_sent(queue, entry);
  }
}

// A tick that took 100 ms leaves 150 ms; one that took 250 ms or more leaves zero. Missed beats
// are not made up, since the next period counts from the next tick's own start.
std::chrono::nanoseconds state_push_wait(Clock::Mono tick_started, Clock::Mono now) {
  const auto spent = now - tick_started;
  if (spent >= kStatePushPeriod) return std::chrono::nanoseconds::zero();
  return kStatePushPeriod - spent;
}

// The result is above zero and at most one period. With the last tick at 1000 ms and a push at
// 1600 ms, 600 % 250 is 100, so the wait is 150 ms and the beat falls at 1750 ms. Exactly on a
// beat the wait is a full period.
std::chrono::nanoseconds state_push_rest_wait(Clock::Mono last_tick, Clock::Mono now) {
  // A negative difference would give a negative remainder and so a wait longer than the period.
  if (now < last_tick) return std::chrono::nanoseconds(kStatePushPeriod);
  const auto into_beat = (now - last_tick) % std::chrono::nanoseconds(kStatePushPeriod);
  return std::chrono::nanoseconds(kStatePushPeriod) - into_beat;
}

void StatePushQueue::tick_after(std::chrono::nanoseconds delay) {
  std::optional<Loop> loop;
  {
    std::lock_guard lk(mu_);
    loop = loop_;
  }
  if (!loop) return;
  // The wait holds the queue, never the other way round: a runtime that stops drops it.
  loop->timer->after(delay, [self = shared_from_this(), executor = loop->executor] {
    asio::co_spawn(executor, beat(self), asio::detached);
  });
}

asio::awaitable<void> StatePushQueue::beat(std::shared_ptr<StatePushQueue> self) {
  const Clock& clock = self->ble_->clock();
  const auto started = clock.mono();
  {
    std::lock_guard lk(self->mu_);
    // Needs loop_ to be set already. While the tick runs due stays true, so enqueues do not arm
    // the timer themselves.
    self->loop_->last_tick = started;
  }
  co_await state_push_tick(*self);
  {
    // Pushes queued while this tick ran go on the next beat; with none the loop rests, and the
    // next enqueue wakes it (both under the lock, so no push is left waiting).
    std::lock_guard lk(self->mu_);
    if (self->pending_.empty()) {
      self->loop_->due = false;
      co_return;
    }
  }
  self->tick_after(state_push_wait(started, clock.mono()));
}

void start_state_push_loop(std::shared_ptr<StatePushQueue> queue, asio::any_io_executor executor, Timer& timer) {
  {
    std::lock_guard lk(queue->mu_);
    // Set before the spawn because beat dereferences loop_, and with due already true because the
    // first beat is on its way. The timer is held as a plain pointer and must outlive the loop.
    queue->loop_ = StatePushQueue::Loop{executor, &timer, true, {}};
  }
  asio::co_spawn(executor, StatePushQueue::beat(queue), asio::detached);
}

state::EnqueueStatePush state_push_enqueuer(std::shared_ptr<StatePushQueue> queue, asio::any_io_executor executor) {
  return [queue = std::move(queue), executor](std::string key, std::string push_text, std::string keyframe_text,
                                              std::string state, std::optional<std::string> session_id,
                                              std::optional<std::string> detail) {
    // The coroutine takes the queue by reference, so the completion handler's copy of the pointer
    // keeps it alive until the task ends. The handler also discards any exception. No facts or
    // global state are passed, so the facts are read from the keyframe text and the state goes out
    // as given.
    asio::co_spawn(executor,
                   enqueue_state_push(*queue, std::move(key), std::move(push_text), std::move(keyframe_text),
                                      std::move(state), std::move(session_id), std::move(detail)),
                   [queue](std::exception_ptr) {});
  };
}

}  // namespace nimbet::phone
