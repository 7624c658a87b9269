/*
 * Settles pending approvals on a user's decision and spreads the news. Single decisions pass
 * through settle_approval and decisions on the whole queue through settle_all_command. Both copy
 * the entries and settle them under one hold of the lock, because settling removes the very
 * details the phone notices need. With the lock released, they emit the update event, send the
 * notices and push the next approval, in that order.
 */
#include "permission/approval_commands_ui.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/json_write.h"
#include "core/log.h"
#include "permission/approval_commands.h"
#include "phone/ble_replay.h"
#include "state/http_payload.h"
#include "tools/tool_config.h"

namespace nimbet::permission {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> commands_log() { return log::get(kApprovalCommandsLogTarget); }

// The event carries null: it says only that the queue changed, so a listener has to fetch the
// snapshot for the contents.
void emit_queue_changed(const app::AppHandle& app) { app.events().emit("approval:update", nlohmann::json()); }

// The snapshot items whose ids were settled, in queue order. Ids may repeat in the queue:
// each settled id takes one item.
std::vector<ApprovalSnapshotItem> items_of(ApprovalSnapshot snapshot, const std::vector<std::string>& ids) {
  // A working copy from which each match is struck off. For a queue a, b, a and settled ids a, b,
  // the first a and the b are kept and the second a is passed over.
  std::vector<std::string> left = ids;
  std::vector<ApprovalSnapshotItem> kept;
  for (auto& item : snapshot.items) {
    auto it = std::find(left.begin(), left.end(), item.id);
    if (it == left.end()) continue;
    left.erase(it);
    kept.push_back(std::move(item));
  }
  return kept;
}

// What leaves the locked section: the ids for the command's reply and the items for the phone
// notices.
struct Settled {
  std::vector<std::string> ids;
  std::vector<ApprovalSnapshotItem> items;
};

}  // namespace

asio::awaitable<bool> settle_approval(const app::AppHandle& app, SharedApprovalQueue& queue, ble::BleManager& ble,
                                      state::StateEngine& engine, std::string id, std::string decision) {
  std::optional<ApprovalSnapshotItem> item;
  // Copying and resolving under one hold ensures the copied item is the entry that gets settled:
  // both searches take the first match from the front, and nobody can change the queue between
  // them.
  const bool resolved = queue.with_lock([&](ApprovalQueue& q) {
    ApprovalSnapshot snapshot = q.snapshot();
    for (auto& i : snapshot.items) {
      if (i.id == id) {
        // Moves out of the local snapshot; the queue's own entry is untouched until resolve().
        item = std::move(i);
        break;
      }
    }
    // The decision is copied in, not moved, because the phone notice below still needs it.
    return q.resolve(id, decision);
  });
  // An id that is not pending ends here, with no event and no phone traffic.
  if (!resolved) co_return false;

  emit_queue_changed(app);
  if (item) {
    std::vector<ApprovalSnapshotItem> items;
    items.push_back(std::move(*item));
    co_await resolve_approval_command(app, ble, std::move(items), decision);
  }
  // Must follow the notice, which carries the state "working": sent the other way round, the
  // phone's last line would say working while another approval is still waiting.
  co_await push_next_approval(app, ble, engine, queue);
  co_return true;
}

asio::awaitable<bool> approval_resolve(const app::AppHandle& app, SharedApprovalQueue& queue, ble::BleManager& ble,
                                       state::StateEngine& engine, std::string id, std::string decision) {
  auto log = commands_log();
  log->info("[NT_TRACE][approval:command_resolve] origin=desktop_command id={} decision={}", id, decision);
  if (decision == "deny") log->warn("[NT_TRACE][approval:deny_origin] origin=desktop_command_resolve id={}", id);
  co_return co_await settle_approval(app, queue, ble, engine, std::move(id), std::move(decision));
}

asio::awaitable<void> phone_approval_response(const app::AppHandle& app, SharedApprovalQueue& queue,
                                              ble::BleManager& ble, state::StateEngine& engine, std::string id,
                                              std::string decision) {
  auto log = log::get("app_lib::ios_command_dispatcher");
  log->info("[NT_TRACE][approval:ble_response] id={} decision={}", id, decision);
  if (decision == "deny") log->warn("[NT_TRACE][approval:deny_origin] origin=ble_approval_response id={}", id);
  // The id is logged but otherwise ignored in this case.
  if (decision == "allow_all") {
    (void)co_await approval_approve_all(app, queue, ble, engine);
  } else {
    (void)co_await settle_approval(app, queue, ble, engine, std::move(id), std::move(decision));
  }
}

