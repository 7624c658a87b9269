/*
 * Tries peripherals one after another until one connects, and reports why when none does. Those
 * the adapter already knows are taken first, then the loop follows scan events until the deadline
 * or the end of the subscription. Both phases share one Selection, which keeps the tried ids, the
 * failure counts and the last error, so the retry limit spans cache and events alike. Attempts go
 * through run_connect_flow; a failed one puts the state back to Scanning and the search goes on.
 * Starting and stopping the scan is the caller's job.
 */
#include "ble/ble_connect_select.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "ble/ble_connect.h"
#include "ble/ble_lifecycle.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_limit.h"

namespace nimbet::ble {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get(kSelectLogTarget); }

const char* yes_no(bool b) { return b ? "true" : "false"; }

bool advertises_nus(const platform::BlePeripheralProperties& p) {
  return std::any_of(p.service_uuids.begin(), p.service_uuids.end(),
                     [](const std::string& u) { return text::equals_ascii_ci(u, platform::kNusServiceUuid); });
}

// Holds its own share of the event stream, so the stream lives while the wait is pending under a
// time limit.
asio::awaitable<std::optional<platform::BleCentralEvent>> next_event(std::shared_ptr<platform::BleCentralEvents> events) {
  co_return co_await events->next();
}

// One selection run: its mode, what was tried, and the last failure.
struct Selection {
  std::shared_ptr<BleManager> ble;
  std::optional<std::vector<std::string>> saved;
  std::string mode;
  std::set<std::string> tried;
  std::map<std::string, int> attempts;
  std::optional<std::string> last_err;

  // A failed attempt: tried again on a later sighting until the third failure.
  void record_failure(const std::string& id, std::string error) {
    last_err = std::move(error);
    // run_connect_flow leaves Disconnected behind after a failure, yet the selection is still
    // running.
    set_ble_state(*ble, BleState::Scanning);
    // With a limit of 3, counts 1 and 2 remove the id from `tried`, so a later event can retry it;
    // count 3 leaves it there and the id is skipped from then on.
    if (++attempts[id] < kAttemptsPerCandidate) tried.erase(id);
  }

  asio::awaitable<bool> attempt(std::shared_ptr<platform::BlePeripheral> p, const std::string& id,
                                std::string_view source, const std::string& description) {
    logger()->info("[NT_TRACE][desktop_ble:connect_try] mode={} source={} id={} {}", mode, source, id, description);
    // `p` is given away here, which is why the lines after it log `id`; the caller keeps the
    // referenced texts alive by awaiting this call directly.
    auto result = co_await run_connect_flow(ble, std::move(p));
    if (result) {
      logger()->info("[NT_TRACE][desktop_ble:connect_success] mode={} source={} id={}", mode, source, id);
      co_return true;
    }
    logger()->warn("[NT_TRACE][desktop_ble:connect_failed] mode={} source={} id={} err={}", mode, source, id,
                   result.error());
    record_failure(id, result.error());
    co_return false;
  }
};

}  // namespace

asio::awaitable<Result<bool>> candidate_matches(platform::BlePeripheral& peripheral,
                                                const std::optional<std::vector<std::string>>& saved) {
  auto props = co_await peripheral.properties();
  // Unreadable properties are an error, which ends the whole selection, whereas absent ones just
  // make this peripheral no match.
  if (!props) co_return fail(props.error());
  if (!*props) co_return false;
  const auto& p = **props;
  // Saved addresses decide alone: a phone-like name or service does not help an address outside
  // the list.
  if (saved) co_return std::find(saved->begin(), saved->end(), p.address) != saved->end();
  co_return advertises_nus(p) || is_likely_name(p.local_name.value_or(""));
}

