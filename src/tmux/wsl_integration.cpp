#include "tmux/wsl_integration.h"

namespace nimbet::tmux {

bool WslLiveness::wsl_pid_alive(uint32_t pid) {
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(pid); it != cache_.end() && clock_.mono() - it->second.second < kWslPidAliveCache)
      return it->second.first;
  }
  const bool alive = processes_.exists(pid);
  std::lock_guard lk(mu_);
  cache_[pid] = {alive, clock_.mono()};
  return alive;
}

}  // namespace nimbet::tmux
