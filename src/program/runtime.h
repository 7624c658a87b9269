// The application's runtime: command bodies and background tasks on a pool of threads, and
// the SIGINT/SIGTERM watch (also while setup still runs: the server answers early).
#pragma once
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/app_handle.h"
#include "core/timer.h"

namespace nimbet::program {

class Runtime {
 public:
  // Becomes `app`'s runtime.
  Runtime(app::AppHandle& app, std::function<void(int)> on_signal);
  // stop(), then the registered objects go while the context their channels and timers live
  // in still exists.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  Timer& timer() { return *timer_; }

  // Joins the threads, then ends every worker that could resume a caller here: a blocking
  // job still running hands its result to the stopped runtime; a caller still waiting on a
  // thread of its own (a keyring prompt) is dropped, so its answer never reaches a runtime
  // that is gone. Never waits for such a thread.
  void stop();

 private:
  app::AppHandle& app_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<Timer> timer_;
  boost::asio::signal_set signals_;
  std::vector<std::thread> pool_;
};

}  // namespace nimbet::program
