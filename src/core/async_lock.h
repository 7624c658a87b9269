// A lock held across waits: waiting for it suspends the coroutine and holds no thread;
// waiters get it in arrival order. The terminal bridge serialises typing into one pane with
// it; the phone link serialises the chunks of one envelope.
#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace nimbet {

class AsyncLock {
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
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  AsyncLock();
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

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

}  // namespace nimbet
