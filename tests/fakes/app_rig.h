// An application handle for command and task tests: a temporary data folder, a manual clock,
// recorded events, and a runtime of one thread that ends with the rig.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "app/app_handle.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "fakes/temp_dir.h"

namespace nimbet::test {

struct AppRig {
  TempDir dir;
  ManualClock clock{1'772'345'109'120};
  RecordingEventSink events;
  app::AppHandle app{events, clock, dir.path() / "data", dir.path() / ".nimbet"};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker{[this] { io.run(); }};

  AppRig() { app.set_runtime(io); }
  ~AppRig() {
    guard.reset();
    worker.join();
  }
  AppRig(const AppRig&) = delete;
  AppRig& operator=(const AppRig&) = delete;
};

}  // namespace nimbet::test
