#include "account/credential_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/held_resumption.h"
#include "core/log.h"

namespace nimbet::account {

namespace asio = boost::asio;

// What the thread shares with the worker: the queue, and the resumption of the job under way.
struct CredentialWorker::Line {
  using Resumption = HeldResumption<>;
  struct Job {
    std::function<void(platform::CredentialStore&)> body;
    std::shared_ptr<Resumption> resume;  // null for a posted job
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
        running = job.resume;
      }
      try {
        job.body(*store);
      } catch (const std::exception& e) {
        log::get("account")->warn("credential store job failed: {}", e.what());
      } catch (...) {
        log::get("account")->warn("credential store job failed");
      }
      {
        std::lock_guard lk(mu);
        running = nullptr;
        if (abandoned) return;
      }
      // Goes nowhere when the worker or the caller's runtime ended meanwhile: both drop it.
      if (job.resume) job.resume->resume();
    }
  }

  std::shared_ptr<platform::CredentialStore> store;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Job> jobs;
  std::shared_ptr<Resumption> running;
  bool abandoned = false;
};

CredentialWorker::CredentialWorker(std::shared_ptr<platform::CredentialStore> store)
    : line_(std::make_shared<Line>(std::move(store))) {
  std::thread([line = line_] { line->serve(); }).detach();
}

CredentialWorker::~CredentialWorker() {
  std::deque<Line::Job> dropped;
  std::shared_ptr<Line::Resumption> running;
  {
    std::lock_guard lk(line_->mu);
    line_->abandoned = true;
    dropped.swap(line_->jobs);
    running = std::move(line_->running);
  }
  line_->ready.notify_all();
  // The callers' resumptions end here, on this thread, while their executors exist.
  for (auto& job : dropped) {
    if (job.resume) job.resume->drop();
  }
  if (running) running->drop();
}

platform::CredentialStore& CredentialWorker::store() { return *line_->store; }

asio::awaitable<void> CredentialWorker::run(std::function<void(platform::CredentialStore&)> job) {
  // A named function, not a lambda temporary inside the co_await: g++ 12 copies such a
  // temporary's captures byte for byte into the coroutine frame.
  auto initiate = [line = line_, job = std::move(job)](auto handler) mutable {
    Line::Job queued{std::move(job), Line::Resumption::hold(std::move(handler))};
    bool queued_now = false;
    {
      std::lock_guard lk(line->mu);
      if (!line->abandoned) {
        line->jobs.push_back(queued);
        queued_now = true;
      }
    }
    if (queued_now) {
      line->ready.notify_one();
    } else {
      queued.resume->drop();
    }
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
