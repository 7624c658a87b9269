// One desktop program per user. The first process takes a lock and listens for later starts;
// a later one hands its working folder and arguments over and ends.
//
// Linux: flock on "<id>.lock" and a Unix socket "<id>.sock" beside it, in the user's runtime
// folder (runtime_dir). A lock, unlike a bus name, needs no session bus, and the kernel
// releases it however the process ends.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nimbet::platform {

class InstanceGuard {
 public:
  enum class Role { First, HandedOver };
  virtual ~InstanceGuard() = default;
  // First: this process now holds the lock and its hand-over channel is open. HandedOver:
  // another process holds it and has received `line` (one line of text). An error when the
  // holder cannot be reached: the caller must not run as a second copy.
  virtual Result<Role> acquire(std::string_view line) = 0;
  // First only: from now on calls `on_second_instance` (on a thread of the guard) for every
  // later start of the same user.
  virtual void serve(std::function<void()> on_second_instance) = 0;
};

// $XDG_RUNTIME_DIR when set to an absolute path; otherwise "<id>-<uid>" in the system's
// temporary folder, created with mode 0700 and refused when another user owns it or it is
// no folder.
Result<std::filesystem::path> runtime_dir(std::string_view app_id);

class LocalInstanceGuard final : public InstanceGuard {
 public:
  // `reach_for`: how long a later start keeps trying to reach the holder (which binds its
  // socket right after taking the lock) and waits for its answer.
  LocalInstanceGuard(std::filesystem::path folder, std::string app_id,
                     std::chrono::milliseconds reach_for = std::chrono::seconds(5));
  ~LocalInstanceGuard() override;
  LocalInstanceGuard(const LocalInstanceGuard&) = delete;
  LocalInstanceGuard& operator=(const LocalInstanceGuard&) = delete;

  Result<Role> acquire(std::string_view line) override;
  void serve(std::function<void()> on_second_instance) override;

  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbet::platform
