/*
 * Builds the state the permission handlers share, taking over the caller's objects and creating
 * the handlers' own maps empty.
 */
#include "permission/permission_state.h"

namespace nimbet::permission {

// The three maps are created here and so can be dereferenced without a null check; `tool_configs`
// may be null and is tested before use.
PermissionState::PermissionState(PermissionDeps deps)
    : app(deps.app),
      engine(std::move(deps.engine)),
      approvals(std::move(deps.approvals)),
      ble(std::move(deps.ble)),
      tool_configs(std::move(deps.tool_configs)),
      background(std::move(deps.background)),
      timer(deps.timer),
      wsl(std::move(deps.wsl)),
      permission_in_flight(std::make_shared<GuardedMap<std::shared_ptr<InFlightRequest>>>()),
      reasonix_replay(std::make_shared<GuardedMap<RecentDecision>>()),
      passthrough_replay(std::make_shared<GuardedMap<Clock::Mono>>()) {}

std::string PermissionState::abbreviation(std::string_view source) const {
  return tool_configs ? tool_configs->abbreviation(source) : std::string();
}

// The state cannot be copied, so it is shared by pointer; a running watcher keeps it alive through
// its own.
std::shared_ptr<PermissionState> make_permission_state(PermissionDeps deps) {
  return std::make_shared<PermissionState>(std::move(deps));
}

}  // namespace nimbet::permission
