// The credential store's calls, made on one thread of their own in the order they were asked
// for: the store may wait (an unlock prompt waits for the user), and no runtime thread may.
#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/blocking_worker.h"
#include "platform/credential_store.h"

namespace nimbet::account {

// The program's service name in the credential store.
inline constexpr std::string_view kCredentialService = "com.nimbet.desktop";

class CredentialWorker {
 public:
  explicit CredentialWorker(std::shared_ptr<platform::CredentialStore> store)
      : store_(std::move(store)), worker_(std::make_unique<app::BlockingWorker>(1)) {}

  // Runs `job` with the store on the worker thread; the caller resumes on its own executor.
  // Jobs must keep what they write alive themselves (shared state), not in the caller's frame.
  boost::asio::awaitable<void> run(std::function<void(platform::CredentialStore&)> job) {
    // A named function, not a lambda temporary inside the co_await: g++ 12 copies such a
    // temporary's captures byte for byte into the coroutine frame.
    std::function<void()> bound = [store = store_, job = std::move(job)] { job(*store); };
    co_await worker_->run(std::move(bound));
  }

  // Queues `job` without waiting for it; later `run` calls start after it.
  void post(std::function<void(platform::CredentialStore&)> job) {
    worker_->post([store = store_, job = std::move(job)] { job(*store); });
  }

  platform::CredentialStore& store() { return *store_; }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::unique_ptr<app::BlockingWorker> worker_;
};

}  // namespace nimbet::account
