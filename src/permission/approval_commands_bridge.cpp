/*
 * Connects the web UI's approval calls to the functions that carry them out. Each body looks up
 * the shared objects it needs, returns an error reply if one is absent, and otherwise awaits the
 * command and turns its result into JSON text.
 */
#include "permission/approval_commands_bridge.h"

#include <memory>
#include <optional>
#include <string>

#include "ble/ble_manager.h"
#include "permission/approval_commands_ui.h"
#include "permission/approval_queue.h"
#include "state/state_engine.h"

namespace nimbet::permission {

namespace {

// Shared ownership keeps these objects alive while a command is suspended, since the struct stays
// in the calling coroutine's frame.
struct Objects {
  std::shared_ptr<SharedApprovalQueue> queue;
  std::shared_ptr<ble::BleManager> ble;
  std::shared_ptr<state::StateEngine> engine;
};

// The deciding commands' objects in their parameter order; the first missing one is named.
Result<Objects> deciding_objects(const app::Invocation& call) {
  // All three are looked up before any is checked, so the order of the checks alone decides which
  // name is reported when several are absent.
  Objects o{call.app.try_state<SharedApprovalQueue>(), call.app.try_state<ble::BleManager>(),
            call.app.try_state<state::StateEngine>()};
  if (!o.queue) return fail(app::state_not_managed("queue", call.cmd));
  if (!o.ble) return fail(app::state_not_managed("ble", call.cmd));
  if (!o.engine) return fail(app::state_not_managed("engine", call.cmd));
  return o;
}

// An empty list becomes [], not null.
app::Reply ids_reply(const std::vector<std::string>& ids) { return app::reply_json(nlohmann::json(ids)); }

}  // namespace

boost::asio::awaitable<app::Reply> approval_resolve_body(app::Invocation& call) {
  auto o = deciding_objects(call);
  if (!o) co_return fail(o.error());
  const bool settled = co_await approval_resolve(call.app, *o->queue, *o->ble, *o->engine, call.args.text("id"),
                                                 call.args.text("decision"));
  // The bare words true and false are already valid JSON, so no serializer is needed.
  co_return std::string(settled ? "true" : "false");
}

boost::asio::awaitable<app::Reply> approval_approve_all_body(app::Invocation& call) {
  auto o = deciding_objects(call);
  if (!o) co_return fail(o.error());
  co_return ids_reply(co_await approval_approve_all(call.app, *o->queue, *o->ble, *o->engine));
}

boost::asio::awaitable<app::Reply> approval_deny_all_body(app::Invocation& call) {
  auto o = deciding_objects(call);
  if (!o) co_return fail(o.error());
  co_return ids_reply(co_await approval_deny_all(call.app, *o->queue, *o->ble, *o->engine));
}

boost::asio::awaitable<app::Reply> approval_snapshot_body(app::Invocation& call) {
  auto queue = call.app.try_state<SharedApprovalQueue>();
  // Reading the queue needs neither the phone link nor the engine, so this call works without
  // them.
  if (!queue) co_return fail(app::state_not_managed("queue", call.cmd));
  co_return app::reply_json(approval_snapshot(*queue).to_json());
}

}  // namespace nimbet::permission
