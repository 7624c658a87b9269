#include "phone/state_push_queue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace nimbet::phone {

void StatePushQueue::set_phone_reachable(bool reachable) {
  std::lock_guard lk(mu_);
  reachable_ = reachable;
}

bool StatePushQueue::phone_reachable() const {
  std::lock_guard lk(mu_);
  return reachable_;
}

std::vector<StatePush> StatePushQueue::pending() const {
  std::vector<StatePush> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [_, p] : pending_) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const StatePush& a, const StatePush& b) { return a.seq < b.seq; });
  return out;
}

std::optional<std::string> StatePushQueue::keyframe(std::string_view session_id) const {
  std::lock_guard lk(mu_);
  if (auto it = keyframes_.find(session_id); it != keyframes_.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> StatePushQueue::keyframes() const {
  std::lock_guard lk(mu_);
  return keyframes_;
}

void enqueue_state_push(StatePushQueue& queue, std::string key, std::string push_text, std::string keyframe_text,
                        std::string state, std::optional<std::string> session_id,
                        std::optional<std::string> detail) {
  // The keyframe belongs to the session the payload names; a payload without one has none.
  std::optional<std::string> keyframe_session;
  const auto payload = nlohmann::json::parse(keyframe_text, nullptr, false);
  if (payload.is_object()) {
    if (auto it = payload.find("session_id"); it != payload.end() && it->is_string()) {
      keyframe_session = it->get<std::string>();
    }
  }
  std::lock_guard lk(queue.mu_);
  if (keyframe_session) queue.keyframes_[*keyframe_session] = std::move(keyframe_text);
  if (!queue.reachable_) return;
  const uint64_t seq = ++queue.seq_;
  queue.pending_[key] =
      StatePush{key, std::move(push_text), std::move(state), std::move(session_id), std::move(detail), seq};
}

state::EnqueueStatePush state_push_enqueuer(std::shared_ptr<StatePushQueue> queue) {
  return [queue = std::move(queue)](std::string key, std::string push_text, std::string keyframe_text,
                                    std::string state, std::optional<std::string> session_id,
                                    std::optional<std::string> detail) {
    enqueue_state_push(*queue, std::move(key), std::move(push_text), std::move(keyframe_text), std::move(state),
                       std::move(session_id), std::move(detail));
  };
}

}  // namespace nimbet::phone
