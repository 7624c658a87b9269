// How long nimbet-hook waits for the answer to a permission request, and the longest a request
// may then wait in the desktop's approval queue. The queue's answer (the tool's timeout action)
// must reach the hook before the hook gives up, or the agent tool gets no decision at all: the
// timeout sweep runs every 2 s, and a request spends some time on its way to the queue, counted
// by the hook but not by the queue. So the longest queue timeout stays well below the hook's wait.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace nimbet::permission_wait {

inline constexpr uint64_t kHookWaitSecs = 600;
// One sweep period (2 s) plus the way of a request to the queue (connection, body, locks),
// with room to spare.
inline constexpr uint64_t kAnswerMarginSecs = 10;
inline constexpr uint64_t kMaxQueueTimeoutSecs = kHookWaitSecs - kAnswerMarginSecs;

// Tests shorten the hook's wait, and the longest queue timeout with it, through this variable
// (whole seconds, above the margin and at most the normal wait); any other value is ignored.
inline constexpr const char* kTestWaitVariable = "NIMBET_TEST_PERMISSION_WAIT_SECS";

inline uint64_t hook_wait_secs() {
  static const uint64_t secs = [] {
    const char* v = std::getenv(kTestWaitVariable);
    if (!v || !*v) return kHookWaitSecs;
    uint64_t n = 0;
    for (const char* p = v; *p; ++p) {
      if (*p < '0' || *p > '9' || n > kHookWaitSecs) return kHookWaitSecs;
      n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    return n > kAnswerMarginSecs && n <= kHookWaitSecs ? n : kHookWaitSecs;
  }();
  return secs;
}

inline uint64_t max_queue_timeout_secs() { return hook_wait_secs() - kAnswerMarginSecs; }

}  // namespace nimbet::permission_wait
