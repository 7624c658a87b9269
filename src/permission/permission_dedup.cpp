#include "permission/permission_dedup.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_write.h"
#include "core/log.h"

namespace nimbet::permission {

namespace asio = boost::asio;

namespace detail {

// One follower's receiving end. Thread-safe: the removal task, the follower and the
// timer touch it from any runtime thread.
class FollowerChannel {
 public:
  FollowerChannel(const asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

}  // namespace detail

// The record of a leader: the sending end of its broadcast. Used only under the map's lock.
struct InFlightRequest {
  InFlightRequest() = default;
  InFlightRequest(const InFlightRequest&) = delete;
  InFlightRequest& operator=(const InFlightRequest&) = delete;

  // Dropped without a behavior: every follower's channel closes.
  ~InFlightRequest() {
    if (sent_) return;
    for (auto& weak : receivers_) {
      if (auto ch = weak.lock()) ch->channel.close();
    }
  }

  std::shared_ptr<detail::FollowerChannel> subscribe(const asio::any_io_executor& executor) {
    auto ch = std::make_shared<detail::FollowerChannel>(executor, kInflightChannelCapacity);
    receivers_.push_back(ch);
    return ch;
  }

  // Followers that already gave up are skipped. The channels stay open: a closed channel
  // would drop a behavior its follower has not taken yet.
  void send(const std::string& behavior) {
    sent_ = true;
    for (auto& weak : receivers_) {
      if (auto ch = weak.lock()) ch->channel.try_send(boost::system::error_code{}, behavior);
    }
  }

 private:
  std::vector<std::weak_ptr<detail::FollowerChannel>> receivers_;
  bool sent_ = false;
};

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(kDedupLogTarget); }

}  // namespace

std::optional<std::string> inflight_key(const PermissionRequest& request) {
  // Without a tool_use_id nothing tells two calls of one session apart.
  if (request.tool_use_id.empty()) return std::nullopt;
  return json::compact(nlohmann::json::array({request.session_id, request.tool_use_id}));
}

// ---- The map -----------------------------------------------------------------------------

namespace {

// Key present: a new receiving end on `executor` (the caller follows). Absent: the key is
// registered with a new record and none is returned (the caller leads).
std::shared_ptr<detail::FollowerChannel> follow_or_register(InflightMap& map, const std::string& key,
                                                            const asio::any_io_executor& executor) {
  std::lock_guard lk(map.mu);
  auto it = map.map.find(key);
  if (it != map.map.end()) return it->second->subscribe(executor);
  map.map.emplace(key, std::make_shared<InFlightRequest>());
  return nullptr;
}

}  // namespace

std::size_t inflight_count(InflightMap& map) {
  std::lock_guard lk(map.mu);
  return map.map.size();
}

bool inflight_contains(InflightMap& map, const std::string& key) {
  std::lock_guard lk(map.mu);
  return map.map.contains(key);
}

// ---- The guard ---------------------------------------------------------------------------

struct InFlightGuard::State {
  std::optional<std::string> key;
  std::shared_ptr<InflightMap> map;
  asio::any_io_executor executor;
  mutable std::mutex mu;  // guards behavior only
  std::string behavior = "deny";
};

InFlightGuard::InFlightGuard(std::optional<std::string> key, std::shared_ptr<InflightMap> map,
                             asio::any_io_executor executor)
    : state_(std::make_unique<State>()) {
  state_->key = std::move(key);
  state_->map = std::move(map);
  state_->executor = std::move(executor);
}

InFlightGuard::InFlightGuard() = default;
InFlightGuard::InFlightGuard(InFlightGuard&& other) noexcept = default;

InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

InFlightGuard::~InFlightGuard() { release(); }

const std::optional<std::string>& InFlightGuard::key() const {
  static const std::optional<std::string> none;
  return state_ ? state_->key : none;
}

std::string InFlightGuard::final_behavior() const {
  if (!state_) return "deny";
  std::lock_guard lk(state_->mu);
  return state_->behavior;
}

void publish_decision(InFlightGuard& guard, std::string_view behavior) {
  if (!guard.state_) return;
  std::lock_guard lk(guard.state_->mu);
  guard.state_->behavior.assign(behavior);
}

void InFlightGuard::release() noexcept {
  auto state = std::move(state_);
  if (!state || !state->key || !state->map) return;
  std::string behavior;
  {
    std::lock_guard lk(state->mu);
    behavior = state->behavior;
  }
  try {
    asio::co_spawn(state->executor, permission_dedup_task(state->map, std::move(*state->key), std::move(behavior)),
                   asio::detached);
  } catch (const std::exception& e) {
    // Only an allocation failure gets here; the key would stay registered, so its
    // followers wait out their 600 s and answer "deny".
    logger()->error("[DEDUP] permission: could not start the removal task: {}", e.what());
  }
}

// ---- Joining and following ---------------------------------------------------------------

asio::awaitable<InflightRole> join_inflight(PermissionState& state, std::optional<std::string> key) {
  if (key) {
    auto executor = co_await asio::this_coro::executor;
    if (auto channel = follow_or_register(*state.permission_in_flight, *key, executor)) {
      logger()->info("[DEDUP] permission: follower waiting on key={}", *key);
      co_return InflightRole(std::in_place_type<InFlightFollower>, InFlightFollower{std::move(*key), std::move(channel)});
    }
  }
  co_return InflightRole(std::in_place_type<InFlightGuard>, std::move(key), state.permission_in_flight, state.background);
}

asio::awaitable<std::string> wait_for_leader(PermissionState& state, InFlightFollower follower,
                                             const PermissionRequest& request) {
  std::weak_ptr<detail::FollowerChannel> weak = follower.channel;
  state.timer.after(kFollowerWaitLimit, [weak] {
    if (auto ch = weak.lock()) ch->channel.try_send(boost::system::error_code(asio::error::timed_out), std::string());
  });

  auto [ec, received] = co_await follower.channel->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  std::string behavior;
  if (!ec) {
    behavior = std::move(received);
  } else if (ec == asio::error::timed_out) {
    logger()->warn("[DEDUP] permission: follower timed out after 600s, defaulting to deny");
    logger()->warn(
        "[NT_TRACE][approval:deny_origin] origin=dedup_follower_timeout source={} session={} tool={} id={} key={} "
        "timeout_secs=600",
        request.source, request.session_id, request.tool_name, request.tool_use_id, follower.key);
    behavior = "deny";
  } else if (ec == asio::experimental::error::channel_closed) {
    logger()->warn("[DEDUP] permission: follower channel closed without value, defaulting to deny");
    logger()->warn(
        "[NT_TRACE][approval:deny_origin] origin=dedup_follower_closed source={} session={} tool={} id={} key={}",
        request.source, request.session_id, request.tool_name, request.tool_use_id, follower.key);
    behavior = "deny";
  } else {
    // Cancelled: the request's task is ending and nobody reads the answer.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  logger()->info("[DEDUP] permission: follower got behavior={}", behavior);
  co_return behavior;
}

asio::awaitable<void> permission_dedup_task(std::shared_ptr<InflightMap> map, std::string key,
                                            std::string behavior) {
  std::lock_guard lk(map->mu);
  auto node = map->map.extract(key);
  // Sent under the lock: every subscription made before the removal gets it, every later
  // request finds no key and leads. The record is dropped here too.
  if (!node.empty()) node.mapped()->send(behavior);
  co_return;
}

}  // namespace nimbet::permission
