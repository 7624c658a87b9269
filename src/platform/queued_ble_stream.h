// A queue of a Bluetooth stream's items fed from any thread: push() queues an item, end() ends the stream after the
// queued ones. A reader waiting in next() holds no thread and may be cancelled.
// Heavy (Asio channels): include it only where a stream is made.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/ble_central.h"

namespace nimbet::platform {

template <class T>
class QueuedBleStream final {
 public:
  void push(T item) {
    std::lock_guard lk(mu_);
    if (ended_) return;
    items_.push_back(std::move(item));
    if (wake_) wake_->try_send(boost::system::error_code());
  }
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    if (wake_) wake_->try_send(boost::system::error_code());
  }
  bool ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }

  // An item already queued, taken without waiting.
  std::optional<T> try_next() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The next item; none once the stream has ended and its queue is empty.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (ended_) co_return std::nullopt;
        wake = wake_;
      }
      if (!wake) {
        auto made = std::make_shared<Wake>(co_await boost::asio::this_coro::executor, 1);
        std::lock_guard lk(mu_);
        if (!wake_) wake_ = made;
        continue;  // look again: an item may have come meanwhile
      }
      co_await wake->async_receive(boost::asio::use_awaitable);
    }
  }

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool ended_ = false;
  std::shared_ptr<Wake> wake_;  // made by the first reader that has to wait
};

}  // namespace nimbet::platform
