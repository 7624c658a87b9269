#include "program/runtime.h"

#include <csignal>

#include <algorithm>

#include "app/blocking_worker.h"
#include "core/held_resumption.h"
#include "core/log.h"

namespace nimbet::program {

Runtime::Runtime(app::AppHandle& app, std::function<void(int)> on_signal)
    : app_(app), work_(boost::asio::make_work_guard(io_)), timer_(make_asio_timer(io_)), signals_(io_, SIGINT, SIGTERM) {
  app.set_runtime(io_);
  signals_.async_wait([on_signal = std::move(on_signal)](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::get("app_lib::main")->info("received signal {}, shutting down", sig);
    on_signal(sig);
  });
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  // Channels and timers of the registered objects live in io_'s services, which die with io_.
  app_.release_all();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  // A job that finishes now hands its result to the stopped runtime, which still exists.
  if (auto blocking = app_.try_state<app::BlockingWorker>()) blocking->shutdown();
  // A caller waiting on a thread that may never come back (an unanswered keyring prompt) can
  // keep its worker alive through its own frame: it is dropped here, before the context goes.
  end_held_resumptions(io_);
}

}  // namespace nimbet::program
