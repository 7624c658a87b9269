// The queue of state pushes to the phone, coalesced by push key, and the keyframe record
// that a reconnecting phone catches up from.
//
// Stand-in until phone messaging exists: nothing drains the queue and no link is watched;
// whether a phone is reachable is a flag (tests set it). The operations keep their final
// contracts, so callers do not change when the real queue arrives.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "state/state_cursor_user_backfill.h"

namespace nimbet::phone {

struct StatePush {
  std::string key;
  std::string text;  // compact JSON payload plus "\n"
  std::string state;
  std::optional<std::string> session_id;
  std::optional<std::string> detail;
  uint64_t seq = 0;
};

class StatePushQueue {
 public:
  StatePushQueue() = default;
  StatePushQueue(const StatePushQueue&) = delete;
  StatePushQueue& operator=(const StatePushQueue&) = delete;

  // Whether the phone can be reached now (Bluetooth link up or relay connected).
  void set_phone_reachable(bool reachable);
  bool phone_reachable() const;

  // Pending pushes, oldest sequence number first.
  std::vector<StatePush> pending() const;
  // The latest keyframe text of a payload session id.
  std::optional<std::string> keyframe(std::string_view session_id) const;
  std::map<std::string, std::string, std::less<>> keyframes() const;

 private:
  friend void enqueue_state_push(StatePushQueue&, std::string, std::string, std::string, std::string,
                                 std::optional<std::string>, std::optional<std::string>);
  mutable std::mutex mu_;
  bool reachable_ = false;
  uint64_t seq_ = 0;
  std::map<std::string, StatePush, std::less<>> pending_;
  std::map<std::string, std::string, std::less<>> keyframes_;
};

// Keeps `keyframe_text` as the latest keyframe of its payload's `session_id`; then, only while
// a phone is reachable, stores the push under `key` with the next sequence number, replacing a
// pending push with the same key. No result, no error.
void enqueue_state_push(StatePushQueue& queue, std::string key, std::string push_text, std::string keyframe_text,
                        std::string state, std::optional<std::string> session_id,
                        std::optional<std::string> detail);

// enqueue_state_push into `queue`, as the plain function the state engine's tasks are given.
state::EnqueueStatePush state_push_enqueuer(std::shared_ptr<StatePushQueue> queue);

}  // namespace nimbet::phone