// Turns a failed property read into text instead of an error, so building a log line does not end
// the selection.
asio::awaitable<std::string> describe_candidate(platform::BlePeripheral& peripheral) {
  auto props = co_await peripheral.properties();
  if (!props) co_return "props_error=" + text::debug_quoted(props.error());
  if (!*props) co_return "props=none";
  const auto& p = **props;
  const std::string name = p.local_name.value_or("Unknown");
  co_return "name=" + text::debug_quoted(name) + " address=" + p.address + " has_nus=" + yes_no(advertises_nus(p)) +
      " likely_name=" + yes_no(is_likely_name(name));
}

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> connect_select(std::shared_ptr<BleManager> ble, std::shared_ptr<platform::BleAdapter> adapter,
                                       std::optional<std::vector<std::string>> saved) {
  Selection s{ble, std::move(saved), "", {}, {}, std::nullopt};
  s.mode = s.saved ? "saved_address" : "discovery";
  auto log = logger();
  log->info("[NT_TRACE][desktop_ble:connect_select_begin] mode={}", s.mode);
  // Subscribed before the cached peripherals are read, so sightings during the cached attempts can
  // still be taken from the stream afterwards.
  auto subscription = co_await adapter->events();
  if (!subscription) co_return fail(subscription.error());
  auto events = *subscription;
  // Fixed before the cached attempts, whose time counts against it: if they take 20 s, 10 s remain
  // to wait for events.
  const auto deadline = ble->clock().mono() + kSelectionDeadline;

  auto cached = co_await adapter->peripherals();
  if (!cached) co_return fail(cached.error());
  log->info("[NT_TRACE][desktop_ble:connect_cache] mode={} count={}", s.mode, cached->size());
  for (const auto& p : *cached) {
    const std::string id = p->id();
    const std::string description = co_await describe_candidate(*p);
    auto matched = co_await candidate_matches(*p, s.saved);
    if (!matched) co_return fail(matched.error());
    log->info("[NT_TRACE][desktop_ble:connect_candidate] mode={} source=cache id={} matched={} {}", s.mode, id,
              yes_no(*matched), description);
    if (!*matched || s.tried.contains(id)) continue;
    s.tried.insert(id);
    if (co_await s.attempt(p, id, "cache", description)) co_return Status{};
  }

  for (;;) {
    std::optional<platform::BleCentralEvent> event = events->ready();
    if (!event) {
      const auto now = ble->clock().mono();
      if (now >= deadline) break;
      auto got = co_await within(ble->timer(), deadline - now, next_event(events));
      if (!got || !*got) break;  // the deadline, or the end of the subscription
      event = std::move(*got);
    }
    using Kind = platform::BleCentralEvent::Kind;
    if (event->kind == Kind::Other) {
      log->debug("[NT_TRACE][desktop_ble:scan_event] kind=other event={}", event->debug);
      continue;
    }
    if (event->kind == Kind::Discovered) {
      log->info("[NT_TRACE][desktop_ble:scan_event] kind=discovered id={}", event->id);
    } else {
      log->debug("[NT_TRACE][desktop_ble:scan_event] kind=updated id={}", event->id);
    }
    // Only the event's id is used, so the peripheral is looked up in a fresh list; one that is not
    // listed is passed over.
    auto known = co_await adapter->peripherals();
    if (!known) co_return fail(known.error());
    auto it = std::find_if(known->begin(), known->end(), [&](const auto& p) { return p->id() == event->id; });
    if (it == known->end()) continue;
    auto p = *it;
    const std::string id = p->id();
    const std::string description = co_await describe_candidate(*p);
    auto matched = co_await candidate_matches(*p, s.saved);
    if (!matched) co_return fail(matched.error());
    if (!*matched) {
      log->debug("[NT_TRACE][desktop_ble:connect_candidate] mode={} source=event id={} matched=false {}", s.mode, id,
                 description);
      continue;
    }
    if (s.tried.contains(id)) continue;
    s.tried.insert(id);
    log->info("[NT_TRACE][desktop_ble:connect_candidate] mode={} source=event id={} matched=true {}", s.mode, id,
              description);
    if (co_await s.attempt(p, id, "event", description)) co_return Status{};
  }

  set_ble_state(*ble, BleState::Disconnected);
  // A failed attempt tells more than a bare timeout, so its error takes precedence over the
  // not-found messages. `tried` in the log leaves out ids freed for another attempt: one phone
  // that failed twice counts as 0.
  if (s.last_err) {
    log->warn("[NT_TRACE][desktop_ble:connect_timeout] mode={} tried={} last_err={}", s.mode, s.tried.size(),
              *s.last_err);
    co_return fail("No connectable Nimbet device found; last error: " + *s.last_err);
  }
  if (s.saved) {
    log->warn("[NT_TRACE][desktop_ble:connect_timeout] mode={} tried={} reason=target_not_found", s.mode,
              s.tried.size());
    co_return fail("Scan timeout \u2014 target device not found");
  }
  log->warn("[NT_TRACE][desktop_ble:connect_timeout] mode={} tried={} reason=device_not_found", s.mode, s.tried.size());
  co_return fail("Scan timeout \u2014 no Nimbet device found");
}
#pragma GCC diagnostic pop

}  // namespace nimbet::ble
