#include "account/credential_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace nimbet::account {

namespace asio = boost::asio;

// What the thread shares with the worker: the queue, and the resumption of the job under way.
struct CredentialWorker::Line {
  struct Job {
    std::function<void(platform::CredentialStore&)> body;
    std::move_only_function<void()> resume;  // empty for a posted job
  };

  explicit Line(std::shared_ptr<platform::CredentialStore> s) : store(std::move(s)) {}

  void serve() {
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu);
        ready.wait(lk, [&] { return abandoned || !jobs.empty(); });
        if (abandoned) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        running = std::move(job.resume);
      }
      try {
        job.body(*store);
      } catch (const std::exception& e) {
        log::get("account")->warn("credential store job failed: {}", e.what());
      } catch (...) {
        log::get("account")->warn("credential store job failed");
      }
      std::unique_lock lk(mu);
      // Once abandoned, the caller's executor may be gone: the worker dropped the resumption.
      if (abandoned) return;
      if (running) {
        // Under the lock, so the worker's destructor cannot pass while the executor is used.
        auto resume = std::move(running);
        running = nullptr;
        resume();
      }
    }
  }

  std::shared_ptr<platform::CredentialStore> store;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Job> jobs;
  std::move_only_function<void()> running;
  bool abandoned = false;
};

CredentialWorker::CredentialWorker(std::shared_ptr<platform::CredentialStore> store)
    : line_(std::make_shared<Line>(std::move(store))) {
  std::thread([line = line_] { line->serve(); }).detach();
}

CredentialWorker::~CredentialWorker() {
  std::deque<Line::Job> dropped;
  std::move_only_function<void()> running;
  {
    std::lock_guard lk(line_->mu);
    line_->abandoned = true;
    dropped.swap(line_->jobs);
    running = std::move(line_->running);
    line_->running = nullptr;
  }
  line_->ready.notify_all();
  // `dropped` and `running` end here, on this thread, while the callers' executors exist.
}

platform::CredentialStore& CredentialWorker::store() { return *line_->store; }

asio::awaitable<void> CredentialWorker::run(std::function<void(platform::CredentialStore&)> job) {
  // A named function, not a lambda temporary inside the co_await: g++ 12 copies such a
  // temporary's captures byte for byte into the coroutine frame.
  auto initiate = [line = line_, job = std::move(job)](auto handler) mutable {
    // The caller's executor counts the job as work, so a runtime waiting for its work to end
    // waits for the job.
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    Line::Job queued{std::move(job), [ex = std::move(ex), handler = std::move(handler)]() mutable {
                       asio::post(ex, std::move(handler));
                     }};
    bool queued_now = false;
    {
      std::lock_guard lk(line->mu);
      if (!line->abandoned) {
        line->jobs.push_back(std::move(queued));
        queued_now = true;
      }
    }
    if (queued_now) line->ready.notify_one();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

void CredentialWorker::post(std::function<void(platform::CredentialStore&)> job) {
  {
    std::lock_guard lk(line_->mu);
    if (line_->abandoned) return;
    line_->jobs.push_back(Line::Job{std::move(job), nullptr});
  }
  line_->ready.notify_one();
}

}  // namespace nimbet::account
