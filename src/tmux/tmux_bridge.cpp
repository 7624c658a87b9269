#include "tmux/tmux_bridge.h"

namespace nimbet::tmux {

void TmuxBridge::set_profile_for_test(std::string ai_session_id, nlohmann::json profile) {
  std::lock_guard lk(mu_);
  profiles_[std::move(ai_session_id)] = std::move(profile);
}

std::optional<nlohmann::json> binding_slash_profile(const TmuxBridge& bridge, std::string_view session_id) {
  std::lock_guard lk(bridge.mu_);
  if (auto it = bridge.profiles_.find(session_id); it != bridge.profiles_.end()) return it->second;
  return std::nullopt;
}

}  // namespace nimbet::tmux