namespace {

// Settles every pending approval with `decision` through `settle_all` (approve_all or deny_all),
// then announces the change, notifies the phone and pushes the next approval.
asio::awaitable<std::vector<std::string>> settle_all_command(
    const app::AppHandle& app, SharedApprovalQueue& queue, ble::BleManager& ble, state::StateEngine& engine,
    std::vector<std::string> (ApprovalQueue::*settle_all)(), const char* decision) {
  // The snapshot has to come before settle_all, which empties the queue. The items are also picked
  // out before ids is moved into the result.
  Settled settled = queue.with_lock([&](ApprovalQueue& q) {
    ApprovalSnapshot snapshot = q.snapshot();
    auto ids = (q.*settle_all)();
    auto items = items_of(std::move(snapshot), ids);
    return Settled{std::move(ids), std::move(items)};
  });
  // With nothing settled there is no event, no notice and no push.
  if (settled.ids.empty()) co_return settled.ids;
  emit_queue_changed(app);
  co_await resolve_approval_command(app, ble, std::move(settled.items), decision);
  co_await push_next_approval(app, ble, engine, queue);
  co_return settled.ids;
}

}  // namespace

asio::awaitable<std::vector<std::string>> approval_approve_all(const app::AppHandle& app, SharedApprovalQueue& queue,
                                                               ble::BleManager& ble, state::StateEngine& engine) {
  // The text passed here only labels the phone notices; approve_all sends "allow" to the waiting
  // requests itself, so the two must stay the same.
  co_return co_await settle_all_command(app, queue, ble, engine, &ApprovalQueue::approve_all, "allow");
}

asio::awaitable<std::vector<std::string>> approval_deny_all(const app::AppHandle& app, SharedApprovalQueue& queue,
                                                            ble::BleManager& ble, state::StateEngine& engine) {
  // Logged before the queue is looked at, so the line appears even when nothing is pending.
  commands_log()->warn("[NT_TRACE][approval:deny_origin] origin=desktop_command_deny_all");
  co_return co_await settle_all_command(app, queue, ble, engine, &ApprovalQueue::deny_all, "deny");
}

ApprovalSnapshot approval_snapshot(SharedApprovalQueue& queue) {
  // Returns a copy, so the caller can serialize it without holding the lock.
  return queue.with_lock([](ApprovalQueue& q) { return q.snapshot(); });
}

nlohmann::json decision_notice(const ApprovalSnapshotItem& item, const std::string& decision,
                               const std::string& src_abbr, int64_t ts_ms) {
  nlohmann::json notice = nlohmann::json::object();
  notice["state"] = "working";
  // The state is "working" for a denial as well; only the decision key tells the outcomes apart.
  notice["msg"] = nullptr;
  notice["src"] = item.source;
  notice["src_abbr"] = src_abbr;
  notice["cmd"] = item.tool_name;
  notice["session_id"] = item.session_id;
  notice["event"] = "PermissionResolved";
  notice["tool_use_id"] = item.id;
  notice["decision"] = decision;
  notice["cwd"] = item.cwd ? nlohmann::json(*item.cwd) : nlohmann::json(nullptr);
  notice["ts"] = ts_ms;
  return notice;
}

asio::awaitable<void> resolve_approval_command(const app::AppHandle& app, ble::BleManager& ble,
                                               std::vector<ApprovalSnapshotItem> items, std::string decision) {
  if (items.empty()) co_return;
  // Checked before the configuration is loaded, so an unreachable phone costs no file read.
  if (!co_await phone::phone_link_available(ble)) co_return;
  // From the file, not the shared copy: the badge the user saved last.
  const tools::AllToolConfigs configs = tools::load_tool_configs(tools::tool_configs_path(app.data_dir()));
  for (const auto& item : items) {
    const std::string abbr = tools::tool_display_abbreviation(configs, item.source);
    // The clock is read for each item, so notices of one batch can carry different timestamps.
    const nlohmann::json notice = decision_notice(item, decision, abbr, app.clock().wall_ms());
    state::trace_device_event("approval_command_resolved", notice);
    Status sent = co_await phone::replay_to_phone(ble, json::compact(notice) + "\n");
    if (!sent) {
      commands_log()->warn("send approval decision failed id={} error={}", item.id, sent.error());
      // Later items get no notice, but their approvals stay settled, since that happened before
      // this call.
      co_return;
    }
  }
}

}  // namespace nimbet::permission
