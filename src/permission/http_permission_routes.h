// The two permission routes of the local server. POST /permission holds one request until
// something decides it (post_permission) and answers a HookResponse; POST /permission/cancel
// withdraws pending requests of a session or one by its id and answers an empty 200.
// Log lines go to "app_lib::http_permission" (and "app_lib::permission_queue" for the
// auto-approve and timeout steps).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "http/json_body.h"
#include "permission/http_permission.h"

namespace nimbet::http {
class RouteTable;
}  // namespace nimbet::http

namespace nimbet::permission {

struct PermissionState;

inline constexpr std::string_view kHttpPermissionLogTarget = "app_lib::http_permission";
inline constexpr std::string_view kPermissionQueueLogTarget = "app_lib::permission_queue";

// The body of POST /permission/cancel. Both keys may be absent; null is absent; "" is a
// value.
struct CancelRequest {
  std::optional<std::string> id;
  std::optional<std::string> session_id;
};

// One JSON object; unknown keys skipped; a repeated key or a value other than a string or
// null is an error ending in " at line L column C".
Result<CancelRequest> read_cancel_request(std::string_view body);

// Cancels the session's pending approvals (session_id wins over id), else the one entry
// with that id, each answered "deny"; tells the activity log, the windows and the phone when
// anything was cancelled. Always 200 with an empty body.
boost::asio::awaitable<http::Reply> post_permission_cancel(std::shared_ptr<PermissionState> state,
                                                           CancelRequest request);

// The whole road of one permission request: replays, in-flight deduplication, risk,
// auto-approve, the per-tool timeout, the queue, the windows, the phone, the wait for the
// decision, its announcement and its replay records. Always 200 with a HookResponse.
boost::asio::awaitable<http::Reply> post_permission(std::shared_ptr<PermissionState> state,
                                                    PermissionRequest request);

// The route handler: the body was read by the server's JSON body reader.
boost::asio::awaitable<http::Reply> handle_permission_request(std::shared_ptr<PermissionState> state,
                                                              PermissionRequest request);

// Adds POST /permission (cancelled when its client hangs up) and POST /permission/cancel.
void add_permission_routes(http::RouteTable& routes, const std::shared_ptr<PermissionState>& state);

}  // namespace nimbet::permission
