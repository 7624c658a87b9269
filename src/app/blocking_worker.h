// The application's blocking workers: a small pool of plain threads for work that waits on
// something slow (child processes, disk), so that no thread of the runtime blocks on it.
// The program makes one and registers it; the subsystems that need it share it.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace nimbet::app {

class BlockingWorker {
 public:
  explicit BlockingWorker(std::size_t threads = 4);
  ~BlockingWorker();  // shutdown()
  BlockingWorker(const BlockingWorker&) = delete;
  BlockingWorker& operator=(const BlockingWorker&) = delete;

  // Drops the jobs not started yet and waits for the running ones; later jobs are dropped.
  // The program calls it once its runtime has stopped, while the runtime still exists.
  void shutdown();

  // Runs `job` on a worker thread and resumes the caller on its own executor. An exception
  // that escapes the job comes back as its text.
  boost::asio::awaitable<Status> run(std::function<void()> job);

  // Queues `job` without waiting for it; an exception that escapes it is dropped.
  void post(std::function<void()> job);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace nimbet::app
