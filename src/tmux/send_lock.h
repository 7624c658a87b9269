// The lock that serialises everything typed into one pane. Waiting for it holds no thread;
// waiters get it in arrival order. Bindings of the same tmux session share one lock, so a
// rebound session types in turn with the binding it replaced.
#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace nimbet::tmux {

class SendLock {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    friend class SendLock;
    explicit Guard(SendLock* lock) : lock_(lock) {}
    SendLock* lock_;
  };

  SendLock();
  ~SendLock();
  SendLock(const SendLock&) = delete;
  SendLock& operator=(const SendLock&) = delete;

  // Resumes on the caller's executor once the lock is held. The lock must outlive the guard.
  boost::asio::awaitable<Guard> acquire();
  std::optional<Guard> try_acquire();
  bool locked() const;

 private:
  struct Waiters;
  void unlock();

  mutable std::mutex mu_;
  bool locked_ = false;
  std::unique_ptr<Waiters> waiters_;
};

}  // namespace nimbet::tmux
