// The bridge bodies of the web UI's approval commands: the shared objects `queue`, `ble`
// and `engine` come from the application's registry (a missing one refuses the call before
// the command runs), `id` and `decision` from the call's arguments.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "app/lib.h"

namespace nimbet::permission {

boost::asio::awaitable<app::Reply> approval_resolve_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> approval_approve_all_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> approval_deny_all_body(app::Invocation& call);
boost::asio::awaitable<app::Reply> approval_snapshot_body(app::Invocation& call);

}  // namespace nimbet::permission
