/*
 * A mutex for coroutines: a waiter suspends instead of blocking its thread, and waiters get the
 * lock in arrival order. mu_ guards the flag and the queue for a few instructions only. On release
 * the lock passes directly to the first waiter with the flag still set, so a non-empty queue
 * implies a locked lock.
 */
#include "core/async_lock.h"

#include <deque>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbet {

namespace asio = boost::asio;

namespace {

// A waiting coroutine's completion handler, type-erased and move-only.
struct Resume {
  // A hand-made wrapper because std::function requires a copyable target, and Asio completion
  // handlers may be move-only.
  virtual ~Resume() = default;
  virtual void operator()() = 0;
};

template <class Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler&& h) : handler(std::move(h)) {}
  // Calls the handler as an rvalue, which uses it up, so it runs once at most.
  void operator()() override { std::move(handler)(); }
  Handler handler;
};

struct Waiter {
  asio::any_io_executor executor;  // where the waiting coroutine resumes
  std::unique_ptr<Resume> resume;
};

// Posts instead of calling directly, so the waiter does not run inside the stack of whoever
// released the lock.
void resume(Waiter waiter) {
  asio::post(waiter.executor, [r = std::move(waiter.resume)]() { (*r)(); });
}

}  // namespace

struct AsyncLock::Waiters {
  std::deque<Waiter> queue;
};

AsyncLock::AsyncLock() : waiters_(std::make_unique<Waiters>()) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        // Braces evaluate left to right, so the executor is read before the handler is moved away.
        Waiter waiter{asio::get_associated_executor(handler),
                      std::make_unique<ResumeWith<Handler>>(std::move(handler))};
        std::unique_lock lk(mu_);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          resume(std::move(waiter));
          return;
        }
        waiters_->queue.push_back(std::move(waiter));
      },
      asio::use_awaitable);
  // The lock is already held here, either taken at once or handed over by unlock().
  co_return Guard(this);
}

// Cannot overtake waiters, since locked_ stays true while any are queued.
std::optional<AsyncLock::Guard> AsyncLock::try_acquire() {
  std::lock_guard lk(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncLock::locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

void AsyncLock::unlock() {
  // Declared outside the block so that the resume is posted after mu_ is released.
  Waiter next;
  {
    std::lock_guard lk(mu_);
    if (waiters_->queue.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the next waiter.
    next = std::move(waiters_->queue.front());
    waiters_->queue.pop_front();
  }
  resume(std::move(next));
}

}  // namespace nimbet
