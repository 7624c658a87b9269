// Telling the phone about the approval queue after it changed.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "permission/approval_queue.h"
#include "state/state_engine.h"

namespace nimbet::permission {

// Sends the next pending approval to the phone, or the empty-queue state when none is
// pending. Reports nothing; callers wait for it.
boost::asio::awaitable<void> push_next_approval(const app::AppHandle& app, ble::BleManager& ble,
                                                const state::StateEngine& engine, SharedApprovalQueue& approvals);

}  // namespace nimbet::permission
