// POST /tmux/register and POST /tmux/lookup: nimbet-run announces the tmux session it is
// about to start (a pending registration, bound at the agent's first hook event), and asks
// afterwards which agent session ran in it.
//
// The register route writes its trace line and activity-log entry, then prunes and
// replaces under the pending map's lock only; it binds, persists, runs and sends nothing.
// The lookup route reads the bindings map under its lock only and logs nothing.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.h"
#include "core/error.h"
#include "http/json_body.h"
#include "state/launcher_terminal_meta.h"

namespace nimbet::http {
class RouteTable;
}  // namespace nimbet::http

namespace nimbet::tmux {

class TmuxBridge;

struct TmuxRegisterRequest {
  std::string tmux_name;
  std::string tool;
  std::string cwd;  // "" when left out
  state::LauncherTerminalMeta launcher;  // the nine flat launcher_ fields
};

struct TmuxLookupRequest {
  std::string tmux_name;
};

// The strict body readers (error texts end in " at line L column C").
Result<TmuxRegisterRequest> read_tmux_register_request(std::string_view body);
Result<TmuxLookupRequest> read_tmux_lookup_request(std::string_view body);

// The handler bodies, for the routes and for tests.
http::Reply tmux_register(const app::AppHandle& app, TmuxBridge& bridge, const TmuxRegisterRequest& request);
http::Reply tmux_lookup(const TmuxBridge& bridge, const TmuxLookupRequest& request);

// Without a bridge: 503 "terminal bridge unavailable".
boost::asio::awaitable<http::Reply> post_tmux_register(const app::AppHandle& app, std::shared_ptr<TmuxBridge> bridge,
                                                       TmuxRegisterRequest request);
boost::asio::awaitable<http::Reply> post_tmux_lookup(std::shared_ptr<TmuxBridge> bridge, TmuxLookupRequest request);

// Adds both routes, register first. `app` outlives the routes.
void add_tmux_routes(http::RouteTable& routes, const app::AppHandle& app, std::shared_ptr<TmuxBridge> bridge);

}  // namespace nimbet::tmux
