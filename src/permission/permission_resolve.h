// The announcement of a queued request's decision: the session leaves the approval state
// (unless the answer is "passthrough"), the windows get `state:change` with the state after
// the decision and a detail text, the phone the resolution, the windows `approval:update`.
// Requests answered without the queue (replays, followers, auto-approval, a timeout of
// zero) are not announced. Log lines go to "app_lib::permission_resolve".
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "permission/permission_state.h"
#include "permission/http_permission.h"

namespace nimbet::permission {

inline constexpr std::string_view kResolveLogTarget = "app_lib::permission_resolve";

// Never fails: a transcript that cannot be read falls back to the tool-input summary, a
// failed phone send is logged, a failed emit ignored. Takes the tool configurations' lock
// and then the queue's, one after the other, and neither across an emit or a send.
// `request` must outlive the call.
boost::asio::awaitable<void> announce_decision(PermissionState& state, const PermissionRequest& request,
                                               std::string behavior, std::optional<std::string> cwd);

}  // namespace nimbet::permission
