#include "app/program.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/event_sink.h"
#include "core/log.h"
#include "core/paths.h"

namespace nimbet::app {

int run_program(const ProgramOptions& options) {
  const auto data_dir = paths::app_data_dir();
  log::init({.headless = options.headless, .console = true, .debug_log_dir = data_dir / "logs"});
  auto logger = log::get("app_lib::main");

  // Under --headless every window event becomes one JSON line on standard output.
  StreamEventSink events(stdout);

  boost::asio::io_context io;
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
