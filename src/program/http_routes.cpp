/*
 * Puts the local server together: one AppState is built, the push loop is started on its runtime,
 * and a route table over that state is handed to the server thread. The caller receives the state
 * and the server together and keeps the server running by holding the result.
 */
#include "program/http_routes.h"

#include "intake/http_state_endpoint.h"
#include "intake/http_status.h"
#include "core/log.h"
#include "permission/http_permission_routes.h"
#include "phone/state_push_queue.h"
#include "platform/open_file_limit.h"
#include "tmux/http_tmux.h"

namespace nimbet::program {

using http::HttpServer;
using http::RouteTable;
using http::ServerOptions;
using namespace intake;

// Handlers capture the shared pointer, so the state lives at least as long as the route table that
// refers to it.
std::shared_ptr<RouteTable> app_routes(const std::shared_ptr<AppState>& state) {
  auto routes = std::make_shared<RouteTable>();
  routes->add_post_json<state::RawHookEvent>(
      "/state", [](std::string_view body) { return state::parse_state_body(body); },
      [state](state::RawHookEvent event) { return handle_state_request(state, std::move(event)); });
  permission::add_permission_routes(*routes, state->permission);
  tmux::add_tmux_routes(*routes, state->app, state->tmux);
  routes->add_get("/status", [state]() { return get_status(state); });
  return routes;
}

RunningServer start_http_server(AppStateDeps deps, ServerOptions options) {
  // Each client holds a descriptor while it waits; a soft limit of 1,024 is easily reached.
  if (auto limit = platform::raise_open_file_limit()) {
    // Either outcome is only logged: the server starts with the old limit when raising it fails.
    log::get("app_lib::http_server")->info("open file limit: {}", *limit);
  } else {
    log::get("app_lib::http_server")->warn("could not raise the open file limit: {}", limit.error());
  }
  RunningServer running;
  // The state comes first because the push loop, the routes and the server's event sink are all
  // taken from it.
  running.state = make_app_state(std::move(deps));
  // The push loop runs on the application's shared runtime, with its timer.
  phone::start_state_push_loop(running.state->push_queue, running.state->background, running.state->timer);
  auto routes = app_routes(running.state);
  running.server = std::make_unique<HttpServer>(std::move(options), std::move(routes), running.state->app.events());
  running.server->start();
  return running;
}

}  // namespace nimbet::program
