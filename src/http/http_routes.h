// The application's local server: AppState, the route table in its fixed order, and the
// server thread. The permission and terminal subsystems add their routes in app_routes.
#pragma once
#include <memory>

#include "http/http_server.h"
#include "http/http_state.h"

namespace nimbet::http {

// POST /state, POST /permission, POST /permission/cancel, POST /tmux/register,
// POST /tmux/lookup, GET /status, each registered by its owner (the routes of subsystems
// not built yet are absent and answer 404).
std::shared_ptr<RouteTable> app_routes(const std::shared_ptr<AppState>& state);

struct RunningServer {
  std::shared_ptr<AppState> state;
  std::unique_ptr<HttpServer> server;  // stops and joins when dropped
};

// Builds the one AppState and starts the server thread (127.0.0.1:7337 unless the options
// say otherwise); returns at once, while the thread binds.
RunningServer start_http_server(AppStateDeps deps, ServerOptions options = {});

}  // namespace nimbet::http
