// Agents that run inside WSL: liveness of their Linux processes.
// On Linux the agent's pid is ours to ask directly, so no process is started.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "platform/process_table.h"

namespace nimbet::tmux {

inline constexpr auto kWslPidAliveCache = std::chrono::seconds(5);

// Answers are cached per pid, dead ones too, and reused while younger than 5 s (monotonic).
class WslLiveness {
 public:
  WslLiveness(const Clock& clock, const platform::ProcessTable& processes) : clock_(clock), processes_(processes) {}
  bool wsl_pid_alive(uint32_t pid);

 private:
  const Clock& clock_;
  const platform::ProcessTable& processes_;
  std::mutex mu_;
  std::map<uint32_t, std::pair<bool, Clock::Mono>> cache_;
};

}  // namespace nimbet::tmux
