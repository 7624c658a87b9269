// The application's local server: the route table of every subsystem in its fixed order over
// the one AppState, and the server thread.
#pragma once
#include <memory>

#include "http/http_server.h"
#include "intake/http_state.h"

namespace nimbet::program {

// POST /state, POST /permission, POST /permission/cancel, POST /tmux/register,
// POST /tmux/lookup, GET /status, each registered by its owner (the routes of subsystems
// not built yet are absent and answer 404).
std::shared_ptr<http::RouteTable> app_routes(const std::shared_ptr<intake::AppState>& state);

struct RunningServer {
  std::shared_ptr<intake::AppState> state;
  std::unique_ptr<http::HttpServer> server;  // stops and joins when dropped
};

// Builds the one AppState and starts the server thread (127.0.0.1:7337 unless the options
// say otherwise); returns at once, while the thread binds.
RunningServer start_http_server(intake::AppStateDeps deps, http::ServerOptions options = {});

}  // namespace nimbet::program
