// The step of the /state pipeline that settles pending permission approvals which a hook
// event has made moot (the tool ran, or the user answered in the terminal).
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "intake/http_state.h"
#include "state/hook_event.h"

namespace nimbet::intake {

// Runs after the terminal binding and before the primary/secondary decision, for every
// event that got that far. Nothing here fails the request.
boost::asio::awaitable<void> settle_approvals_for_event(std::shared_ptr<AppState> state,
                                                        const state::RawHookEvent& event);

}  // namespace nimbet::intake
