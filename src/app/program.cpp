/*
 * Assembles the program's long-lived objects, starts the local server and then runs the event loop
 * on the calling thread until a signal stops it. Shared objects are registered with the
 * application handle as they are made, and the same instances go to the server. Construction
 * follows dependency order, and the locals are destroyed in reverse, the server handle before the
 * timer and the loop it was given.
 */
#include "app/program.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/activity_log.h"
#include "app/app_handle.h"
#include "app/app_setup.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timer.h"
#include "ble/ble_manager.h"
#include "http/http_routes.h"
#include "relay/network_transport.h"
#include "state/session_history.h"
#include "state/state_engine.h"
#include "tmux/session_probe.h"
#include "tmux/tmux_bridge.h"
#include "tools/tool_config.h"

namespace nimbet::app {

int run_program(const ProgramOptions& options) {
  const auto data_dir = paths::app_data_dir();
  // Logging is set up before the first logger is requested.
  log::init({.headless = options.headless, .console = true, .debug_log_dir = data_dir / "logs"});
  auto logger = log::get("app_lib::main");

  // Under --headless every window event becomes one JSON line on standard output.
  StreamEventSink events(stdout);

  AppHandle app(events, SystemClock::instance(), data_dir, paths::nimbet_home_dir());
  // The activity log: every push_log line is also appended to app.log.
  if (auto made = files::ensure_dir(data_dir); !made) logger->warn("data folder unavailable: {}", made.error());
  // Registered even when the folder could not be made: that failure is a warning and start-up goes
  // on.
  app.manage(std::make_shared<LogStore>(data_dir / "app.log"));

  boost::asio::io_context io;
  auto timer = make_asio_timer(io);

  auto tool_configs = tools::ToolConfigStore::load_at_start(tools::tool_configs_path(data_dir));
  app.manage(tool_configs);
  // The one approval queue, with every configured tool's timeout action, and its sweep.
  auto queue = build_approval_queue(app.clock(), *tool_configs);
  // The timeout loop and the server receive this same queue, so both act on one set of approvals.
  app.manage(queue);
  approval_timeout_loop(queue, app, *timer);

  auto engine = std::make_shared<state::StateEngine>(app.clock(), tmux::make_linux_session_probe(app.clock()));
  app.manage(engine);
  auto ble = std::make_shared<ble::BleManager>(state::new_app_session_history(app.home_dir(), app.clock()));
  app.manage(ble);
  auto relay_transport = std::make_shared<relay::NetworkTransport>();
  app.manage(relay_transport);
  // The manager is given the registered transport itself, so lookups through the handle reach the
  // same object.
  ble->set_relay_transport(relay_transport);
  auto tmux_bridge = std::make_shared<tmux::TmuxBridge>();
  app.manage(tmux_bridge);

  // The local server on its own thread: hook events and the status endpoint.
  auto server = http::start_http_server({.app = app,
                                         .engine = engine,
                                         .approvals = queue,
                                         .ble = ble,
                                         .tmux = tmux_bridge,
                                         .tool_configs = tool_configs,
                                         .background = io.get_executor(),
                                         .timer = *timer});

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait counts as work, so the loop does not run dry while idle. The captured locals
  // outlive the handler because run() returns before they are destroyed.
  signals.async_wait([&](const boost::system::error_code&, int sig) {
    logger->info("received signal {}, shutting down", sig);
    // Makes run() return without waiting for handlers still queued.
    io.stop();
  });

  logger->info("nimbet {} running{}", NIMBET_VERSION, options.headless ? " (headless)" : "");
  io.run();
  return 0;
}

}  // namespace nimbet::app
