// The credential store's calls, made on one thread of their own in the order they were asked
// for: the store may wait (an unlock prompt waits for the user), and no runtime thread may.
//
// The worker never waits for its thread: destroying it drops the jobs not started yet and
// leaves a job still in the store (a prompt nobody answers) to end on its own, so quitting is
// never held by the keyring. Such a job's caller is not resumed; the job itself must touch
// only what it shares the ownership of, never its caller's frame or an object that may end.
// The end of a caller's runtime likewise drops the caller's resumption, so a waiting caller
// that keeps the worker alive never lets an answer reach a runtime that is gone.
#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/credential_store.h"

namespace nimbet::account {

// The program's service name in the credential store.
inline constexpr std::string_view kCredentialService = "com.nimbet.desktop";

class CredentialWorker {
 public:
  explicit CredentialWorker(std::shared_ptr<platform::CredentialStore> store);
  ~CredentialWorker();
  CredentialWorker(const CredentialWorker&) = delete;
  CredentialWorker& operator=(const CredentialWorker&) = delete;

  // Runs `job` with the store on the worker thread; the caller resumes on its own executor.
  // Jobs must keep what they write alive themselves (shared state), not in the caller's frame.
  boost::asio::awaitable<void> run(std::function<void(platform::CredentialStore&)> job);

  // Queues `job` without waiting for it; later `run` calls start after it.
  void post(std::function<void(platform::CredentialStore&)> job);

  platform::CredentialStore& store();

 private:
  struct Line;
  std::shared_ptr<Line> line_;
};

}  // namespace nimbet::account
