// Bringing the phone up to date after approvals left the queue some other way than the
// pipeline's own announcement (a window or phone decision, the cancel route, the transcript
// watcher, a hook event): the oldest pending approval is shown again, or, with nothing
// pending, the phone and the windows learn the state the desktop is in.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "permission/approval_queue.h"
#include "state/state_engine.h"

namespace nimbet::permission {

// Takes the queue's lock itself, only to copy the snapshot: callers release it first.
// Pending: the oldest approval goes to the phone with its prompt and the count of its
// session; no window event. Empty: the empty-queue payload goes to the phone and
// `state:change` to the windows. The phone is not asked whether it can be reached, the
// send's result is not looked at, and nothing is logged but the trace line. Never fails.
boost::asio::awaitable<void> push_next_approval(const app::AppHandle& app, ble::BleManager& ble,
                                                const state::StateEngine& engine, SharedApprovalQueue& queue);

}  // namespace nimbet::permission
