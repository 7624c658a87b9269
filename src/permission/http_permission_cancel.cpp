/*
 * Withdraws approvals that are still waiting, and registers both permission routes. A cancel body
 * is parsed into a CancelRequest, which the handler uses to pick entries from the approval queue
 * in the shared PermissionState. The queue changes under its lock and the ids come out as plain
 * strings; the activity log, the window event and the push of the next approval follow once the
 * lock is released. When no entry was cancelled, those later steps are skipped.
 */
#include <vector>

#include "app/activity_log.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "http/http_server.h"
#include "permission/permission_state.h"
#include "permission/approval_commands.h"
#include "permission/approval_queue.h"
#include "permission/http_permission_routes.h"

namespace nimbet::permission {

namespace {

const json::RecordSpec& cancel_spec() {
  static const json::RecordSpec spec{
      .name = "CancelRequest",
      .fields = {json::str("id"), json::str("session_id")},
      .allow_array_form = false,
  };
  return spec;
}

}  // namespace

Result<CancelRequest> read_cancel_request(std::string_view body) {
  auto read = json::read_record(body, cancel_spec());
  if (!read) return fail(std::move(read.error()));
  CancelRequest r;
  // The optional is set as soon as the key is in the record, so {"session_id":""} gives an engaged
  // empty string and the handler takes its session branch.
  if (auto it = read->find("id"); it != read->end()) r.id = it->get<std::string>();
  if (auto it = read->find("session_id"); it != read->end()) r.session_id = it->get<std::string>();
  return r;
}

boost::asio::awaitable<http::Reply> post_permission_cancel(std::shared_ptr<PermissionState> state,
                                                           CancelRequest request) {
  auto log = log::get(kHttpPermissionLogTarget);
  std::vector<std::string> ids = state->approvals->with_lock([&](ApprovalQueue& q) {
    std::vector<std::string> cancelled;
    // With both keys given, id is not tried even when the session has nothing pending.
    if (request.session_id) {
      cancelled = q.cancel_by_session(*request.session_id);
      if (!cancelled.empty()) {
        log->warn("[NT_TRACE][approval:deny_origin] origin=permission_cancel_endpoint mode=session session={} ids={}",
                  *request.session_id, trace_id_list(cancelled));
      }
    } else if (request.id) {
      // A false result leaves the list empty, so an id that matches no pending entry ends in the
      // silent 200 below.
      if (q.resolve(*request.id, "deny")) {
        log->warn("[NT_TRACE][approval:deny_origin] origin=permission_cancel_endpoint mode=id id={}", *request.id);
        cancelled.push_back(*request.id);
      }
    }
    return cancelled;
  });
  if (ids.empty()) co_return http::empty_reply(200);

  const std::string list = trace_id_list(ids);
  log->info("Cancelled approval(s) {} (terminal handled)", list);
  app::push_log(state->app, "info", "approval", "Cancelled: " + list + " (terminal decided)");
  state->app.events().emit("approval:update", nlohmann::json());
  co_await push_next_approval(state->app, *state->ble, *state->engine, *state->approvals);
  co_return http::empty_reply(200);
}

}  // namespace nimbet::permission

namespace nimbet::permission {

void add_permission_routes(http::RouteTable& routes, const std::shared_ptr<PermissionState>& state) {
  // A waiting request whose hook program hung up ends there: its task is cancelled.
  routes.add_post_json<PermissionRequest>(
      "/permission", [](std::string_view body) { return read_permission_request(body); },
      [state](PermissionRequest request) { return handle_permission_request(state, std::move(request)); },
      http::RouteOptions{.cancel_on_hangup = true});
  // Both handlers capture the shared_ptr by value, so the state lives at least as long as the
  // handlers do.
  routes.add_post_json<CancelRequest>(
      "/permission/cancel", [](std::string_view body) { return read_cancel_request(body); },
      [state](CancelRequest request) { return post_permission_cancel(state, std::move(request)); });
}

}  // namespace nimbet::permission
