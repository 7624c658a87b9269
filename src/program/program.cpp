#include "program/program.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/app_handle.h"
#include "app/blocking_worker.h"
#include "program/app_setup.h"
#include "program/call_lines.h"
#include "app/lib.h"
#include "program/command_table.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "platform/paths.h"
#include "core/timer.h"
#include "platform/known_folders.h"

namespace nimbet::program {

using namespace app;

int run_program(const ProgramOptions& options) {
  // Under --headless every window event becomes one JSON line on standard output.
  StreamEventSink events(stdout);
  const platform::LinuxKnownFolders folders;
  AppHandle app(events, SystemClock::instance(), paths::app_data_dir(folders), paths::nimbet_home_dir(folders));

  // The application's runtime: command bodies and background tasks, on a pool of threads.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  app.set_runtime(io);
  auto timer = make_asio_timer(io);
  std::vector<std::thread> pool;
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  auto stop_runtime = [&] {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    // A job that finishes now hands its result to the stopped runtime, which still exists.
    if (auto blocking = app.try_state<BlockingWorker>()) blocking->shutdown();
  };

  // SIGINT/SIGTERM end the program, also when they arrive while setup still runs (the
  // server answers from step 23 on).
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  std::promise<int> stopped;
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::get("app_lib::main")->info("received signal {}, shutting down", sig);
    stopped.set_value(sig);
  });

  SetupCollaborators collaborators(*timer);
  collaborators.use_window_system(options.windows);
  Status setup;
  try {
    setup = setup_app(app, SetupOptions{.headless = options.headless}, collaborators);
  } catch (const std::system_error&) {
    setup = fail("failed to spawn thread");  // the HTTP server's thread
  }
  if (!setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    std::fflush(stderr);
    stop_runtime();
    return 1;
  }
  auto logger = log::get("app_lib::main");
  CommandBridge bridge(app, command_table());

  // The stop pipe ends the call-line reader.
  int stop_pipe[2] = {-1, -1};
  if (::pipe(stop_pipe) != 0) stop_pipe[0] = stop_pipe[1] = -1;

  std::thread reader;
  if (options.headless && stop_pipe[0] >= 0) {
    reader = std::thread([&] { serve_call_lines(bridge, STDIN_FILENO, stop_pipe[0]); });
  }

  logger->info("nimbet {} running{}", NIMBET_VERSION, options.headless ? " (headless)" : "");
  stopped.get_future().wait();

  if (stop_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(stop_pipe[1], &b, 1);
  }
  if (reader.joinable()) reader.join();
  stop_runtime();
  if (stop_pipe[0] >= 0) {
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
  }
  return 0;
}

}  // namespace nimbet::program
