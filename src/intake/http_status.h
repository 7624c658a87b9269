// GET /status: whether the phone is linked over Bluetooth, every session of the table, the
// global state and the number of pending approvals, as one compact JSON object.
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "intake/http_state.h"
#include "http/json_body.h"

namespace nimbet::intake {

// The link test (up to 2 s) and the engine reads run before the approval queue's lock is
// taken, and that lock is held only to read the count: a slow link test never holds up
// /permission or the sweep.
boost::asio::awaitable<http::Reply> get_status(std::shared_ptr<AppState> state);

}  // namespace nimbet::intake
