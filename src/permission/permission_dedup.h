// One decision for identical permission requests in flight at the same time. The first
// request with a key leads: it goes through the whole pipeline holding an InFlightGuard.
// Requests with the same key that arrive before the guard's removal task has run follow:
// they are never queued or shown, and wait (without a thread, at most 600 s) for the
// leader's final behavior. Releasing the guard starts the removal as a detached task on the
// application runtime and returns at once, also when the leader's task is cancelled; the task
// removes the key and hands the final behavior ("deny" until published) to every follower.
//
// The key is the compact JSON array ["<session_id>","<tool_use_id>"]. A request with an
// empty tool_use_id leads alone: its guard registers no key and publishes to nobody.
// Log lines go to "app_lib::permission_dedup".
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "permission/permission_state.h"
#include "permission/http_permission.h"

namespace nimbet::permission {

inline constexpr std::string_view kDedupLogTarget = "app_lib::permission_dedup";
inline constexpr std::chrono::seconds kFollowerWaitLimit{600};
// Messages one follower's channel can hold; only one behavior is ever sent.
inline constexpr std::size_t kInflightChannelCapacity = 4;

// ["<session_id>","<tool_use_id>"]; none for an empty tool_use_id.
std::optional<std::string> inflight_key(const PermissionRequest& request);

namespace detail {
class FollowerChannel;
}  // namespace detail

// The in-flight map of PermissionState (`permission_in_flight`): key -> the leader's record, the
// sending end of its broadcast to the followers. Its lock is held only to look up,
// subscribe, insert, or remove-and-send. Dropping a record that never sent closes its
// followers' channels.
using InflightMap = GuardedMap<std::shared_ptr<InFlightRequest>>;

// What a leader holds until its answer is built. Move-only; its end of life releases it.
class InFlightGuard {
 public:
  // An empty guard (no key, nothing to release).
  InFlightGuard();
  // No key: registers nothing and its release sends nothing.
  InFlightGuard(std::optional<std::string> key, std::shared_ptr<InflightMap> map, boost::asio::any_io_executor executor);
  InFlightGuard(InFlightGuard&& other) noexcept;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  // Starts permission_dedup_task with the key and the final behavior, detached; no wait.
  ~InFlightGuard();

  const std::optional<std::string>& key() const;
  // "deny" until publish_decision.
  std::string final_behavior() const;

 private:
  friend void publish_decision(InFlightGuard& guard, std::string_view behavior);
  void release() noexcept;
  struct State;
  std::unique_ptr<State> state_;
};

// Replaces the guard's final behavior; the last call wins.
void publish_decision(InFlightGuard& guard, std::string_view behavior);

// A follower: the key it follows and its receiving end.
struct InFlightFollower {
  std::string key;
  std::shared_ptr<detail::FollowerChannel> channel;
};

using InflightRole = std::variant<InFlightGuard, InFlightFollower>;

// Leads (a guard) or follows (a receiving end, after logging "[DEDUP] permission: follower
// waiting on key=<key>"). The guard's removal runs on the application runtime
// (`state.background`); a follower's wait resumes on the calling coroutine's executor.
boost::asio::awaitable<InflightRole> join_inflight(PermissionState& state, std::optional<std::string> key);

// The follower's wait: the leader's behavior; "deny" when the channel closes without one or
// when `state.timer` fires its 600 s wait first (each with its warn lines and deny-origin trace).
// Ends with "[DEDUP] permission: follower got behavior=<b>". A cancelled wait (the client
// hung up) throws boost::system::system_error with operation_aborted and logs nothing.
// `request` must outlive the wait.
boost::asio::awaitable<std::string> wait_for_leader(PermissionState& state, InFlightFollower follower,
                                                    const PermissionRequest& request);

// The removal: takes the key out of the map and sends `behavior` to its followers.
boost::asio::awaitable<void> permission_dedup_task(std::shared_ptr<InflightMap> map, std::string key,
                                                   std::string behavior);

// Keys in the map now (tests, diagnostics).
std::size_t inflight_count(InflightMap& map);
bool inflight_contains(InflightMap& map, const std::string& key);

}  // namespace nimbet::permission
