/*
 * Runs jobs on an Asio thread pool, either awaited with an outcome or queued and forgotten. An
 * awaited job carries its coroutine's completion handler to the worker and hands the result back
 * through the handler's executor.
 */
#include "app/blocking_worker.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbet::app {

namespace asio = boost::asio;

struct BlockingWorker::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

// Zero threads becomes one, since a pool without threads would never run a queued job.
BlockingWorker::BlockingWorker(std::size_t threads) : pool_(std::make_unique<Pool>(threads == 0 ? 1 : threads)) {}

BlockingWorker::~BlockingWorker() { shutdown(); }

void BlockingWorker::shutdown() {
  // Stopping comes before joining: join alone would first work through the whole queue.
  pool_->pool.stop();
  pool_->pool.join();
}

asio::awaitable<Status> BlockingWorker::run(std::function<void()> job) {
  auto initiate = [this, job = std::move(job)](auto handler) mutable {
    asio::post(pool_->pool, [job = std::move(job), handler = std::move(handler)]() mutable {
      Status outcome;
      try {
        job();
      } catch (const std::exception& e) {
        outcome = fail(e.what());
      } catch (...) {
        outcome = fail("unknown error");
      }
      // The executor is read before the handler is moved into the dispatched function.
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

void BlockingWorker::post(std::function<void()> job) {
  asio::post(pool_->pool, [job = std::move(job)] {
    // An exception leaving a pool thread would end the process.
    try {
      job();
    } catch (...) {
    }
  });
}

}  // namespace nimbet::app
