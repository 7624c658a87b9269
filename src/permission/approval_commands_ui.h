// The web UI's four approval commands, and the decision notices to the phone that follow a
// decision from the web UI or the phone. A command only settles queue entries: the waiting
// /permission request answers its hook program and announces the decision itself. The
// commands emit `approval:update` once per call that settled anything, release the queue's
// lock before emitting, contacting the phone or pushing the next approval, and never fail.
#pragma once
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "ble/ble_manager.h"
#include "permission/approval_queue.h"
#include "state/state_engine.h"

namespace nimbet::permission {

inline constexpr std::string_view kApprovalCommandsLogTarget = "app_lib::approval_commands";

// Settles the first pending entry with this id with `decision` (any text, handed on
// unchanged). True when this call settled it.
// Resolves one approval with the decision unchanged and, when it was pending, announces it:
// `approval:update`, the phone's notice, then the next approval. False when it was not pending.
boost::asio::awaitable<bool> settle_approval(const app::AppHandle& app, SharedApprovalQueue& queue,
                                             ble::BleManager& ble, state::StateEngine& engine, std::string id,
                                             std::string decision);

// The phone's decision: exactly "allow_all" approves everything pending (reported as
// "allow"); any other text resolves the given id with it unchanged.
boost::asio::awaitable<void> phone_approval_response(const app::AppHandle& app, SharedApprovalQueue& queue,
                                                     ble::BleManager& ble, state::StateEngine& engine, std::string id,
                                                     std::string decision);

boost::asio::awaitable<bool> approval_resolve(const app::AppHandle& app, SharedApprovalQueue& queue,
                                              ble::BleManager& ble, state::StateEngine& engine, std::string id,
                                              std::string decision);

// Allows every pending entry; their ids oldest first ([] when none was pending).
boost::asio::awaitable<std::vector<std::string>> approval_approve_all(const app::AppHandle& app,
                                                                      SharedApprovalQueue& queue,
                                                                      ble::BleManager& ble,
                                                                      state::StateEngine& engine);

// Denies every pending entry; their ids oldest first ([] when none was pending).
boost::asio::awaitable<std::vector<std::string>> approval_deny_all(const app::AppHandle& app,
                                                                   SharedApprovalQueue& queue, ble::BleManager& ble,
                                                                   state::StateEngine& engine);

// The pending entries, oldest first.
ApprovalSnapshot approval_snapshot(SharedApprovalQueue& queue);

// {"cmd","cwd","decision","event":"PermissionResolved","msg":null,"session_id","src",
// "src_abbr","state":"working","tool_use_id","ts"}, keys in ascending order.
nlohmann::json decision_notice(const ApprovalSnapshotItem& item, const std::string& decision,
                               const std::string& src_abbr, int64_t ts_ms);

// One notice per item, in order, when the phone can be reached (nothing at all otherwise).
// The badges come from tool_configs.json in app.data_dir(), read once per call. The first
// failed send is logged and ends the call.
boost::asio::awaitable<void> resolve_approval_command(const app::AppHandle& app, ble::BleManager& ble,
                                                      std::vector<ApprovalSnapshotItem> items, std::string decision);

}  // namespace nimbet::permission
