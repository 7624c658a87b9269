#include "app/program.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/app_handle.h"
#include "app/app_setup.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timer.h"
#include "tools/tool_config.h"

namespace nimbet::app {

int run_program(const ProgramOptions& options) {
  const auto data_dir = paths::app_data_dir();
  log::init({.headless = options.headless, .console = true, .debug_log_dir = data_dir / "logs"});
  auto logger = log::get("app_lib::main");

  // Under --headless every window event becomes one JSON line on standard output.
  StreamEventSink events(stdout);

  AppHandle app(events, SystemClock::instance(), data_dir, paths::nimbet_home_dir());

  boost::asio::io_context io;
  auto timer = make_asio_timer(io);

  // The one approval queue, with every configured tool's timeout action, and its sweep.
  auto tool_configs = tools::ToolConfigStore::load_at_start(tools::tool_configs_path(data_dir));
  auto queue = build_approval_queue(app.clock(), *tool_configs);
  app.manage(tool_configs);
  app.manage(queue);
  approval_timeout_loop(queue, app, *timer);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int sig) {
    logger->info("received signal {}, shutting down", sig);
    io.stop();
  });

  logger->info("nimbet {} running{}", NIMBET_VERSION, options.headless ? " (headless)" : "");
  io.run();
  return 0;
}

}  // namespace nimbet::app
